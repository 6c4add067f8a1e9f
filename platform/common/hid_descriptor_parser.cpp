#include "padflash/hid_descriptor_parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

// How the capability record is counted, as the Windows HID parser does it:
// - a main item with Report Count 0 makes nothing;
// - an item is a button item when it is an array or its Report Size is 1,
//   otherwise a value item; it makes one capability per usage entry (a Usage
//   Minimum/Maximum pair is one entry, a range);
// - data indices: 1 per single usage, the size of the range per range; an
//   item without usages (padding) makes no capability and no index;
// - link collection nodes: every Collection of the top-level collection,
//   itself included;
// - report byte length of a type: per report ID, 8 bits for the ID byte (also
//   when the device uses no IDs) plus Report Size x Report Count of its items;
//   the largest, rounded up to whole bytes; 0 when the type has no item.
namespace padflash::platform {
namespace {

enum ReportType : std::size_t { Input = 0, Output = 1, Feature = 2, ReportTypeCount = 3 };

constexpr std::size_t kMaxPushDepth = 32;
constexpr std::uint64_t kMaxReportBits = 0xFFFFull * 8 - 8; // the byte length is a 16-bit field

struct Globals {
    std::uint16_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

struct UsageEntry {
    std::uint16_t page = 0;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool range = false;
};

struct TypeTotals {
    std::array<std::uint64_t, 256> bitsPerId{};
    std::array<bool, 256> idPresent{};
    std::uint32_t buttonCaps = 0;
    std::uint32_t valueCaps = 0;
    std::uint32_t dataIndices = 0;
};

class Parser {
public:
    bool run(std::span<const std::uint8_t> d, HidCaps& caps);

private:
    bool mainItem(std::uint8_t tag, std::uint32_t value);
    bool globalItem(std::uint8_t tag, std::uint32_t value);
    bool localItem(std::uint8_t tag, std::uint32_t value, std::size_t size);
    bool dataItem(ReportType type, std::uint32_t value);
    bool addRangeIfComplete();
    void clearLocals() {
        usages_.clear();
        pendingMin_.reset();
        pendingMax_.reset();
    }

    Globals globals_;
    std::vector<Globals> pushed_;
    std::vector<UsageEntry> usages_;
    std::optional<std::uint32_t> pendingMin_;
    std::optional<std::uint32_t> pendingMax_;
    std::size_t depth_ = 0;
    bool inFirst_ = false;
    bool firstDone_ = false;
    std::uint16_t usage_ = 0;
    std::uint16_t usagePage_ = 0;
    std::uint32_t linkNodes_ = 0;
    std::array<TypeTotals, ReportTypeCount> totals_{};
};

// A Usage of 4 bytes carries its own page in the upper half.
UsageEntry makeUsage(std::uint32_t value, std::size_t size, std::uint16_t currentPage) {
    UsageEntry entry;
    entry.page = size == 4 ? static_cast<std::uint16_t>(value >> 16) : currentPage;
    entry.first = entry.last = static_cast<std::uint16_t>(value & 0xFFFF);
    return entry;
}

bool Parser::run(std::span<const std::uint8_t> d, HidCaps& caps) {
    std::size_t pos = 0;
    while (pos < d.size()) {
        const std::uint8_t prefix = d[pos++];
        if (prefix == 0xFE) { // long item: size, tag, data; none is defined, skip it
            if (d.size() - pos < 2) return false;
            const std::size_t dataSize = d[pos];
            pos += 2;
            if (d.size() - pos < dataSize) return false;
            pos += dataSize;
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (d.size() - pos < size) return false;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(d[pos + i]) << (8 * i);
        pos += size;

        const std::uint8_t type = (prefix >> 2) & 3;
        const std::uint8_t tag = prefix >> 4;
        bool ok = false;
        switch (type) {
        case 0: ok = mainItem(tag, value); break;
        case 1: ok = globalItem(tag, value); break;
        case 2: ok = localItem(tag, value, size); break;
        default: ok = false; break; // reserved item type
        }
        if (!ok) return false;
    }
    if (depth_ != 0 || !firstDone_) return false;

    caps = HidCaps{};
    caps.Usage = usage_;
    caps.UsagePage = usagePage_;
    std::uint16_t* lengths[ReportTypeCount] = {&caps.InputReportByteLength, &caps.OutputReportByteLength,
                                               &caps.FeatureReportByteLength};
    std::uint16_t* buttons[ReportTypeCount] = {&caps.NumberInputButtonCaps, &caps.NumberOutputButtonCaps,
                                               &caps.NumberFeatureButtonCaps};
    std::uint16_t* values[ReportTypeCount] = {&caps.NumberInputValueCaps, &caps.NumberOutputValueCaps,
                                              &caps.NumberFeatureValueCaps};
    std::uint16_t* indices[ReportTypeCount] = {&caps.NumberInputDataIndices, &caps.NumberOutputDataIndices,
                                               &caps.NumberFeatureDataIndices};
    for (std::size_t t = 0; t < ReportTypeCount; ++t) {
        const TypeTotals& totals = totals_[t];
        std::uint64_t longest = 0;
        for (std::size_t id = 0; id < 256; ++id) {
            if (totals.idPresent[id]) longest = std::max(longest, 8 + totals.bitsPerId[id]);
        }
        *lengths[t] = static_cast<std::uint16_t>((longest + 7) / 8);
        *buttons[t] = static_cast<std::uint16_t>(totals.buttonCaps);
        *values[t] = static_cast<std::uint16_t>(totals.valueCaps);
        *indices[t] = static_cast<std::uint16_t>(totals.dataIndices);
    }
    caps.NumberLinkCollectionNodes = static_cast<std::uint16_t>(linkNodes_);
    return true;
}

bool Parser::mainItem(std::uint8_t tag, std::uint32_t value) {
    bool ok = true;
    switch (tag) {
    case 0x8: ok = dataItem(Input, value); break;
    case 0x9: ok = dataItem(Output, value); break;
    case 0xB: ok = dataItem(Feature, value); break;
    case 0xA: // Collection
        if (depth_ == 0 && !firstDone_ && !inFirst_) {
            inFirst_ = true;
            if (!usages_.empty()) {
                usage_ = usages_.front().first;
                usagePage_ = usages_.front().page;
            } else {
                usagePage_ = globals_.usagePage;
            }
        }
        if (inFirst_ && ++linkNodes_ > 0xFFFF) ok = false;
        ++depth_;
        break;
    case 0xC: // End Collection
        if (depth_ == 0) return false;
        if (--depth_ == 0 && inFirst_) {
            inFirst_ = false;
            firstDone_ = true;
        }
        break;
    default: break;
    }
    clearLocals();
    return ok;
}

bool Parser::dataItem(ReportType type, std::uint32_t value) {
    // Items outside the first top-level collection belong to no record we report.
    if (!inFirst_ || globals_.reportCount == 0) return true;
    if (!addRangeIfComplete() || pendingMin_ || pendingMax_) return false;

    TypeTotals& totals = totals_[type];
    const std::uint64_t bits = std::uint64_t{globals_.reportSize} * globals_.reportCount;
    std::uint64_t& reportBits = totals.bitsPerId[globals_.reportId];
    if (bits > kMaxReportBits || reportBits + bits > kMaxReportBits) return false;
    reportBits += bits;
    totals.idPresent[globals_.reportId] = true;

    const bool isArray = (value & 0x02) == 0;
    const bool isButton = isArray || globals_.reportSize == 1;
    for (const UsageEntry& entry : usages_) {
        (isButton ? totals.buttonCaps : totals.valueCaps) += 1;
        totals.dataIndices += entry.range ? std::uint32_t{entry.last} - entry.first + 1 : 1;
    }
    return totals.buttonCaps <= 0xFFFF && totals.valueCaps <= 0xFFFF && totals.dataIndices <= 0xFFFF;
}

bool Parser::globalItem(std::uint8_t tag, std::uint32_t value) {
    switch (tag) {
    case 0x0: globals_.usagePage = static_cast<std::uint16_t>(value); break;
    case 0x7: globals_.reportSize = value; break;
    case 0x8:
        if (value == 0 || value > 0xFF) return false;
        globals_.reportId = static_cast<std::uint8_t>(value);
        break;
    case 0x9: globals_.reportCount = value; break;
    case 0xA:
        if (pushed_.size() >= kMaxPushDepth) return false;
        pushed_.push_back(globals_);
        break;
    case 0xB:
        if (pushed_.empty()) return false;
        globals_ = pushed_.back();
        pushed_.pop_back();
        break;
    default: break; // logical/physical extents, units: no bearing on the record
    }
    return true;
}

bool Parser::localItem(std::uint8_t tag, std::uint32_t value, std::size_t size) {
    switch (tag) {
    case 0x0: usages_.push_back(makeUsage(value, size, globals_.usagePage)); break;
    case 0x1:
        if (pendingMin_) return false; // two minima without a maximum between them
        pendingMin_ = size == 4 ? value : (std::uint32_t{globals_.usagePage} << 16) | (value & 0xFFFF);
        return addRangeIfComplete();
    case 0x2:
        if (pendingMax_) return false;
        pendingMax_ = size == 4 ? value : (std::uint32_t{globals_.usagePage} << 16) | (value & 0xFFFF);
        return addRangeIfComplete();
    default: break; // designators, strings, delimiters: no bearing on the counts
    }
    return true;
}

// A Usage Minimum/Maximum pair becomes one range entry once both halves are
// known; a lone half at a main item is malformed.
bool Parser::addRangeIfComplete() {
    if (pendingMin_ && pendingMax_) {
        UsageEntry entry;
        entry.page = static_cast<std::uint16_t>(*pendingMin_ >> 16);
        entry.first = static_cast<std::uint16_t>(*pendingMin_ & 0xFFFF);
        entry.last = static_cast<std::uint16_t>(*pendingMax_ & 0xFFFF);
        entry.range = true;
        pendingMin_.reset();
        pendingMax_.reset();
        if (entry.last < entry.first) return false;
        usages_.push_back(entry);
        return true;
    }
    return true;
}

} // namespace

bool parseReportDescriptor(std::span<const std::uint8_t> descriptor, HidCaps& caps) {
    Parser parser;
    HidCaps result;
    if (!parser.run(descriptor, result)) {
        caps = HidCaps{};
        return false;
    }
    caps = result;
    return true;
}

} // namespace padflash::platform
