// The in-memory registry behaves as the Windows registry does for the
// operations the driver check uses; this system's registry opens no key.

#include "padflash/memory_registry.h"

#include <gtest/gtest.h>

namespace padflash::platform {
namespace {

using Kind = RegistryText::Kind;

// Each key a test adds lies under this root, and the tests always pass full paths to the registry,
// never paths relative to an open key.
constexpr char ClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";

// Each test gets a fresh MemoryRegistry, so keys, denials and open handles from one test never
// carry into another.
class MemoryRegistryTest : public testing::Test {
protected:
    // For example, at("0003") gives ClassKey followed by "\0003", and a name holding its own
    // backslash, such as "0000\Settings", reaches a deeper key.
    std::string at(const std::string& subkey) { return std::string(ClassKey) + "\\" + subkey; }
    MemoryRegistry registry;
};

// Subkeys come back in the order they were added, not sorted. A non-numbered name such as
// "Properties" is listed too, while the deeper key 0000\Settings does not appear at this level.
TEST_F(MemoryRegistryTest, ListsSubkeysInTheOrderAdded) {
    for (const char* name : {"0003", "Properties", "0000", "0010"}) registry.addKey(at(name));
    registry.addKey(at("0000\\Settings"));
    const RegistryKey key = registry.openKey(std::string(ClassKey) + "\\"); // a trailing "\" names the same key
    ASSERT_NE(key, InvalidRegistryKey);
    EXPECT_EQ(registry.subkeyNames(key), (std::vector<std::string>{"0003", "Properties", "0000", "0010"}));
    // An opened key counts as one handle until closeKey, and the count dropping back to 0 shows
    // that closeKey released it.
    EXPECT_EQ(registry.openKeyCount(), 1);
    registry.closeKey(key);
    EXPECT_EQ(registry.openKeyCount(), 0);
}

TEST_F(MemoryRegistryTest, ReadsTextTellingMissingFromNotText) {
    // The length of 27 keeps the embedded NUL, the junk after it and the literal's final NUL in
    // the stored value; built from the pointer alone, the string would end at the first NUL.
    registry.setText(at("0003"), "MatchingDeviceId", std::string("usb\\vid_040b&pid_6873\0junk", 27));
    registry.setText(at("0003"), "Empty", "");
    // These bytes are stored as binary, so readText has to call them NotText even though they
    // would read as a short NUL-terminated string.
    registry.setBinary(at("0003"), "DriverDesc", {0x41, 0x00});
    const RegistryKey key = registry.openKey(at("0003"));
    ASSERT_NE(key, InvalidRegistryKey);

    const RegistryText id = registry.readText(key, "matchingdeviceid"); // value names ignore case
    EXPECT_EQ(id.kind, Kind::Text);
    EXPECT_EQ(id.text, "usb\\vid_040b&pid_6873"); // up to the first NUL
    // An empty text value is still Text, which is what tells it apart from Missing.
    EXPECT_EQ(registry.readText(key, "Empty").kind, Kind::Text);
    EXPECT_EQ(registry.readText(key, "DriverDesc").kind, Kind::NotText);
    const RegistryText missing = registry.readText(key, "InfPath");
    EXPECT_EQ(missing.kind, Kind::Missing);
    EXPECT_EQ(missing.text, "");
    registry.closeKey(key);
}

// Key paths ignore case just as value names do: the all-lower-case path below opens the key that
// was added in mixed case.
TEST_F(MemoryRegistryTest, OpensOnlyKeysThatExistAndMayBeOpened) {
    registry.addKey(at("0003"));
    registry.denyOpen(at("0004"));
    EXPECT_NE(registry.openKey(at("0003")), InvalidRegistryKey);
    EXPECT_NE(
        registry.openKey("system\\currentcontrolset\\control\\class\\{36fc9e60-c465-11cf-8056-444553540000}\\0003"),
        InvalidRegistryKey);

    EXPECT_EQ(registry.openKey(at("0005")), InvalidRegistryKey);
    // lastError holds the last failure as "open <path>: <error>", which tells a missing key apart
    // from one that exists but is denied.
    EXPECT_EQ(registry.lastError(), "open " + at("0005") + ": ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(registry.openKey(at("0004")), InvalidRegistryKey);
    EXPECT_EQ(registry.lastError(), "open " + at("0004") + ": ERROR_ACCESS_DENIED");
    EXPECT_EQ(registry.openKey(""), InvalidRegistryKey);
    // 12345 is a handle this test never opened, so subkeyNames answers nullopt rather than an
    // empty list.
    EXPECT_EQ(registry.subkeyNames(12345), std::nullopt);
}

TEST_F(MemoryRegistryTest, DeletesAKeyWithItsSubkeys) {
    // setText on a path that was never added makes the key. The handle to 0003 is taken before the
    // delete so the test can see how a handle to a deleted key answers.
    registry.setText(at("0003\\Settings\\Deep"), "x", "1");
    registry.addKey(at("0004"));
    const RegistryKey open = registry.openKey(at("0003"));

    EXPECT_TRUE(registry.deleteKey(at("0003")));
    EXPECT_FALSE(registry.hasKey(at("0003")));
    EXPECT_FALSE(registry.hasKey(at("0003\\Settings\\Deep")));
    EXPECT_TRUE(registry.hasKey(at("0004")));
    // A key open while it was deleted answers nothing more.
    EXPECT_EQ(registry.readText(open, "x").kind, Kind::Missing);
    EXPECT_EQ(registry.lastError(), "read value of " + at("0003") + ": ERROR_KEY_DELETED");
    registry.closeKey(open);

    // A second delete of the same key fails. A denied key is neither opened nor deleted, so
    // deleteKey returns false and leaves it in place.
    EXPECT_FALSE(registry.deleteKey(at("0003")));
    registry.denyOpen(at("0004"));
    EXPECT_FALSE(registry.deleteKey(at("0004")));
    EXPECT_TRUE(registry.hasKey(at("0004")));
}

// On this system the registry opens no key at all. The error text carries ENOENT, and deleting a
// key also fails.
TEST(SystemRegistryTest, ThisSystemOpensNoClassKey) {
    const auto registry = createSystemRegistry();
    EXPECT_EQ(registry->openKey(ClassKey), InvalidRegistryKey);
    EXPECT_EQ(registry->openKey(std::string(ClassKey) + "\\"), InvalidRegistryKey);
    EXPECT_NE(registry->lastError().find("ENOENT"), std::string::npos);
    EXPECT_FALSE(registry->deleteKey(std::string(ClassKey) + "\\0003"));
}

} // namespace
} // namespace padflash::platform
