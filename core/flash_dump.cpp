/*
 * Reads one flash page: a read command goes out as feature report 2, then feature report 1 comes
 * back with the page.
 */
#include "flash_dump.h"

#include <span>

namespace padflash::core {

DumpStep readDumpPage(HidDevice& device, std::uint8_t page, DumpBuffer& request, DumpBuffer& reply) {
    DumpStep step;
    step.featureLength = device.Caps().FeatureReportByteLength;
    const std::size_t length = step.featureLength;
    // The length must hold a report ID plus one page and fit the buffers; otherwise nothing is
    // sent.
    if (length < 1 + DumpPageSize || length > DumpBufferSize) return step;

    request[0] = 2;    // the command report
    request[1] = 0xAA; // read
    request[2] = page;
    request[3] = 0;
    request[4] = 0x01; // 256 bytes
    request[5] = 0x00;
    if (!device.SetFeature(std::span(request).first(length))) return step;
    reply[0] = 1; // the data report carries the page
    step.ok = device.GetFeature(std::span(reply).first(length));
    return step;
}

} // namespace padflash::core
