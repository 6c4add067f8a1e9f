#include "padflash/hid_descriptor_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "report_descriptors.h"

namespace padflash::platform {
namespace {

// The fields of the record that the parser computes, in one comparable row.
struct Expected {
    std::uint16_t usage, usagePage;
    std::uint16_t inputLength, outputLength, featureLength;
    std::uint16_t linkNodes;
    std::uint16_t inputButtons, inputValues, inputIndices;
    std::uint16_t outputButtons, outputValues, outputIndices;
    std::uint16_t featureButtons, featureValues, featureIndices;
    bool operator==(const Expected&) const = default;
};

Expected rowOf(const HidCaps& c) {
    return {c.Usage,
            c.UsagePage,
            c.InputReportByteLength,
            c.OutputReportByteLength,
            c.FeatureReportByteLength,
            c.NumberLinkCollectionNodes,
            c.NumberInputButtonCaps,
            c.NumberInputValueCaps,
            c.NumberInputDataIndices,
            c.NumberOutputButtonCaps,
            c.NumberOutputValueCaps,
            c.NumberOutputDataIndices,
            c.NumberFeatureButtonCaps,
            c.NumberFeatureValueCaps,
            c.NumberFeatureDataIndices};
}

void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{usage " << e.usage << ", page 0x" << std::hex << e.usagePage << std::dec << ", lengths " << e.inputLength
        << "/" << e.outputLength << "/" << e.featureLength << ", links " << e.linkNodes << ", in " << e.inputButtons
        << "/" << e.inputValues << "/" << e.inputIndices << ", out " << e.outputButtons << "/" << e.outputValues << "/"
        << e.outputIndices << ", feature " << e.featureButtons << "/" << e.featureValues << "/" << e.featureIndices
        << "}";
}

bool isZero(const HidCaps& c) { return rowOf(c) == Expected{}; }

struct Case {
    std::string name;
    std::vector<std::uint8_t> descriptor;
    Expected expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <std::size_t N>
std::vector<std::uint8_t> bytes(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

const std::vector<Case>& realDescriptors() {
    static const std::vector<Case> cases = {
        // ISP loader: two feature reports, each 8 bits of ID + 8 x 264 bits = 265 bytes;
        // each is an array item with one usage -> 1 button capability and 1 index each.
        {"IspLoader", bytes(padsim::kIspDescriptor), {1, 0xFF00, 0, 0, 265, 1, 0, 0, 0, 0, 0, 0, 2, 0, 2}},
        // Gamepad input: 8 (ID byte) + 13 + 3 + 4 + 4 + 4 x 8 = 64 bits = 8 bytes.
        // Buttons: Report Size 1, range 1..13 -> 1 button capability, 13 indices.
        // Hat: Report Size 4, variable -> 1 value capability, 1 index.
        // X, Y, Z, Rz: variable, Report Size 8 -> 4 value capabilities, 4 indices.
        // The two constant fields carry no usage and count for nothing.
        {"Gamepad", bytes(padsim::kGamepadDescriptor), {5, 0x01, 8, 0, 0, 1, 1, 5, 18, 0, 0, 0, 0, 0, 0}},
        // Boot keyboard input: 8 + 8 x 1 + 1 x 8 + 6 x 8 = 72 bits = 9 bytes;
        // output: 8 + 5 x 1 + 1 x 3 = 16 bits = 2 bytes.
        // Input: modifiers (size 1, range 224..231: 8 indices) and the key array
        // (array, range 0..101: 102 indices) -> 2 button capabilities, 110 indices.
        // Output: the LEDs (size 1, range 1..5) -> 1 button capability, 5 indices.
        {"BootKeyboard", bytes(padsim::kBootKeyboardDescriptor), {6, 0x01, 9, 2, 0, 1, 2, 0, 110, 1, 0, 5, 0, 0, 0}},
        // Boot mouse input: 8 + 3 x 1 + 1 x 5 + 2 x 8 = 32 bits = 4 bytes.
        // Buttons 1..3 (size 1) -> 1 button capability, 3 indices; X and Y
        // (size 8, variable) -> 2 value capabilities, 2 indices. The application
        // and the physical collection -> 2 link collection nodes.
        {"BootMouse", bytes(padsim::kBootMouseDescriptor), {2, 0x01, 4, 0, 0, 2, 1, 2, 5, 0, 0, 0, 0, 0, 0}},
    };
    return cases;
}

const std::vector<Case>& constructedDescriptors() {
    static const std::vector<Case> cases = {
        // Per report ID the longest wins: ID 1 has 8 + 16 bits, ID 2 has 8 + 48 bits -> 7 bytes.
        // The second top-level collection (a feature report) belongs to another record.
        {"LongestReportIdWins",
         {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01,                         // Generic Desktop, Joystick, Application
          0x85, 0x01, 0x09, 0x30, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, // ID 1: X, 16 bits
          0x85, 0x02, 0x09, 0x31, 0x09, 0x32, 0x75, 0x18, 0x95, 0x02, 0x81, 0x02, // ID 2: Y, Z, 2 x 24 bits
          0xC0, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                         // second collection
          0x85, 0x03, 0x09, 0x01, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0},
         {4, 0x01, 7, 0, 0, 1, 0, 3, 3, 0, 0, 0, 0, 0, 0}},
        // Pop restores Report Size 1 after a pushed 8, so the second field is a button.
        // Bits: 8 + 8 + 1 = 17 -> 3 bytes.
        {"PushPopRestoresGlobals",
         {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x01, 0x95,
          0x01, 0xA4, 0x75, 0x08, 0x09, 0x30, 0x81, 0x02, 0xB4, // Push, size 8, X (value), Pop
          0x05, 0x09, 0x09, 0x01, 0x81, 0x02, 0xC0},            // Button 1, size 1 again
         {5, 0x01, 3, 0, 0, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0}},
        // A long item (0xFE, size 3, tag) is skipped; a 4-byte Usage carries its page.
        {"LongItemAndExtendedUsage",
         {0xFE, 0x03, 0xF0, 0xAA, 0xBB, 0xCC, 0x0B, 0x01, 0x00,
          0x0C, 0x00, 0xA1, 0x01,                               // Usage (Consumer:Consumer Control)
          0x0A, 0xE9, 0x00, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, // Volume Up, 1 bit
          0x75, 0x07, 0x81, 0x01, 0xC0},                        // 7 bits padding
         {1, 0x0C, 2, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
        // Report Count 0 makes no capability and no report; a variable usage
        // range wider than one bit is one value capability spanning the range.
        {"ZeroCountAndValueRange",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x10,
          0x75, 0x08, 0x95, 0x00, 0x91, 0x02,                    // Output with Report Count 0
          0x19, 0x20, 0x29, 0x23, 0x95, 0x04, 0x81, 0x02, 0xC0}, // Input 4 x 8 bits, usages 0x20..0x23
         {1, 0xFF00, 5, 0, 0, 1, 0, 1, 4, 0, 0, 0, 0, 0, 0}},
    };
    return cases;
}

class ParsesLikeWindows : public ::testing::TestWithParam<Case> {};

TEST_P(ParsesLikeWindows, CapabilityRecord) {
    HidCaps caps;
    ASSERT_TRUE(parseReportDescriptor(GetParam().descriptor, caps));
    EXPECT_EQ(rowOf(caps), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(RealDevices, ParsesLikeWindows, ::testing::ValuesIn(realDescriptors()),
                         [](const auto& test) { return test.param.name; });
INSTANTIATE_TEST_SUITE_P(Constructed, ParsesLikeWindows, ::testing::ValuesIn(constructedDescriptors()),
                         [](const auto& test) { return test.param.name; });

// Every proper prefix of a real descriptor ends inside its collection (or
// inside an item): it must be refused, with the record cleared.
TEST(ReportDescriptorParser, RefusesEveryTruncation) {
    for (const Case& c : realDescriptors()) {
        for (std::size_t length = 0; length < c.descriptor.size(); ++length) {
            HidCaps caps;
            caps.Usage = 0x1234;
            EXPECT_FALSE(parseReportDescriptor(std::span(c.descriptor).first(length), caps))
                << c.name << " cut at " << length;
            EXPECT_TRUE(isZero(caps)) << c.name << " cut at " << length;
        }
    }
}

struct BadCase {
    std::string name;
    std::vector<std::uint8_t> descriptor;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class RefusesMalformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusesMalformed, ClearsRecord) {
    HidCaps caps;
    caps.FeatureReportByteLength = 265;
    EXPECT_FALSE(parseReportDescriptor(GetParam().descriptor, caps));
    EXPECT_TRUE(isZero(caps));
}

std::vector<std::uint8_t> deepPush(std::size_t pushes) {
    std::vector<std::uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
    d.insert(d.end(), pushes, 0xA4);
    d.insert(d.end(), {0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x00, 0xC0});
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, RefusesMalformed,
    ::testing::Values(
        BadCase{"Empty", {}}, BadCase{"NoCollection", {0x05, 0x01, 0x09, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        BadCase{"EndWithoutCollection", {0x05, 0x01, 0xC0}},
        BadCase{"UnclosedCollection", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xA1, 0x00, 0xC0}},
        // 8 x 0xFFFFFFFF bits cannot be a report of at most 65,535 bytes.
        BadCase{"HugeReportCount",
                {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x01, 0x75, 0x08, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xB1,
                 0x00, 0xC0}},
        // Many fields that each fit but add up past 65,535 bytes.
        BadCase{"ReportGrowsPastLimit", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96, 0x00,
                                         0x80, 0x09, 0x01, 0xB1, 0x00, 0x09, 0x01, 0xB1, 0x00, 0xC0}},
        BadCase{"DeepPushWithoutPop", deepPush(1000)},
        BadCase{"PopWithoutPush", {0x05, 0x01, 0xB4, 0x09, 0x02, 0xA1, 0x01, 0xC0}},
        BadCase{"ReportIdZero", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x00, 0xC0}},
        BadCase{"ReportIdAbove255", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0}},
        BadCase{"BackwardsUsageRange",
                {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x05, 0x29, 0x01, 0x75, 0x01, 0x95, 0x05, 0x81,
                 0x02, 0xC0}},
        BadCase{"LoneUsageMinimum",
                {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x75, 0x01, 0x95, 0x05, 0x81, 0x02, 0xC0}},
        BadCase{"LongItemPastEnd", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0, 0xFE, 0x10, 0x00, 0x01}},
        BadCase{"ReservedItemType", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x0C, 0xC0}}),
    [](const auto& test) { return test.param.name; });

// Pushes that are never popped are harmless within the stack's depth.
TEST(ReportDescriptorParser, UnpoppedPushWithinDepthIsAccepted) {
    HidCaps caps;
    ASSERT_TRUE(parseReportDescriptor(deepPush(8), caps));
    EXPECT_EQ(caps.FeatureReportByteLength, 2);
    EXPECT_EQ(caps.NumberFeatureButtonCaps, 1);
}

// Random damage to real descriptors: whatever the outcome, a refusal leaves
// the record cleared and an acceptance yields a record of the first
// collection (run under the address sanitizer to catch stray reads).
TEST(ReportDescriptorParser, SurvivesRandomDamage) {
    std::mt19937 random(20240611);
    std::size_t accepted = 0, refused = 0;
    for (const Case& c : realDescriptors()) {
        for (int round = 0; round < 3000; ++round) {
            std::vector<std::uint8_t> d = c.descriptor;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = random() % d.size();
                switch (random() % 3) {
                case 0: d[at] = static_cast<std::uint8_t>(random()); break;
                case 1: d.erase(d.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default:
                    d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
                    break;
                }
                if (d.empty()) d.push_back(0);
            }
            HidCaps caps;
            caps.Usage = 0xBEEF;
            if (parseReportDescriptor(d, caps)) {
                ++accepted;
                EXPECT_GE(caps.NumberLinkCollectionNodes, 1);
            } else {
                ++refused;
                EXPECT_TRUE(isZero(caps));
            }
        }
    }
    // Both outcomes occur, so the damage reached the parser's decisions.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace
} // namespace padflash::platform
