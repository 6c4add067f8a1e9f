/*
 * Builds the one-line JSON objects of the output stream. jsonQuoted turns any byte string into a
 * quoted JSON string: it escapes quotes, backslashes and control bytes, copies each well-formed
 * UTF-8 sequence that utf8SequenceAt finds, and writes U+FFFD for any other byte. A JsonLine keeps
 * its fields as pairs of a key and an already encoded value. Each add overload encodes its value
 * and hands it to set, and text() joins the fields after the event.
 */
#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace padflash::cli {

namespace {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4 bytes), or 0
// when the bytes there are not one: a stray continuation byte, a cut or
// overlong sequence, a surrogate, or a code point above U+10FFFF.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
    // Bytes after the first are read only after the length check below, so a sequence cut off at
    // the end never reads past the string.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // C0 and C1 are refused because they only start overlong forms, and F5 and above are refused
    // because they go past U+10FFFF. E0 80 80, an overlong form of U+0000, fails because after E0
    // the second byte must be at least A0.
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off at the end of the string gives 0 here, so jsonQuoted replaces its bytes
    // one at a time.
    if (at + length > text.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

} // namespace

std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    // The position moves by a whole sequence when one is copied, and by one byte in every other
    // case.
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else if (const std::size_t length = utf8SequenceAt(text, at); length > 0) {
                out.append(text, at, length);
                at += length;
                continue;
            } else {
                // A file name need not be UTF-8, but JSON must be: each byte
                // that is not part of a character becomes U+FFFD.
                out += "\\ufffd";
            }
        }
        ++at;
    }
    return out + "\"";
}

JsonLine::JsonLine(std::string event) : event_(std::move(event)) {}

// This is a linear search over the fields. `encoded` is already JSON text, and text() writes it
// without quoting it again.
JsonLine& JsonLine::set(const std::string& key, std::string encoded) {
    for (auto& field : fields_) {
        if (field.first == key) {
            field.second = std::move(encoded);
            return *this;
        }
    }
    fields_.emplace_back(key, std::move(encoded));
    return *this;
}

JsonLine& JsonLine::add(const std::string& key, const std::string& value) { return set(key, jsonQuoted(value)); }

JsonLine& JsonLine::add(const std::string& key, long long value) { return set(key, std::to_string(value)); }

JsonLine& JsonLine::add(const std::string& key, double value) {
    char number[32];
    // JSON has no form for NaN or infinity, so they are written as 0.000; every number gets three
    // decimals, so 1.5 becomes "1.500".
    std::snprintf(number, sizeof number, "%.3f", std::isfinite(value) ? value : 0.0);
    return set(key, number);
}

JsonLine& JsonLine::add(const std::string& key, bool value) { return set(key, value ? "true" : "false"); }

JsonLine& JsonLine::addNull(const std::string& key) { return set(key, "null"); }

JsonLine& JsonLine::append(const JsonLine& other) {
    // The values are copied already encoded, so they are not escaped twice, and a key present in
    // both objects takes the value from `other`.
    for (const auto& field : other.fields_) set(field.first, field.second);
    return *this;
}

std::optional<std::string> JsonLine::plainString(const std::string& key) const {
    for (const auto& [name, value] : fields_) {
        if (name != key) continue;
        // Numbers, true and null do not start with a quote, so they give nullopt. A string that
        // holds an escape also gives nullopt, because removing its quotes would not give back the
        // original text.
        if (value.size() < 2 || value.front() != '"' || value.find('\\') != std::string::npos) return std::nullopt;
        return value.substr(1, value.size() - 2);
    }
    return std::nullopt;
}

std::string JsonLine::text() const {
    std::string text = "{\"event\":" + jsonQuoted(event_);
    for (const auto& [key, value] : fields_) text += "," + jsonQuoted(key) + ":" + value;
    return text + "}";
}

} // namespace padflash::cli
