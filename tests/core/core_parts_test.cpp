// core/'s parts that the window and the command line share: the firmware
// file, the pad list and the run lock.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fake_hid.h"
#include "firmware_file.h"
#include "sha256.h"
#include "hid_controller.h"
#include "pad_list.h"
#include "padflash/system_error.h"
#include "run_lock.h"

namespace {

using namespace padflash;

TEST(FirmwareFileTest, ScrambleIsUndoneByDescramble) {
    for (unsigned blocks : {0u, 1u, 3u, 247u, 248u, 255u}) {
        SCOPED_TRACE(blocks);
        std::array<std::uint8_t, FirmwareSize> plain{};
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
        plain[ScrambleMarkOffset] = plain[ScrambleMarkOffset + 1] = plain[ScrambledBlocksOffset] = 0;
        auto image = plain;
        ASSERT_TRUE(scrambleImage(image, blocks));
        EXPECT_EQ(image[ScrambleMarkOffset], 'E');
        EXPECT_EQ(image[ScrambleMarkOffset + 1], 'n');
        EXPECT_EQ(image[ScrambledBlocksOffset], blocks);
        if (blocks > 0) {
            EXPECT_EQ(image[0], plain[0] ^ ScrambleTable[0]);
        }
        if (blocks < 255) {
            EXPECT_EQ(image[blocks * 256], plain[blocks * 256]) << "the first plain block";
        }
        descrambleImage(image);
        EXPECT_EQ(image, plain);
    }
    std::array<std::uint8_t, FirmwareSize> image{};
    EXPECT_FALSE(scrambleImage(image, 256));
    EXPECT_EQ(image, (std::array<std::uint8_t, FirmwareSize>{}));
}

TEST(FirmwareFileTest, VersionTextBothWays) {
    const struct {
        const char* text;
        bool ok;
        std::uint8_t major, minor;
    } cases[] = {{"1.06", true, 1, 6},    {"12.A0", true, 12, 0xA0}, {"255.ff", true, 255, 0xFF}, {"0.00", true, 0, 0},
                 {"256.00", false, 0, 0}, {"1.6", false, 0, 0},      {"1.006", false, 0, 0},      {".06", false, 0, 0},
                 {"1-06", false, 0, 0},   {"x.06", false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t major = 0, minor = 0;
        ASSERT_EQ(parseVersion(c.text, major, minor), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        std::array<std::uint8_t, FirmwareSize> image{};
        image[VersionMajorOffset] = major;
        image[VersionMinorOffset] = minor;
        std::string upper = c.text;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(versionString(image), upper);
    }
}

TEST(FirmwareFileTest, FilesThatCannotBeLoaded) {
    const auto dir = std::filesystem::temp_directory_path() / ("cli_unit_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, std::size_t size) {
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
        return dir / name;
    };
    const auto fifo = dir / "fifo.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::optional<FirmwareFileError::Kind> error;
        std::size_t size;
    };
    const Case cases[] = {
        {write("whole.bin", 65536), std::nullopt, 65536},
        {write("short.bin", 1000), std::nullopt, 1000},
        {write("empty.bin", 0), std::nullopt, 0},
        {write("big.bin", 65537), FirmwareFileError::Kind::TooLarge, 0},
        {dir / "missing.bin", FirmwareFileError::Kind::CannotOpen, 0},
        {dir, FirmwareFileError::Kind::CannotOpen, 0},
        {fifo, FirmwareFileError::Kind::CannotOpen, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto read = readFirmwareFile(c.path);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<FirmwareFileError>(read));
            EXPECT_EQ(std::get<FirmwareFileError>(read).kind, *c.error);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(read));
            EXPECT_EQ(std::get<std::vector<std::uint8_t>>(read).size(), c.size);
        }
    }
    EXPECT_EQ(std::get<FirmwareFileError>(readFirmwareFile(dir / "big.bin")).message,
              "File too large: " + (dir / "big.bin").string() + " is longer than 65536 bytes");
    std::filesystem::remove_all(dir);
}

// A file that goes into the pad unjudged is read only when it is the user's
// own; any file will do as firmware, which is judged by its content.
TEST(FirmwareFileTest, OwnFileOnlyWhereItMustBeTheUsers) {
    const auto dir = std::filesystem::temp_directory_path() / ("core_own_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "image.bin";
    std::ofstream(path, std::ios::binary) << std::string(65536, 'x');
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0600));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(readOwnFirmwareFile(path)));

    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0666));
    const auto refused = readOwnFirmwareFile(path);
    ASSERT_TRUE(std::holds_alternative<FirmwareFileError>(refused));
    EXPECT_EQ(std::get<FirmwareFileError>(refused).kind, FirmwareFileError::Kind::NotOwn);
    EXPECT_EQ(std::get<FirmwareFileError>(refused).message, path.string() + " can be written by other users (mode 0666)");
    EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(readFirmwareFile(path)));
    // What cannot be read is said as for any file.
    EXPECT_EQ(std::get<FirmwareFileError>(readOwnFirmwareFile(dir / "missing.bin")).kind,
              FirmwareFileError::Kind::CannotOpen);
    std::filesystem::remove_all(dir);
}

TEST(PadListTest, PadsInBothModesAndPadsThatCannotBeOpened) {
    fakes::FakeHid hid;
    const auto device = [](std::string path, std::uint16_t vid, std::uint16_t pid) {
        fakes::FakeHidDevice d;
        d.path = std::move(path);
        d.attributes = {vid, pid, 0x100};
        return d;
    };
    hid.devices.push_back(device("/dev/hidraw0", 0x046D, 0xC31C)); // a keyboard
    hid.devices.push_back(device("/dev/hidraw1", 0x11C0, 0x4650));
    hid.devices[1].strings[200] = u"Orvik Pad V105";
    hid.devices.push_back(device("/dev/hidraw2", 0x11CF, 0x5865));
    hid.devices.push_back(device("/dev/hidraw3", 0x0F0D, 0x00C1));
    hid.devices[3].openable = false;
    hid.devices.push_back(device("/dev/hidraw4", 0x046D, 0xC077)); // not ours, not openable
    hid.devices[4].openable = false;

    const core::PadList list = core::listPads(hid, core::DefaultAppVendor);
    ASSERT_EQ(list.pads.size(), 2u);
    EXPECT_EQ(list.pads[0].mode, core::PadMode::Application);
    EXPECT_EQ(list.pads[0].version, "1.05");
    EXPECT_EQ(list.pads[1].mode, core::PadMode::Isp);
    ASSERT_EQ(list.unopened.size(), 1u);
    EXPECT_EQ(list.unopened[0].path, "/dev/hidraw3");
    EXPECT_EQ(list.unopened[0].reason, "EACCES (Permission denied)");
    EXPECT_TRUE(list.unopened[0].permissionDenied);
    EXPECT_EQ(hid.openHandles(), 0u);

    // Another vendor ID for application mode: 0x11C0 is then not a pad.
    EXPECT_EQ(core::listPads(hid, 0x1234).pads.size(), 1u);

    // By port: a device at another port is never opened.
    hid.devices[1].port = "1-1.1";
    hid.devices[2].port = "1-1.2";
    const int opens = hid.opens();
    const core::PadList atPort = core::listPads(hid, core::DefaultAppVendor, std::string("1-1.2"));
    ASSERT_EQ(atPort.pads.size(), 1u);
    EXPECT_EQ(atPort.pads[0].port, "1-1.2");
    EXPECT_EQ(atPort.pads[0].mode, core::PadMode::Isp);
    EXPECT_EQ(hid.opens(), opens + 1);
    EXPECT_EQ(core::presentInstanceIds(hid, std::string("1-1.1")), std::set<std::string>{"/dev/hidraw1"});
}

// A pad whose node is gone by the time it is opened is leaving, not
// unopenable; a missing right is told apart from other failures.
// The version of a pad in application mode: a failed read is asked once
// more; one that fails twice is told as unread, not as a pad without a
// version.
TEST(PadListTest, VersionReadFailures) {
    const struct {
        const char* name;
        std::u16string string200;
        int failedReads;
        const char* version;
        const char* unread;
        int reads;
        int failure = EPIPE;
    } cases[] = {
        {"read", u"Orvik Pad V105", 0, "1.05", "", 1},
        {"read on the second request", u"Orvik Pad V105", 1, "1.05", "", 2},
        {"both requests fail", u"Orvik Pad V105", 2, "", "EPIPE (Broken pipe)", 2},
        {"read, but no version in it", u"Orvik Pad", 0, "", "", 1},
        // Leaving (another program's mode change): no refusal of its version,
        // what comes back is for the flash to see.
        {"the pad went away", u"Orvik Pad V105", 2, "", "", 1, ENODEV},
        {"its node went away", u"Orvik Pad V105", 2, "", "", 1, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeHid hid;
        fakes::FakeHidDevice pad;
        pad.path = "/dev/hidraw0";
        pad.attributes = {0x11C0, 0x4650, 0x100};
        pad.strings[200] = c.string200;
        hid.devices.push_back(pad);
        for (int n = 1; n <= c.failedReads; ++n) hid.failCall(fakes::FakeHid::Op::GetIndexedString, n);
        hid.indexedStringFailure = c.failure;
        const core::PadList list = core::listPads(hid, core::DefaultAppVendor);
        ASSERT_EQ(list.pads.size(), 1u);
        EXPECT_EQ(list.pads[0].version, c.version);
        EXPECT_EQ(list.pads[0].versionUnread, c.unread);
        EXPECT_EQ(hid.calls(fakes::FakeHid::Op::GetIndexedString), c.reads);
    }
}

TEST(PadListTest, WhyAPadCannotBeOpened) {
    const struct {
        int error;
        bool listed;
        bool permissionDenied;
    } cases[] = {
        {ENOENT, false, false}, {ENODEV, false, false}, {EACCES, true, true}, {EPERM, true, true}, {EIO, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::errnoText(c.error));
        fakes::FakeHid hid;
        fakes::FakeHidDevice pad;
        pad.path = "/dev/hidraw1";
        pad.attributes = {0x11C0, 0x4650, 0x100};
        pad.openable = false;
        pad.openError = c.error;
        hid.devices.push_back(pad);

        const core::PadList list = core::listPads(hid, core::DefaultAppVendor);
        EXPECT_TRUE(list.pads.empty());
        ASSERT_EQ(list.unopened.size(), c.listed ? 1u : 0u);
        if (!c.listed) continue;
        EXPECT_EQ(list.unopened[0].reason, platform::errnoText(c.error));
        EXPECT_EQ(list.unopened[0].permissionDenied, c.permissionDenied);
    }
}

// The window's device list and the command's pad list tell the same devices
// that cannot be opened or identified, by one rule: a pad's IDs as the system
// lists them, and not one that is just leaving.
TEST(PadListTest, TheWindowAndTheCommandTellTheSameUnopenableDevices) {
    const struct {
        const char* name;
        std::uint16_t vendor, product;
        bool openable;
        int error;
        std::uint16_t appVendor;
        const char* told; // the text both tell; nullptr: neither says a word
    } cases[] = {
        {"pad, no right", 0x11C0, 0x4650, false, EACCES, 0x11C0,
         "cannot open /dev/hidraw3 (11C0:4650): EACCES (Permission denied)"},
        {"loader, I/O", 0x040B, 0x5865, false, EIO, 0x11C0,
         "cannot open /dev/hidraw3 (040B:5865): EIO (Input/output error)"},
        {"pad of the set vendor", 0x1234, 0x0001, false, EACCES, 0x1234,
         "cannot open /dev/hidraw3 (1234:0001): EACCES (Permission denied)"},
        {"pad leaving", 0x0F0D, 0x00C1, false, ENODEV, 0x11C0, nullptr},
        {"node gone", 0x0F0D, 0x00C1, false, ENOENT, 0x11C0, nullptr},
        {"a keyboard", 0x046D, 0xC31C, false, EACCES, 0x11C0, nullptr},
        {"default vendor once another is set", 0x11C0, 0x4650, false, EACCES, 0x1234, nullptr},
        {"pad that opens and cannot be identified", 0x0F0D, 0x00C1, true, 0, 0x11C0,
         "cannot identify /dev/hidraw3 (0F0D:00C1): EIO (Input/output error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeHid hid;
        fakes::FakeHidDevice d;
        d.path = "/dev/hidraw3";
        d.attributes = {c.vendor, c.product, 0x100};
        d.openable = c.openable;
        d.openError = c.error;
        d.attributesReadable = false;
        hid.devices.push_back(d);

        const core::PadList list = core::listPads(hid, c.appVendor);
        EXPECT_TRUE(list.pads.empty());
        std::vector<std::string> fromList;
        for (const auto& device : list.unopened) fromList.push_back(core::unopenedText(device));

        core::HidController controller(hid);
        std::vector<std::string> fromWindow;
        controller.OnDiagnostic = [&fromWindow](const std::string& line) { fromWindow.push_back(line); };
        controller.AppVendor = [&c] { return c.appVendor; };
        controller.DeviceChange();
        // One that cannot be a pad under this vendor is kept by its listed
        // IDs, never opened (an enumeration after a change of the vendor
        // offers it); one that was opened and failed is left out.
        EXPECT_EQ(controller.Count(), core::canBePad(d.attributes, c.appVendor) ? 0u : 1u);

        if (!c.told) {
            EXPECT_TRUE(fromList.empty());
            EXPECT_TRUE(fromWindow.empty());
            continue;
        }
        EXPECT_EQ(fromList, std::vector<std::string>{c.told});
        EXPECT_EQ(fromWindow,
                  std::vector<std::string>{"padflash: " + std::string(c.told) + "; the device is left out"});
        EXPECT_EQ(hid.openHandles(), 0u);
    }
}

TEST(RunLockTest, OneHolderAtATime) {
    const auto dir = std::filesystem::temp_directory_path() / ("cli_lock_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string why;
    {
        auto first = core::RunLock::tryAcquire("padflash window", why);
        ASSERT_TRUE(first) << why;
        EXPECT_FALSE(core::RunLock::tryAcquire("padflash-cli flash", why));
        EXPECT_EQ(why, "another flash is in progress: padflash window, process " + std::to_string(::getpid()));
    }
    {
        auto again = core::RunLock::tryAcquire(why);
        EXPECT_TRUE(again) << "released with its holder: " << why;
        EXPECT_FALSE(core::RunLock::tryAcquire(why));
        EXPECT_TRUE(why.starts_with("another flash is in progress: padflash, process ")) << why;
    }

    // Shared holders run side by side; the exclusive holder (the window)
    // never beside them, and the reverse. A port's lock is one holder's.
    {
        auto one = core::RunLock::tryAcquireShared("padflash-cli flash --port 1-1.1", why);
        auto two = core::RunLock::tryAcquireShared("padflash-cli flash --port 1-1.2", why);
        EXPECT_TRUE(one && two) << why;
        EXPECT_FALSE(core::RunLock::tryAcquire("padflash window", why));
        EXPECT_TRUE(why.starts_with("another flash is in progress: ")) << why;
        auto port = core::PortLock::tryAcquire("1-1.1", "padflash-cli flash --port 1-1.1", why);
        ASSERT_TRUE(port) << why;
        EXPECT_TRUE(core::PortLock::tryAcquire("1-1.2", "b", why)) << why;
        EXPECT_FALSE(core::PortLock::tryAcquire("1-1.1", "c", why));
        EXPECT_EQ(why, "the pad at port 1-1.1 is in use: padflash-cli flash --port 1-1.1, process " +
                           std::to_string(::getpid()));
        // The lock's own check of the port text, not only the option parser's:
        // nothing but a port path becomes part of a file name. "../x" would
        // reach a folder made here for it, the others a plain new file.
        std::filesystem::create_directories(dir / "padflash-port-..");
        const auto entries = [&] {
            std::set<std::string> names;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
                names.insert(entry.path().string());
            return names;
        };
        const auto before = entries();
        for (const char* text : {"../x", "x", "1-1;x", "1-1.3 ", "", "1-1/../2-1"}) {
            SCOPED_TRACE(text);
            EXPECT_FALSE(core::PortLock::tryAcquire(text, "d", why));
            EXPECT_EQ(why, std::string("not a USB port: ") + text);
        }
        EXPECT_EQ(entries(), before) << "a lock file was made";
        std::filesystem::remove(dir / "padflash-port-..");
    }
    {
        auto window = core::RunLock::tryAcquire("padflash window", why);
        ASSERT_TRUE(window) << "released with its shared holders: " << why;
        EXPECT_FALSE(core::RunLock::tryAcquireShared("padflash-cli flash --port 1-1.1", why));
        EXPECT_EQ(why, "another flash is in progress: padflash window, process " + std::to_string(::getpid()));
    }

    // A lock file that is not a regular file of this user is never used.
    std::filesystem::remove(dir / core::RunLockName);
    std::filesystem::create_symlink("/etc/passwd", dir / core::RunLockName);
    EXPECT_FALSE(core::RunLock::tryAcquire("padflash-cli flash", why));
    EXPECT_TRUE(why.starts_with("cannot take the run lock: ")) << why;
    std::filesystem::remove_all(dir);
}

TEST(RunLockTest, WithoutRuntimeDirInAPrivateFolder) {
    // The window and the command line share the lock there too; another
    // user's folder under the same name blocks nothing and is never used.
    const auto dir = std::filesystem::temp_directory_path() / ("cli_lock_tmp_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", dir.c_str(), 1);
    const auto own = dir / ("padflash-" + std::to_string(::geteuid()));
    std::string why;
    {
        auto first = core::RunLock::tryAcquire("padflash window", why);
        ASSERT_TRUE(first) << why;
        EXPECT_TRUE(std::filesystem::is_regular_file(own / core::RunLockName));
        EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
        EXPECT_FALSE(core::RunLock::tryAcquire("padflash-cli flash", why));
        EXPECT_TRUE(why.starts_with("another flash is in progress: padflash window")) << why;
    }
    std::filesystem::permissions(own, std::filesystem::perms::all);
    EXPECT_FALSE(core::RunLock::tryAcquire("padflash-cli flash", why));
    EXPECT_EQ(why, "cannot take the run lock: the folder " + own.string() +
                       " is not a private folder of this user (owner " + std::to_string(::geteuid()) + ", mode 0777)");
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
}

// Digests from the standard's examples, and lengths around the block edges
// where the padding takes one block or two.
TEST(Sha256Test, KnownDigests) {
    const auto digestOf = [](const std::string& text) {
        return padflash::core::sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_EQ(digestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digestOf(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const std::pair<std::size_t, const char*> edges[] = {
        {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
    };
    for (const auto& [length, digest] : edges) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
        EXPECT_EQ(padflash::core::sha256Hex(bytes), digest) << length << " bytes";
    }
}

} // namespace
