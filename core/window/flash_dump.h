#pragma once
// The engineering panel's flash dump: the loader's read command spoken
// directly to the ISP-mode device, one 256-byte page per request and reply.

#include "hid_controller.h"

#include <array>
#include <cstdint>

#include "padflash/loader_protocol.h"

namespace padflash::core {

inline constexpr int DumpPageCount = static_cast<int>(loader::PageCount);
inline constexpr int DumpPageSize = static_cast<int>(loader::PageSize);
// The request and reply buffers hold one report of the loader's length and
// one byte more; a device that reports another length is not read.
inline constexpr std::size_t DumpBufferSize = loader::ReportLength + 1;
inline constexpr const char* DumpReadFailText = "Read Function Fail !!!";
inline constexpr const char* DumpOpenFailText = "Open file error !!";

using DumpBuffer = std::array<std::uint8_t, DumpBufferSize>;

struct DumpStep {
    bool ok = false;
    // The device's feature report length, shown while the dump runs.
    std::uint16_t featureLength = 0;
};

// Sends the read request for `page` with exactly the device's feature report
// length and fetches the reply into `reply`, whose bytes 1 to 256 are then
// the page. Fails when the send or the fetch fails, or when the length
// cannot carry a page or exceeds the buffers.
DumpStep readDumpPage(HidDevice& device, std::uint8_t page, DumpBuffer& request, DumpBuffer& reply);

} // namespace padflash::core
