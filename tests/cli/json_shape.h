/*
 * Checks a run's JSON output lines against a table of events and their fields, and against
 * identifier rows read from the events document named by PADFLASH_JSON_EVENTS_DOC.
 * jsonStreamProblems parses each line and takes from the object every field the table lists for
 * its event. Anything left over is reported as undocumented. Both tables are function-local
 * statics, so each is built once on first use and shared by later calls. lastJsonObject gives
 * tests the closing object for checking its values.
 */
#pragma once
// The documented shape of padflash-cli's JSON stream (docs/json-events.md),
// as a table, and a check of a whole run's output against it: every line an
// object of a known event with its fields of their types and no others, the
// first object a "start" with "schema": 1, and exactly one "result", last.

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli_test {

// StringOrNull is for version fields, where null stands in for an unknown version.
enum class JsonType { String, Number, Boolean, StringOrNull };

// One allowed field of an event; a field that is not required may be absent, but if present it
// must have its type.
struct JsonField {
    const char* name;
    JsonType type;
    bool required;
};

inline const std::map<std::string, std::vector<JsonField>>& documentedEvents() {
    using T = JsonType;
    // Fields are listed per event; order matters only for which problem is reported first.
    static const std::map<std::string, std::vector<JsonField>> events = {
        {"start",
         {{"schema", T::Number, true},
          {"program", T::String, true},
          {"version", T::String, true},
          {"command", T::String, true}}},
        {"step", {{"step", T::String, true}, {"text", T::String, true}, {"t", T::Number, true}}},
        {"progress",
         {{"step", T::String, true}, {"page", T::Number, true}, {"pages", T::Number, true}, {"t", T::Number, true}}},
        {"pad",
         {{"mode", T::String, true},
          {"vid", T::String, true},
          {"pid", T::String, true},
          {"version", T::String, false},
          {"node", T::String, true},
          {"port", T::String, false},
          {"serial", T::String, false},
          {"valid_firmware", T::Boolean, false}}},
        {"unopened",
         {{"vid", T::String, true},
          {"pid", T::String, true},
          {"node", T::String, true},
          {"reason", T::String, true},
          {"text", T::String, true}}},
        {"info",
         {{"file", T::String, true},
          {"size", T::Number, true},
          {"checksum", T::String, true},
          {"version", T::String, true},
          {"scrambled", T::Boolean, true},
          {"blocks", T::Number, true},
          {"looks_like_firmware", T::Boolean, true},
          {"doubt", T::String, false}}},
        {"pad_result",
         {{"number", T::Number, false},
          {"ok", T::Boolean, true},
          {"node", T::String, true},
          {"old_version", T::StringOrNull, true},
          {"new_version", T::StringOrNull, true},
          {"seconds", T::Number, true},
          {"already", T::Boolean, true},
          {"failure", T::String, false}}},
        {"backup", {{"file", T::String, true}}},
        {"interrupt", {{"held", T::Boolean, true}, {"text", T::String, true}}},
        {"record_failed", {{"file", T::String, true}, {"text", T::String, true}}},
        {"folder_closed", {{"folder", T::String, true}, {"text", T::String, true}}},
        {"error",
         {{"operation", T::String, true},
          {"reason", T::String, true},
          {"text", T::String, true},
          {"page", T::Number, false},
          {"file", T::String, false},
          {"address", T::String, false},
          {"expected", T::String, false},
          {"actual", T::String, false},
          {"ports", T::String, false}}},
        // The result: its own fields, the command's, and a failure's first error.
        {"result",
         {{"ok", T::Boolean, true},
          {"exit_code", T::Number, true},
          {"t", T::Number, true},
          {"pads", T::Number, false},
          {"unopened", T::Number, false},
          {"flashed", T::Number, false},
          {"failed", T::Number, false},
          {"already", T::Number, false},
          {"mode", T::String, false},
          {"version", T::String, false},
          {"node", T::String, false},
          {"old_version", T::StringOrNull, false},
          {"new_version", T::StringOrNull, false},
          {"verified", T::Boolean, false},
          {"seconds", T::Number, false},
          {"file", T::String, false},
          {"size", T::Number, false},
          {"operation", T::String, false},
          {"reason", T::String, false},
          {"text", T::String, false},
          {"page", T::Number, false},
          {"address", T::String, false},
          {"expected", T::String, false},
          {"actual", T::String, false},
          {"ports", T::String, false},
          {"help", T::String, false}}},
    };
    // Every object about a pad carries its USB port.
    static const std::map<std::string, std::vector<JsonField>> withPort = [] {
        // Copies the base table and adds an optional port to every event except start. "pad" then
        // lists port twice, but the first take removes it, so the second finds nothing and, being
        // optional, adds no problem.
        auto all = events;
        for (auto& [event, fields] : all)
            if (event != "start") fields.push_back({"port", JsonType::String, false});
        return all;
    }();
    return withPort;
}

// The identifiers of the documentation's table, with their sentence and
// whether they are operations that only an error names.
struct DocumentedIdentifier {
    std::string text;
    bool errorOnly = false;
};
// Parses the identifier rows on first call; if the file cannot be opened the table stays empty and
// every step or operation value is reported as undocumented.
inline const std::map<std::string, DocumentedIdentifier>& documentedIdentifiers() {
    static const std::map<std::string, DocumentedIdentifier> table = [] {
        std::map<std::string, DocumentedIdentifier> rows;
        std::ifstream doc(PADFLASH_JSON_EVENTS_DOC);
        bool inTable = false;
        for (std::string line; std::getline(doc, line);) {
            // Each level-two heading switches the table on or off, so only rows under "##
            // Identifiers" are read.
            if (line.starts_with("## ")) inTable = line == "## Identifiers";
            if (!inTable || !line.starts_with("| `")) continue;
            // For "| `erase` | Erasing | `error` only |" the identifier is "erase" (from index 3
            // to the closing backtick), the text is "Erasing", and errorOnly is true because the
            // 15 characters at textEnd are exactly " | `error` only".
            const auto idEnd = line.find('`', 3);
            const auto textStart = line.find("| ", idEnd) + 2;
            const auto textEnd = line.find(" |", textStart);
            rows[line.substr(3, idEnd - 3)] = {line.substr(textStart, textEnd - textStart),
                                               line.compare(textEnd, 15, " | `error` only") == 0};
        }
        return rows;
    }();
    return table;
}

// Every JSON number counts as Number, because QJsonValue keeps numbers as doubles and isDouble
// covers them all; the final return covers values outside the enum.
inline bool hasType(const QJsonValue& value, JsonType type) {
    switch (type) {
    case JsonType::String: return value.isString();
    case JsonType::Number: return value.isDouble();
    case JsonType::Boolean: return value.isBool();
    case JsonType::StringOrNull: return value.isString() || value.isNull();
    }
    return false;
}

// Every way `lines` departs from the documented shape; empty when none.
inline std::vector<std::string> jsonStreamProblems(const std::vector<std::string>& lines) {
    std::vector<std::string> problems;
    // Problems carry 1-based line numbers and quote the offending line.
    const auto problem = [&](std::size_t index, const std::string& what) {
        problems.push_back("line " + std::to_string(index + 1) + ": " + what +
                           (index < lines.size() ? " in " + lines[index] : std::string()));
    };
    // Empty input gives only this problem; the result count check below is skipped for it.
    if (lines.empty()) problems.push_back("no output");
    std::size_t results = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i]), &error);
        // An unparseable line is skipped entirely, so a result on it is not counted.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            problem(i, "not a JSON object");
            continue;
        }
        QJsonObject object = document.object();
        // Taking "event" out keeps it from being flagged as an undocumented field; a missing event
        // gives "", which then fails the table lookup.
        const std::string event = object.take("event").toString().toStdString();
        if (i == 0) {
            if (event != "start") problem(i, "the first object is not a start");
            // toInt(-1) yields -1 when schema is missing or not an integer, so both cases fail
            // here; schema is removed even when the first event is not a start.
            if (object.take("schema").toInt(-1) != 1) problem(i, "the first object has no \"schema\": 1");
        }
        const auto found = documentedEvents().find(event);
        if (found == documentedEvents().end()) {
            problem(i, "undocumented event \"" + event + "\"");
            continue;
        }
        for (const JsonField& field : found->second) {
            // Schema was already taken on the first line; a start later in the stream must still
            // carry it and gets it checked below.
            if (event == "start" && std::string(field.name) == "schema" && i == 0) continue; // taken above
            // take removes the field, so whatever is still in the object after this loop is
            // undocumented.
            const QJsonValue value = object.take(QString::fromLatin1(field.name));
            if (value.isUndefined()) {
                if (field.required) problem(i, std::string("no field ") + field.name);
            } else if (!hasType(value, field.type)) {
                problem(i, std::string("field ") + field.name + " has the wrong type");
            } else if (std::string(field.name) == "step" || std::string(field.name) == "operation") {
                const auto row = documentedIdentifiers().find(value.toString().toStdString());
                if (row == documentedIdentifiers().end() ||
                    (std::string(field.name) == "step" && row->second.errorOnly))
                    problem(i, "undocumented " + std::string(field.name) + " " + value.toString().toStdString());
            }
        }
        // Leftover keys are the ones no table entry consumed.
        for (const QString& key : object.keys()) problem(i, "undocumented field " + key.toStdString());
        if (event == "result") {
            ++results;
            // A result that is not on the last line is still counted, so a stream can report both
            // a misplaced result and a wrong result count.
            if (i + 1 != lines.size()) problem(i, "a result before the end");
        }
    }
    // Counts only parsed result objects, so zero, two or more each give one problem.
    if (!lines.empty() && results != 1) problems.push_back(std::to_string(results) + " result objects, not 1");
    return problems;
}

// Returns an empty object when there are no lines, or when the last line is not a JSON object,
// because object() of such a document is empty.
inline QJsonObject lastJsonObject(const std::vector<std::string>& lines) {
    if (lines.empty()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(lines.back())).object();
}

} // namespace cli_test
