/*
 * Emulates the platform HID layer in memory over the public devices list, so code can be driven
 * without hardware. A list session opened by openDeviceList gates the index-based queries. Handles
 * from open map to a device path and are resolved to a present record on every call, so clearing
 * present makes later calls on old handles fail with ENODEV. Every counted operation goes through
 * failsNow, where failCall can schedule failures. setFeature and getFeature emulate a loader's
 * flash: erase, page writes and the read-back of the last requested page per path.
 */
#include "fake_hid.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "padflash/loader_protocol.h"

#include "padflash/system_error.h"

namespace padflash::fakes {

using platform::InvalidHandle;
using platform::NativeHandle;

// Caps of an ISP-mode interface: a vendor usage page and a feature report as long as the loader
// protocol's report, which setFeature and getFeature require exactly.
platform::HidCaps ispCaps() {
    platform::HidCaps caps;
    caps.Usage = 1;
    caps.UsagePage = 0xFF00;
    caps.FeatureReportByteLength = static_cast<std::uint16_t>(loader::ReportLength);
    caps.NumberLinkCollectionNodes = 1;
    caps.NumberFeatureButtonCaps = 2;
    caps.NumberFeatureDataIndices = 2;
    return caps;
}

// Counts are 1-based and checked after the increment, so n is relative to now: after 3 SetFeature
// calls, failCall(SetFeature, 2) fails the 5th call only.
void FakeHid::failCall(Op op, int n) { failAt_[op].insert(calls(op) + n); }

int FakeHid::calls(Op op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

bool FakeHid::failsNow(Op op) {
    const int n = ++calls_[op];
    auto it = failAt_.find(op);
    return it != failAt_.end() && it->second.count(n) > 0;
}

std::vector<FakeHid::Report> FakeHid::reports(Op op) const {
    std::vector<Report> out;
    std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(out),
                 [op](const Report& r) { return r.op == op; });
    return out;
}

// Goes through the path rather than storing an index, so a handle stays valid only while some
// present record has its path; the first such record wins.
int FakeHid::deviceOf(NativeHandle handle) const {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return -1;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].present && devices[i].path == it->second) return static_cast<int>(i);
    return -1;
}

FakeHidDevice* FakeHid::find(const std::string& path) {
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const FakeHidDevice& d) { return d.present && d.path == path; });
    return it == devices.end() ? nullptr : &*it;
}

FakeHidDevice* FakeHid::deviceFor(NativeHandle handle) {
    const int index = deviceOf(handle);
    return index < 0 || index >= static_cast<int>(devices.size()) ? nullptr : &devices[static_cast<std::size_t>(index)];
}

// The list session flag is what enumerateInterface and the interfacePath and listed queries check;
// without this call they all fail.
bool FakeHid::openDeviceList() {
    if (failsNow(Op::OpenDeviceList) || !deviceListAvailable) return false;
    listOpen_ = true;
    return true;
}

bool FakeHid::enumerateInterface(std::uint32_t index) {
    if (failsNow(Op::EnumerateInterface) || !listOpen_) return false;
    return index < devices.size() && devices[index].present;
}

std::optional<std::string> FakeHid::interfacePath(std::uint32_t index) {
    if (failsNow(Op::InterfacePath) || !listOpen_ || index >= devices.size() || !devices[index].present ||
        !devices[index].detailReadable)
        return std::nullopt;
    return devices[index].path;
}

// An empty instanceId falls back to the path, so records need not set both.
std::optional<std::string> FakeHid::interfaceInstanceId(std::uint32_t index) {
    if (failsNow(Op::InterfaceInstanceId) || !listOpen_ || index >= devices.size() || !devices[index].present)
        return std::nullopt;
    const FakeHidDevice& d = devices[index];
    return d.instanceId.empty() ? d.path : d.instanceId;
}

// The listed queries do not pass through failsNow, so failCall cannot target them and they add
// nothing to the call counts.
std::optional<platform::HidAttributes> FakeHid::listedAttributes(std::uint32_t index) {
    if (!listOpen_ || index >= devices.size() || !devices[index].present) return std::nullopt;
    return devices[index].attributes;
}

std::optional<platform::HidCaps> FakeHid::listedCaps(std::uint32_t index) {
    if (!listOpen_ || index >= devices.size() || !devices[index].present || !devices[index].capsListed)
        return std::nullopt;
    return devices[index].caps;
}

std::optional<std::string> FakeHid::listedPort(std::uint32_t index) {
    if (!listOpen_ || index >= devices.size() || !devices[index].present || devices[index].port.empty())
        return std::nullopt;
    return devices[index].port;
}

// Counted but never failing; a close with no open list is tallied as a bad close rather than
// rejected.
void FakeHid::closeDeviceList() {
    ++calls_[Op::CloseDeviceList];
    if (!listOpen_) ++badListCloses_;
    listOpen_ = false;
    ++listCloses_;
}

NativeHandle FakeHid::open(const std::string& path) {
    // An injected failure reports EIO; a missing path reports ENOENT; an unopenable device reports
    // its own openError.
    if (failsNow(Op::Open)) {
        lastError_ = platform::errnoError(EIO);
        return InvalidHandle;
    }
    const FakeHidDevice* d = find(path);
    if (!d || !d->openable) {
        lastError_ = platform::errnoError(d ? d->openError : ENOENT);
        return InvalidHandle;
    }
    // Handles only grow, so a closed handle is never handed out again and stays detectable in
    // close.
    const NativeHandle handle = nextHandle_++;
    handles_[handle] = path;
    ++opens_;
    return handle;
}

bool FakeHid::getAttributes(NativeHandle device, platform::HidAttributes& attributes) {
    FakeHidDevice* d = deviceFor(device);
    if (failsNow(Op::GetAttributes) || !d || !d->attributesReadable) {
        lastError_ = platform::errnoError(d ? EIO : ENODEV);
        return false;
    }
    attributes = d->attributes;
    return true;
}

bool FakeHid::getPreparsedData(NativeHandle device, platform::PreparsedData& data) {
    FakeHidDevice* d = deviceFor(device);
    if (failsNow(Op::GetPreparsedData) || !d || !d->preparsedAvailable) return false;
    // The fake's "descriptor" names the device, so getCaps can find its record.
    data.descriptor.assign(1, static_cast<std::uint8_t>(deviceOf(device)));
    // Balanced by freePreparsedData, so a nonzero count after a run shows preparsed data that was
    // never freed.
    ++preparsedOut_;
    return true;
}

bool FakeHid::getCaps(const platform::PreparsedData& data, platform::HidCaps& caps) {
    if (failsNow(Op::GetCaps) || data.descriptor.size() != 1 || data.descriptor[0] >= devices.size()) return false;
    const FakeHidDevice& d = devices[data.descriptor[0]];
    caps = d.caps;
    // Caps are copied even when capsStatus is false, so a caller that ignores the result still
    // sees them.
    return d.capsStatus;
}

void FakeHid::freePreparsedData(platform::PreparsedData& data) {
    ++calls_[Op::FreePreparsedData];
    data.descriptor.clear();
    --preparsedOut_;
}

bool FakeHid::getIndexedString(NativeHandle device, std::uint32_t index, std::span<char16_t> buffer) {
    FakeHidDevice* d = deviceFor(device);
    // A device stalls a request it fails, or a string it does not have.
    if (failsNow(Op::GetIndexedString) || !d) {
        lastError_ = platform::errnoError(d ? indexedStringFailure : ENODEV);
        return false;
    }
    const std::u16string* found = nullptr;
    if (index == 1) {
        if (d->string1) found = &*d->string1;
    } else if (auto it = d->strings.find(index); it != d->strings.end()) {
        found = &it->second;
    }
    if (!found) {
        lastError_ = platform::errnoError(EPIPE);
        return false;
    }
    // Like the system call: as much as fits, terminated only when room is left.
    const std::u16string& text = *found;
    const std::size_t n = std::min(text.size(), buffer.size());
    std::copy_n(text.begin(), n, buffer.begin());
    if (n < buffer.size()) buffer[n] = u'\0';
    return true;
}

bool FakeHid::setFeature(NativeHandle device, std::span<const std::uint8_t> report) {
    // Recorded before any check, so rejected reports and those sent without the lock appear too.
    if (recordReports) reports_.push_back({Op::SetFeature, device, {report.begin(), report.end()}});
    if (!locked_.contains(device)) ++reportsWithoutLock_;
    FakeHidDevice* d = deviceFor(device);
    // A report whose length differs from the device's feature report length is refused with EPIPE,
    // as a device stalls it.
    if (failsNow(Op::SetFeature) || !d || report.size() != d->caps.FeatureReportByteLength) {
        lastError_ = platform::errnoError(d ? EPIPE : ENODEV);
        return false;
    }
    // A hook returning nullopt leaves the report to the default handling below; true or false
    // decides the call, and on false its error becomes lastError_.
    if (setFeatureHook) {
        platform::SystemError error;
        if (const std::optional<bool> handled = setFeatureHook(report, error)) {
            if (!*handled) lastError_ = std::move(error);
            return *handled;
        }
    }
    // A command needs its header only; a page write needs its page too.
    if (!d->loader || report.size() < loader::RequestHeaderLength) return true;
    const loader::Request request = loader::parseRequest(report);
    if (loader::isErase(request)) {
        d->flash.fill(0xFF);
    } else if (loader::isWrite(request) && report.size() >= loader::WriteDataOffset + loader::PageSize) {
        const auto data = loader::writeRequestData(report);
        std::copy(data.begin(), data.end(),
                  d->flash.begin() + static_cast<std::ptrdiff_t>(loader::pageAddress(request.page)));
    } else if (loader::isReadRequest(request)) {
        // Kept per path, not per handle, so a reply read through a later handle still returns this
        // page.
        readPage_[d->path] = request.page;
    }
    return true;
}

bool FakeHid::getFeature(NativeHandle device, std::span<std::uint8_t> report) {
    if (recordReports) reports_.push_back({Op::GetFeature, device, {report.begin(), report.end()}});
    if (!locked_.contains(device)) ++reportsWithoutLock_;
    FakeHidDevice* d = deviceFor(device);
    if (failsNow(Op::GetFeature) || !d || report.empty() || report.size() != d->caps.FeatureReportByteLength) {
        lastError_ = platform::errnoError(d ? EPIPE : ENODEV);
        return false;
    }
    if (getFeatureHook) {
        platform::SystemError error;
        if (const std::optional<bool> handled = getFeatureHook(report, error)) {
            if (!*handled) lastError_ = std::move(error);
            return *handled;
        }
    }
    // Any reply long enough to carry a page after its ID carries it.
    if (!d->loader || report.size() < loader::ReplyDataOffset + loader::PageSize ||
        report[loader::ReportIdOffset] != loader::DataReportId)
        return true;
    auto it = readPage_.find(d->path);
    // With no read request seen for this path, page 0 is returned.
    const std::size_t page = it == readPage_.end() ? 0 : it->second;
    loader::putReadReply(report, std::span<const std::uint8_t, loader::PageSize>(
                                     d->flash.data() + loader::pageAddress(page), loader::PageSize));
    // Bytes after the page are zeroed so nothing of an earlier reply survives in the buffer.
    std::fill(report.begin() + loader::ReplyDataOffset + loader::PageSize, report.end(), std::uint8_t{0});
    return true;
}

bool FakeHid::lockExclusive(NativeHandle device, std::string& reason) {
    FakeHidDevice* d = deviceFor(device);
    if (failsNow(Op::LockExclusive) || !d || d->heldByAnotherProgram) {
        // The same reason text the library passes on in its busy message; an unknown handle is
        // named "?".
        reason = "flock " + (d ? d->path : std::string("?")) + ": EWOULDBLOCK, another program is using the device";
        return false;
    }
    locked_.insert(device);
    return true;
}

void FakeHid::close(NativeHandle device) {
    ++calls_[Op::Close];
    // Closing drops the lock first, so a handle closed twice still counts once as a bad close and
    // never leaves a lock behind.
    locked_.erase(device);
    if (handles_.erase(device) == 0) {
        ++badCloses_;
        return;
    }
    ++closes_;
}

} // namespace padflash::fakes
