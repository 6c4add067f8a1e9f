#pragma once
// The pad's ISP loader: a 64 KiB flash kept in a file, and the feature-report
// commands that erase it, write a page, select a page for reading, and leave
// ISP mode. Pure logic, no device plumbing, so it is tested directly.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "padflash/loader_protocol.h"
#include "padflash/unique_fd.h"

namespace padsim {

using padflash::loader::CmdErase;
using padflash::loader::CmdExit;
using padflash::loader::CmdRead;
using padflash::loader::CmdWrite;
using padflash::loader::CommandReportId;
using padflash::loader::DataReportId;
using padflash::loader::FlashSize;
using padflash::loader::PageSize;
inline constexpr std::size_t IspReportLength = padflash::loader::ReportLength;
inline constexpr std::size_t ShortReplyLength = padflash::loader::ReplyDataOffset + PageSize / 2; // --short-reply-page
inline constexpr std::size_t VersionMajorOffset = 0xF7FC;
inline constexpr std::size_t VersionMinorOffset = 0xF7FD;
inline constexpr std::uint8_t FactoryVersionMajor = 0x01;
inline constexpr std::uint8_t FactoryVersionMinor = 0x05;

// The flash, kept in step with its file after every change so that another
// process can compare it with an image at any time. Beside it, the loader's
// judgement of the firmware: valid after a complete write and the exit
// command, not after an erase or a cut write. It lives in a small sidecar file
// (FLASH.state) so that it survives a restart of padsim.
class Flash {
public:
    Flash() = default;
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    // Loads `path` (empty: memory only). A missing file starts as the factory
    // image (erased, version 1.05) and is created, with the folders above it
    // that are missing; a shorter file is padded with 0xFF, in the file too.
    // A missing sidecar means valid firmware. False, with the reason in
    // `why`, when the file exists but cannot be read, or cannot be created or
    // written.
    bool open(const std::string& path, std::string& why);
    bool open(const std::string& path);
    // Back to the factory image (erased, version 1.05), as a new pad has it;
    // in memory until save(). Its validity is set apart (setFirmwareValid).
    void factoryReset();
    bool firmwareValid() const { return valid_; }
    // Records the judgement, in the sidecar too when it changes; false when
    // the sidecar cannot be written.
    bool setFirmwareValid(bool valid);
    std::string statePath() const { return path_.empty() ? std::string() : path_ + ".state"; }
    std::span<const std::uint8_t, FlashSize> bytes() const { return bytes_; }
    // Erases in memory until save().
    void erase();
    // Stores one page and writes those 256 bytes into the file in place, with
    // one pwrite at the page's offset. False when the file refuses them (the
    // page is then in memory only).
    bool writePage(std::uint8_t page, std::span<const std::uint8_t, PageSize> data);
    std::span<const std::uint8_t, PageSize> page(std::uint8_t page) const;
    // Writes the whole flash to a temporary file beside the target and renames
    // it over, so a reader never sees a half-written flash.
    bool save(std::string& why);
    bool save();

private:
    bool saveState(std::string& why) const;
    bool saveState() const;

    std::array<std::uint8_t, FlashSize> bytes_{};
    std::string path_;
    padflash::platform::UniqueFd fd_; // the file at path_, open for the page writes
    bool valid_ = true;
};

struct LoaderFaults {
    std::optional<unsigned> failWritePage;
    bool failErase = false;
    bool failExit = false;
    std::optional<unsigned> unplugAtPage; // once: a pad is unplugged only once
    std::optional<unsigned> failReadPage{};
    std::optional<unsigned> corruptAddress{};    // a page write stores this byte inverted
    std::optional<unsigned> shortReplyPage{};    // the reply ends after half the page
    std::optional<unsigned> wrongReportIdPage{}; // the reply carries CommandReportId
};

enum class SetFeatureOutcome {
    Accepted,
    AcceptedExit, // accepted; the pad now restarts (into its firmware if valid)
    Rejected,     // answered with a stall (EPIPE)
    Unplugged,    // the device vanishes instead of answering
    Gone,         // the loader left after the exit command: nothing answers until restart()
};

class IspLoader {
public:
    IspLoader(Flash& flash, LoaderFaults faults) : flash_(flash), faults_(faults) {}

    // A HIDIOCSFEATURE: byte 0 is the report ID, the span is the whole report.
    SetFeatureOutcome setFeature(std::span<const std::uint8_t> report);
    // A pad without faults from now on.
    void clearFaults() { faults_ = LoaderFaults{}; }
    // A HIDIOCGFEATURE: byte 0 selects the report; on success the reply is in
    // the first returned-length bytes of `report` (the rest keeps what the
    // caller had there, as the kernel leaves it), nullopt means a stall (or,
    // once the loader has left, no answer at all: see answers()).
    std::optional<std::size_t> getFeature(std::span<std::uint8_t> report) const;
    // False from an accepted exit command until restart(): the pad resets at
    // once, so its ISP device answers no report while it drops off the bus,
    // and the flash stays as the exit found it.
    bool answers() const { return !left_; }
    // The loader starts afresh (a re-plug or a reset): no pages counted.
    void restart() {
        written_.reset();
        readPage_ = 0;
        left_ = false;
    }

private:
    Flash& flash_;
    LoaderFaults faults_;
    std::uint8_t readPage_ = 0;
    std::bitset<FlashSize / PageSize> written_; // pages written since the last erase
    bool unplugged_ = false;
    bool left_ = false; // the exit command was accepted
};

} // namespace padsim
