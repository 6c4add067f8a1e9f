#include "isp_loader.h"

#include "padflash/system_error.h"
#include "padflash/unique_fd.h"
#include "padflash/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace padsim {
namespace {

using padflash::platform::errnoText;
using padflash::platform::UniqueFd;

// Makes the folders above `path` that are missing, top down, as `mkdir -p`
// does: "a" and "a/b" for "a/b/flash.bin".
bool makeParentFolders(const std::string& path, std::string& why) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) continue;
        // A folder that is there may still refuse the mkdir (EACCES where
        // the user may not write).
        const int error = errno;
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        why = "cannot make the folder " + folder + ": " + errnoText(error);
        return false;
    }
    return true;
}

} // namespace

bool Flash::open(const std::string& path) {
    std::string why;
    return open(path, why);
}

bool Flash::open(const std::string& path, std::string& why) {
    path_ = path;
    factoryReset();
    if (path_.empty()) return true;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT) {
            why = "cannot open it: " + errnoText(errno);
            return false;
        }
        return makeParentFolders(path_, why) && save(why) && saveState(why);
    }
    {
        UniqueFd state(::open(statePath().c_str(), O_RDONLY | O_CLOEXEC));
        char text[16] = {};
        if (state.valid() && ::read(state.get(), text, sizeof text - 1) > 0)
            valid_ = std::string_view(text).starts_with("valid");
    }
    bytes_.fill(0xFF);
    std::size_t total = 0;
    while (total < bytes_.size()) {
        const ssize_t n = ::read(fd.get(), bytes_.data() + total, bytes_.size() - total);
        if (n < 0) {
            why = "cannot read it: " + errnoText(errno);
            return false;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    // Page writes go to their offsets, so the file must hold the whole flash
    // and be writable; a file that is not is replaced by one that is.
    fd_ = UniqueFd(total < bytes_.size() ? -1 : ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return fd_.valid() || save(why);
}

void Flash::factoryReset() {
    // A pad fresh from the factory: an erased flash but for its version, 1.05.
    bytes_.fill(0xFF);
    bytes_[VersionMajorOffset] = FactoryVersionMajor;
    bytes_[VersionMinorOffset] = FactoryVersionMinor;
}

bool Flash::setFirmwareValid(bool valid) {
    if (valid == valid_) return true;
    valid_ = valid;
    return saveState();
}

bool Flash::saveState() const {
    std::string why;
    return saveState(why);
}

bool Flash::saveState(std::string& why) const {
    if (path_.empty()) return true;
    const std::string_view text = valid_ ? "valid\n" : "incomplete\n";
    return padflash::platform::writeWholeFile(
        statePath(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), why);
}

void Flash::erase() { bytes_.fill(0xFF); }

// One pwrite of one page at its own offset: the file is whole before and
// after. The 256 bytes lie inside one page of the page cache (256 divides its
// size), and the kernel copies them there in one piece under the inode's
// lock, so a padsim killed at any moment leaves the old page or the new one
// in the file, never a mixture, and never a truncated file as a rewrite of
// the whole file could.
bool Flash::writePage(std::uint8_t page, std::span<const std::uint8_t, PageSize> data) {
    const std::size_t offset = padflash::loader::pageAddress(page);
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    if (path_.empty()) return true;
    ssize_t n;
    do {
        n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(data.size());
}

std::span<const std::uint8_t, PageSize> Flash::page(std::uint8_t page) const {
    return std::span<const std::uint8_t, PageSize>(bytes_.data() + padflash::loader::pageAddress(page), PageSize);
}

bool Flash::save() {
    std::string why;
    return save(why);
}

bool Flash::save(std::string& why) {
    if (path_.empty()) return true;
    if (!padflash::platform::writeWholeFile(path_, bytes_, why)) return false;
    // The new file is the flash file now; page writes go to it.
    fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd_.valid()) {
        why = "cannot open it again: " + errnoText(errno);
        return false;
    }
    return true;
}

SetFeatureOutcome IspLoader::setFeature(std::span<const std::uint8_t> report) {
    namespace loader = padflash::loader;
    if (left_) return SetFeatureOutcome::Gone;
    if (report.size() != IspReportLength) return SetFeatureOutcome::Rejected;
    const loader::Request request = loader::parseRequest(report);
    const std::uint8_t page = request.page;

    if (loader::isWrite(request)) {
        if (faults_.unplugAtPage && *faults_.unplugAtPage == page && !unplugged_) {
            unplugged_ = true;
            return SetFeatureOutcome::Unplugged;
        }
        if (faults_.failWritePage && *faults_.failWritePage == page) return SetFeatureOutcome::Rejected;
        // A firmware being rewritten is not one the loader would start.
        if (!flash_.setFirmwareValid(false)) return SetFeatureOutcome::Rejected;
        std::array<std::uint8_t, PageSize> data;
        const auto sent = loader::writeRequestData(report);
        std::copy(sent.begin(), sent.end(), data.begin());
        if (faults_.corruptAddress && *faults_.corruptAddress / PageSize == page)
            data[*faults_.corruptAddress % PageSize] ^= 0xFF;
        if (!flash_.writePage(page, data)) return SetFeatureOutcome::Rejected;
        written_.set(page);
        return SetFeatureOutcome::Accepted;
    }
    if (request.reportId != CommandReportId) return SetFeatureOutcome::Rejected;
    switch (request.command) {
    case CmdErase:
        if (faults_.failErase) return SetFeatureOutcome::Rejected;
        if (!flash_.setFirmwareValid(false)) return SetFeatureOutcome::Rejected;
        flash_.erase();
        written_.reset();
        return flash_.save() ? SetFeatureOutcome::Accepted : SetFeatureOutcome::Rejected;
    case CmdRead: readPage_ = page; return SetFeatureOutcome::Accepted;
    case CmdExit:
        if (faults_.failExit) return SetFeatureOutcome::Rejected;
        // Only every page written since the erase makes a firmware to start.
        if (written_.all() && !flash_.setFirmwareValid(true)) return SetFeatureOutcome::Rejected;
        left_ = true;
        return SetFeatureOutcome::AcceptedExit;
    default: return SetFeatureOutcome::Rejected;
    }
}

std::optional<std::size_t> IspLoader::getFeature(std::span<std::uint8_t> report) const {
    if (left_ || report.size() != IspReportLength || report[0] != DataReportId) return std::nullopt;
    if (faults_.failReadPage && *faults_.failReadPage == readPage_) return std::nullopt;
    std::array<std::uint8_t, IspReportLength> reply{};
    padflash::loader::putReadReply(reply, flash_.page(readPage_));
    if (faults_.wrongReportIdPage == readPage_) reply[padflash::loader::ReportIdOffset] = CommandReportId;
    const std::size_t length = faults_.shortReplyPage == readPage_ ? ShortReplyLength : reply.size();
    std::copy_n(reply.begin(), length, report.begin());
    return length;
}

} // namespace padsim
