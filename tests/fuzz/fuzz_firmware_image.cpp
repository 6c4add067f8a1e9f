// Fuzz target: the firmware file as "Load File" takes it apart (checksum,
// scramble mark and count, descrambling, version text). A file longer than
// the flash is refused before any of this, so only those are fed through.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firmware_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t ImageSize = 65536;
    if (size > ImageSize) return 0;
    const std::span<const std::uint8_t> file(data, size);
    std::array<std::uint8_t, ImageSize> image{};
    std::ranges::copy(file, image.begin());

    const QString checksum = padflash::checksumText(padflash::imageChecksum(file));
    if (checksum.size() != 4) std::abort();

    const auto before = image;
    padflash::descrambleImage(image);
    // The mark and the count are always cleared; the last block is never scrambled.
    if (image[padflash::ScrambleMarkOffset] || image[padflash::ScrambleMarkOffset + 1] ||
        image[padflash::ScrambledBlocksOffset])
        std::abort();
    for (std::size_t i = 0xFF00; i < ImageSize; ++i)
        if (i < padflash::ScrambleMarkOffset || i > padflash::ScrambledBlocksOffset)
            if (image[i] != before[i]) std::abort();

    const QString version = padflash::versionText(image);
    if (version.size() < 4 || version.size() > 6) std::abort();
    return 0;
}
