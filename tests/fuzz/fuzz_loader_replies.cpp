// Fuzz target: the loader session against a device whose answers come from
// the input. Every SetFeature may fail, and every GetFeature may fail or hand
// back a reply of any length, report ID and bytes, as a strict platform layer
// (whole reports of the asked ID only) or a lax one would pass it on. The
// session reads, verifies, erases, writes and exits on it: each operation
// ends after a bounded number of reports, a success leaves no failure
// behind, and every failure names its operation (and page) and a reason.
//
// Input: four header bytes (flags, stop page, sink refusal page, image
// seed), then one record per report as the session sends them; when the
// input runs out the fake loader answers for itself.
//   flags: bits 0-1 the operation stopped on request (none, read, verify,
//   write), bit 2 a read whose sink refuses a page, bit 3 the flash starts
//   out holding the image.
//   SetFeature record: one byte; 0xE0 and above fail with errors()[b & 7].
//   GetFeature record: one byte b; below 0x80 the loader answers. Otherwise
//   with bit 6 the call fails with errors()[b & 7]; else a reply follows:
//   length (2 bytes, little-endian), report ID, then with bit 5 the bytes
//   after the ID from the input, without it one fill byte; bit 4 makes the
//   layer lax (success whatever came back).

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fake_hid.h"
#include "fake_usb_hub.h"
#include "padflash/loader_session.h"
#include "padflash/system_error.h"

namespace {

using padflash::fakes::FakeHid;
using padflash::isp::IspOperation;
using padflash::isp::LoaderSession;
using padflash::loader::FlashSize;
using padflash::loader::PageCount;
using padflash::loader::PageSize;
using padflash::platform::SystemError;

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::optional<std::uint8_t> next() {
        if (pos_ >= size_) return std::nullopt;
        return data_[pos_++];
    }
    std::uint8_t nextOr(std::uint8_t fallback) { return next().value_or(fallback); }
    // Copies as much of `out` as the input still holds; the rest is left as it is.
    void take(std::span<std::uint8_t> out) {
        const std::size_t n = std::min(out.size(), size_ - pos_);
        std::copy_n(data_ + pos_, n, out.begin());
        pos_ += n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// What a failing layer may report, including an unknown code and no text at all.
SystemError error(std::uint8_t index) {
    static constexpr int codes[] = {EPIPE, EIO, ENODEV, EPROTO, ETIMEDOUT, EINTR, 4095};
    if ((index & 7) == 7) return SystemError{};
    return padflash::platform::errnoError(codes[index & 7]);
}

struct Progress final : padflash::isp::IspProgress {
    IspOperation operation = IspOperation::None; // the one under way
    IspOperation stopIn = IspOperation::None;
    std::size_t stopAt = 0;
    std::size_t asked = 0; // stopRequested calls in this operation
    std::size_t done = 0;  // pagesDone calls in this operation

    void start(IspOperation next) {
        operation = next;
        asked = 0;
        done = 0;
    }
    void pagesDone(IspOperation op, std::size_t pages, std::size_t total) override {
        // In order, one at a time, never past the total.
        if (op != operation || pages != done + 1 || pages > total) std::abort();
        done = pages;
    }
    bool stopRequested() override { return operation == stopIn && asked++ == stopAt; }
};

struct Counter {
    const FakeHid& hid;
    int sets = 0;
    int gets = 0;
    void mark() {
        sets = hid.calls(FakeHid::Op::SetFeature);
        gets = hid.calls(FakeHid::Op::GetFeature);
    }
    int setsSince() const { return hid.calls(FakeHid::Op::SetFeature) - sets; }
    int getsSince() const { return hid.calls(FakeHid::Op::GetFeature) - gets; }
};

// What every operation's end must look like. `pages`: the operation goes
// page by page (its failure names the page); `maxSets`/`maxGets`: the
// reports it may take at most, and takes all of when it succeeds.
void checkEnd(const LoaderSession& session, bool ok, IspOperation operation, bool pages, const Counter& counter,
              int maxSets, int maxGets, const Progress& progress) {
    const auto& error = session.lastError();
    if (counter.setsSince() > maxSets || counter.getsSince() > maxGets) std::abort();
    if (ok) {
        if (error.operation != IspOperation::None || !error.reason.empty()) std::abort();
        if (counter.setsSince() != maxSets || counter.getsSince() != maxGets) std::abort();
        if (progress.done != (pages ? PageCount : 1)) std::abort();
        return;
    }
    if (error.operation != operation || error.reason.empty()) std::abort();
    if (pages != error.page.has_value()) std::abort();
    if (error.page && (*error.page >= PageCount || *error.page != progress.done)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    const std::uint8_t flags = script.nextOr(0);
    const std::uint8_t stopPage = script.nextOr(0);
    const std::uint8_t refusePage = script.nextOr(0);
    const std::uint8_t seed = script.nextOr(0);

    std::array<std::uint8_t, FlashSize> image{};
    for (std::size_t i = 0; i < FlashSize; ++i) image[i] = static_cast<std::uint8_t>(i * seed + (i >> 8));

    FakeHid hid;
    hid.recordReports = false;
    hid.devices.push_back({});
    auto& device = hid.devices.back();
    device.path = "/dev/hidraw0";
    if (flags & 8) device.flash = image;

    hid.setFeatureHook = [&script](std::span<const std::uint8_t>, SystemError& failure) -> std::optional<bool> {
        const auto b = script.next();
        if (!b || *b < 0xE0) return std::nullopt;
        failure = error(*b);
        return false;
    };
    hid.getFeatureHook = [&script](std::span<std::uint8_t> report, SystemError& failure) -> std::optional<bool> {
        const auto b = script.next();
        if (!b || *b < 0x80) return std::nullopt;
        if (*b & 0x40) {
            failure = error(*b);
            return false;
        }
        const std::uint8_t asked = report[0];
        const std::size_t length = script.nextOr(0) | static_cast<std::size_t>(script.nextOr(0)) << 8;
        const std::uint8_t id = script.nextOr(0);
        const std::size_t written = std::min(length, report.size());
        if (written > 0) report[0] = id;
        if (written > 1) {
            const auto rest = report.subspan(1, written - 1);
            if (*b & 0x20)
                script.take(rest);
            else
                std::ranges::fill(rest, script.nextOr(0));
        }
        if ((*b & 0x10) || (written == report.size() && id == asked)) return true;
        failure = padflash::platform::errnoError(EPROTO);
        return false;
    };

    padflash::fakes::FakeUsbHub hub;
    LoaderSession session(hid, hub);
    if (!session.open()) std::abort();
    Progress progress;
    static constexpr IspOperation stoppable[] = {IspOperation::None, IspOperation::Read, IspOperation::Verify,
                                                 IspOperation::Write};
    progress.stopIn = stoppable[flags & 3];
    progress.stopAt = stopPage;
    session.setProgress(&progress);
    Counter counter{hid};
    const int pages = static_cast<int>(PageCount);

    // Read: into a whole flash, or through a sink that may refuse a page.
    progress.start(IspOperation::Read);
    counter.mark();
    bool ok;
    if (flags & 4) {
        std::size_t expected = 0;
        ok = session.read([&](std::size_t page, std::span<const std::uint8_t, PageSize>) {
            if (page != expected++) std::abort();
            return page != refusePage;
        });
        if (ok) std::abort(); // the sink refuses one of the 256 pages
    } else {
        std::array<std::uint8_t, FlashSize> flash{};
        ok = session.read(flash);
    }
    checkEnd(session, ok, IspOperation::Read, true, counter, pages, pages, progress);
    if (ok && progress.stopIn == IspOperation::Read) std::abort();

    progress.start(IspOperation::Verify);
    counter.mark();
    std::optional<padflash::isp::FlashMismatch> mismatch;
    ok = session.verify(image, mismatch);
    checkEnd(session, ok, IspOperation::Verify, true, counter, pages, pages, progress);
    if (ok && (mismatch || progress.stopIn == IspOperation::Verify)) std::abort();
    if (mismatch && (ok || mismatch->address >= FlashSize || mismatch->expected != image[mismatch->address] ||
                     mismatch->actual == mismatch->expected || session.lastError().page != mismatch->address / PageSize))
        std::abort();

    progress.start(IspOperation::Erase);
    counter.mark();
    ok = session.erase();
    checkEnd(session, ok, IspOperation::Erase, false, counter, 1, 0, progress);

    progress.start(IspOperation::Write);
    counter.mark();
    ok = session.write(image);
    checkEnd(session, ok, IspOperation::Write, true, counter, pages, 0, progress);
    if (ok && progress.stopIn == IspOperation::Write) std::abort();

    progress.start(IspOperation::Exit);
    counter.mark();
    ok = session.exit();
    checkEnd(session, ok, IspOperation::Exit, false, counter, 1, 0, progress);

    session.close();
    if (hid.openHandles() != 0 || hid.reportsWithoutLock() != 0) std::abort();
    return 0;
}
