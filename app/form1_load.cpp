// Loading a firmware file: checksum and version shown, descrambled, and
// handed to the library through the temporary image file. Reading, checking
// and descrambling are the shared firmware file code's.

#include "edit_box.h"
#include "file_dialog_settings.h"
#include "file_error.h"
#include "firmware_image.h"
#include "form1.h"
#include "label.h"
#include "state.h"

#include "padflash/temp_image.h"

#include <QCryptographicHash>
#include <QFile>

namespace padflash {
namespace {

std::filesystem::path nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

} // namespace

void TForm1::Button1Click(QObject*) {
    const QString path = prompts_->getOpenFileName(OpenDialog1->filter(), OpenDialog1->startPath());
    if (path.isEmpty()) return;
    OpenDialog1->setFileName(path);

    // Read once, as opened: what was measured is what gets loaded.
    const auto read = readFirmwareFile(nativePath(path));
    const auto* error = std::get_if<FirmwareFileError>(&read);
    // ImageBuffer holds one flash image; a longer file is refused before anything changes.
    if (error && error->kind == FirmwareFileError::Kind::TooLarge) {
        prompts_->showMessage(QString::fromStdString(tooLargeMessage(path.toStdString())), MessageKind::Error);
        return;
    }

    Edit1->setPasswordChar(QChar());
    Edit1->setText(path);
    // Whatever happens below, the image of an earlier load is no longer the
    // one named in the box.
    ImageLoaded = false;
    ImageDigest.clear();
    if (error) {
        // The messages name the path as the window shows it.
        const QString message = error->kind == FirmwareFileError::Kind::CannotOpen
                                    ? FileError::cannotOpen(path).message()
                                    : QString::fromStdString(error->message);
        prompts_->showMessage(message, MessageKind::Error);
        return;
    }
    const auto& file = std::get<std::vector<std::uint8_t>>(read);
    if (file.empty()) {
        // Nothing to write: a zero-filled image would erase the pad's firmware.
        prompts_->showMessage(QStringLiteral("File is empty"), MessageKind::Error);
        return;
    }
    const LoadedFirmware loaded = loadFirmware(file, ImageBuffer);
    Label7->setText(checksumText(loaded.checksum));
    ISPVer->setText(QString::fromStdString(loaded.version));

    TempImagePath = QString::fromStdString(platform::tempImagePath());
    const auto image = std::span(ImageBuffer).first(file.size());
    if (!platform::writeFileNoFollow(TempImagePath.toStdString(), image)) {
        // An empty path: no private folder for it (the reason is the folder's).
        const QString shown = TempImagePath.isEmpty() ? QStringLiteral("~Ace.tmp") : TempImagePath;
        prompts_->showMessage(FileError::cannotCreate(shown).message(), MessageKind::Error);
        return;
    }
    ImageDigest = QCryptographicHash::hash(QByteArrayView(image.data(), static_cast<qsizetype>(image.size())),
                                           QCryptographicHash::Sha256);
    ImageLoaded = true;
}

} // namespace padflash
