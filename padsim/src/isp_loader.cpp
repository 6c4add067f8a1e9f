#include "isp_loader.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace padsim {
namespace {

// RAII file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { const int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
};

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool Flash::open(const std::string& path)
{
    path_ = path;
    factoryReset();
    if (path_.empty())
        return true;
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT && save();
    bytes_.fill(0xFF);
    std::size_t total = 0;
    while (total < bytes_.size()) {
        const ssize_t n = ::read(fd.get(), bytes_.data() + total, bytes_.size() - total);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return true;
}

void Flash::factoryReset()
{
    // A pad fresh from the factory: an erased flash but for its version, 1.05.
    bytes_.fill(0xFF);
    bytes_[VersionMajorOffset] = FactoryVersionMajor;
    bytes_[VersionMinorOffset] = FactoryVersionMinor;
}

void Flash::erase()
{
    bytes_.fill(0xFF);
}

void Flash::writePage(std::uint8_t page, std::span<const std::uint8_t, PageSize> data)
{
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(padflash::loader::pageAddress(page)));
}

void Flash::invertByte(std::size_t address)
{
    bytes_.at(address) = static_cast<std::uint8_t>(~bytes_.at(address));
}

std::span<const std::uint8_t, PageSize> Flash::page(std::uint8_t page) const
{
    return std::span<const std::uint8_t, PageSize>(bytes_.data() + padflash::loader::pageAddress(page), PageSize);
}

bool Flash::save() const
{
    if (path_.empty())
        return true;
    const std::string temp = path_ + ".padsim-new";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0)
        return false;
    const bool written = writeAll(fd.get(), bytes_);
    if (::close(fd.release()) != 0 || !written) {
        ::unlink(temp.c_str());
        return false;
    }
    return ::rename(temp.c_str(), path_.c_str()) == 0;
}

SetFeatureOutcome IspLoader::setFeature(std::span<const std::uint8_t> report)
{
    namespace loader = padflash::loader;
    if (report.size() != IspReportLength)
        return SetFeatureOutcome::Rejected;
    const loader::Request request = loader::parseRequest(report);
    const std::uint8_t page = request.page;

    if (loader::isWrite(request)) {
        if (faults_.unplugAtPage && *faults_.unplugAtPage == page)
            return SetFeatureOutcome::Unplugged;
        if (faults_.failWritePage && *faults_.failWritePage == page)
            return SetFeatureOutcome::Rejected;
        flash_.writePage(page, loader::writeRequestData(report));
        if (faults_.corruptAddress && *faults_.corruptAddress / PageSize == page)
            flash_.invertByte(*faults_.corruptAddress);
        return flash_.save() ? SetFeatureOutcome::Accepted : SetFeatureOutcome::Rejected;
    }
    if (request.reportId != CommandReportId)
        return SetFeatureOutcome::Rejected;
    switch (request.command) {
    case CmdErase:
        if (faults_.failErase)
            return SetFeatureOutcome::Rejected;
        flash_.erase();
        return flash_.save() ? SetFeatureOutcome::Accepted : SetFeatureOutcome::Rejected;
    case CmdRead:
        readPage_ = page;
        return SetFeatureOutcome::Accepted;
    case CmdExit:
        return faults_.failExit ? SetFeatureOutcome::Rejected : SetFeatureOutcome::AcceptedExit;
    default:
        return SetFeatureOutcome::Rejected;
    }
}

std::optional<std::size_t> IspLoader::getFeature(std::span<std::uint8_t> report) const
{
    if (report.size() != IspReportLength || report[0] != DataReportId)
        return std::nullopt;
    if (faults_.failReadPage && *faults_.failReadPage == readPage_)
        return std::nullopt;
    std::array<std::uint8_t, IspReportLength> reply{};
    padflash::loader::putReadReply(reply, flash_.page(readPage_));
    if (faults_.wrongReportIdPage == readPage_)
        reply[padflash::loader::ReportIdOffset] = CommandReportId;
    const std::size_t length = faults_.shortReplyPage == readPage_ ? ShortReplyLength : reply.size();
    std::copy_n(reply.begin(), length, report.begin());
    return length;
}

} // namespace padsim
