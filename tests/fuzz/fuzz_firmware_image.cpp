// Fuzz target: the firmware file as "Load File" and the command line take it
// apart (checksum, scramble mark and count, descrambling, version text). A
// file longer than the flash is refused before any of this, so only those
// are fed through.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firmware_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace padflash;
    if (size > FirmwareSize) return 0;
    const std::span<const std::uint8_t> file(data, size);

    if (checksumHex(imageChecksum(file)).size() != 4) std::abort();

    std::array<std::uint8_t, FirmwareSize> before{};
    std::ranges::copy(file, before.begin());
    std::array<std::uint8_t, FirmwareSize> image = before;
    const LoadedFirmware loaded = loadFirmware(file, image);
    if (loaded.length != size || loaded.checksum != imageChecksum(file)) std::abort();
    // The mark and the count are always cleared; the last block is never scrambled.
    if (image[ScrambleMarkOffset] || image[ScrambleMarkOffset + 1] || image[ScrambledBlocksOffset]) std::abort();
    for (std::size_t i = 0xFF00; i < FirmwareSize; ++i)
        if ((i < ScrambleMarkOffset || i > ScrambledBlocksOffset) && image[i] != before[i]) std::abort();

    // The version text reads back as the bytes it was made of.
    std::uint8_t major = 0, minor = 0;
    if (!parseVersion(loaded.version, major, minor) || major != image[VersionMajorOffset] ||
        minor != image[VersionMinorOffset])
        std::abort();

    // Scrambling the plain image again gives the file back, mark and count aside.
    if (loaded.scrambled && loaded.scrambledBlocks > 0) {
        std::array<std::uint8_t, FirmwareSize> again = image;
        if (!scrambleImage(again, loaded.scrambledBlocks)) std::abort();
        if (!std::equal(again.begin(), again.begin() + loaded.scrambledBlocks * 256, before.begin())) std::abort();
    }
    return 0;
}
