// Loading a firmware file: checksum and version shown, descrambled, and
// handed to the library through the temporary image file. Reading, checking
// and descrambling are the shared firmware file code's.

#include "window_logic.h"

#include "firmware_file.h"
#include "sha256.h"

#include "padflash/temp_image.h"

#include <filesystem>
#include <span>
#include <system_error>

namespace padflash::core {

void WindowLogic::Button1Click() {
    const std::string path = view_.openFirmwareFile();
    if (path.empty()) return;

    // Read once, as opened: what was measured is what gets loaded.
    const auto read = readFirmwareFile(std::filesystem::path(std::u8string(path.begin(), path.end())));
    const auto* error = std::get_if<FirmwareFileError>(&read);
    // ImageBuffer holds one flash image; a longer file is refused before anything changes.
    if (error && error->kind == FirmwareFileError::Kind::TooLarge) {
        view_.showMessage(tooLargeMessage(path), MessageKind::Error);
        return;
    }

    view_.setMasked(Control::Edit1, false);
    view_.setText(Control::Edit1, path);
    // Whatever happens below, the image of an earlier load is no longer the
    // one named in the box.
    state.ImageLoaded = false;
    state.ImageDigest.clear();
    if (error) {
        // The messages name the path as the window shows it.
        view_.showMessage(error->kind == FirmwareFileError::Kind::CannotOpen ? "Cannot open file " + path
                                                                             : error->message,
                          MessageKind::Error);
        return;
    }
    const auto& file = std::get<std::vector<std::uint8_t>>(read);
    if (file.empty()) {
        // Nothing to write: a zero-filled image would erase the pad's firmware.
        view_.showMessage("File is empty", MessageKind::Error);
        return;
    }
    const LoadedFirmware loaded = loadFirmware(file, state.ImageBuffer);
    view_.setText(Control::Label7, checksumHex(loaded.checksum));
    view_.setText(Control::ISPVer, loaded.version);

    state.TempImagePath = platform::tempImagePath();
    const auto image = std::span(state.ImageBuffer).first(file.size());
    if (!platform::writeFileNoFollow(state.TempImagePath, image)) {
        // An empty path: no private folder for it (the reason is the folder's).
        view_.showMessage("Cannot create file " + (state.TempImagePath.empty() ? std::string("~Ace.tmp")
                                                                               : state.TempImagePath),
                          MessageKind::Error);
        return;
    }
    state.ImageDigest = sha256Hex(image);
    state.ImageLoaded = true;
}

void WindowLogic::deleteTempImageFile() {
    state.ImageLoaded = false;
    // Built anew, so a file that another process wrote goes too.
    const std::string imagePath = platform::tempImagePath();
    if (imagePath.empty()) return;
    std::error_code ec;
    const std::filesystem::path image(std::u8string(imagePath.begin(), imagePath.end()));
    if (std::filesystem::exists(std::filesystem::symlink_status(image, ec)))
        std::filesystem::remove(image, ec); // a failure is ignored
}

} // namespace padflash::core
