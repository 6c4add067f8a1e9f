/*
 * Reads one loader flash page through a feature report pair whose length is the device's own
 * report length.
 */
#include "flash_dump.h"

#include <span>

namespace padflash::core {

DumpStep readDumpPage(HidDevice& device, std::uint8_t page, DumpBuffer& request, DumpBuffer& reply) {
    DumpStep step;
    step.featureLength = device.Caps().FeatureReportByteLength;
    const std::size_t length = step.featureLength;
    // A length that cannot carry the reply offset plus a page, or exceeds the buffers, leaves ok
    // false, but featureLength is still returned.
    if (length < loader::ReplyDataOffset + loader::PageSize || length > DumpBufferSize) return step;

    loader::putReadRequest(request, page);
    if (!device.SetFeature(std::span(request).first(length))) return step;
    loader::selectReadReply(reply);
    step.ok = device.GetFeature(std::span(reply).first(length));
    return step;
}

} // namespace padflash::core
