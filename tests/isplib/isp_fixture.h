#pragma once
// A module on fakes, a recording message output and a private "Temp" folder
// per test, so the temporary image file of one test never meets another's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_hid.h"
#include "fake_usb_hub.h"
#include "isp_module.h"

namespace padflash::testing {

class RecordingOutput final : public isp::MessageOutput {
public:
    std::vector<std::string> messages;
    // Runs while the "box" is up, e.g. to look at what is still open.
    std::function<void()> whileShown;
    void show(const char* text) override {
        messages.emplace_back(text);
        if (whileShown) whileShown();
    }
};

class IspFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        tempDir = std::filesystem::temp_directory_path() / ("isplib_test_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(tempDir);
        std::filesystem::create_directories(tempDir);
        ::setenv("Temp", tempDir.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(tempDir, ignored);
    }

    std::filesystem::path imagePath() const { return tempDir / "~Ace.tmp"; }

    void writeImage(const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(imagePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // A byte pattern in which every page differs from every other.
    static std::vector<std::uint8_t> pattern(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 256 * 13 + 1) & 0xFF);
        return bytes;
    }

    fakes::FakeHidDevice& addIspDevice(std::string path = "/dev/hidraw-isp") {
        fakes::FakeHidDevice device;
        device.path = std::move(path);
        hid.devices.push_back(device);
        return hid.devices.back();
    }

    // No device held and nothing left open, as after every export.
    void expectNothingOpen() const {
        EXPECT_EQ(isp->session().handle(), platform::InvalidHandle);
        EXPECT_EQ(hid.openHandles(), 0u);
        EXPECT_EQ(hid.badCloses(), 0);
        EXPECT_EQ(hid.listsOpen(), 0);
        EXPECT_EQ(hid.badListCloses(), 0);
        EXPECT_EQ(hid.preparsedOutstanding(), 0);
        EXPECT_EQ(hid.reportsWithoutLock(), 0) << "a report went out before the device was locked";
        EXPECT_EQ(hub.openHandles(), 0u);
        EXPECT_EQ(hub.badCloses(), 0);
    }

    std::vector<std::vector<std::uint8_t>> sentReports() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& r : hid.reports(fakes::FakeHid::Op::SetFeature)) out.push_back(r.bytes);
        return out;
    }

    std::filesystem::path tempDir;
    fakes::FakeHid hid;
    fakes::FakeUsbHub hub;
    RecordingOutput output;
    std::unique_ptr<isp::IspModule> isp = std::make_unique<isp::IspModule>(hid, hub, output);
};

} // namespace padflash::testing
