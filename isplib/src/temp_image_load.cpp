// Reading the temporary image file that the flasher leaves for download and verify.

#include "isp_module.h"

#include <algorithm>

#include "padflash/temp_image.h"

namespace padflash::isp {

bool IspModule::LoadTempImage(std::span<std::uint8_t, FlashSize> image) {
    // A short file leaves the rest zero; anything past 64 KiB is never read.
    std::fill(image.begin(), image.end(), std::uint8_t{0});
    return platform::readFileNoFollow(platform::tempImagePath(), image).has_value();
}

} // namespace padflash::isp
