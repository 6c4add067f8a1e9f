// Loading a firmware file: checksum and version shown, descrambled, and
// handed to the library through the temporary image file.

#include "edit_box.h"
#include "file_dialog_settings.h"
#include "file_error.h"
#include "firmware_image.h"
#include "form1.h"
#include "label.h"
#include "state.h"

#include "padflash/picked_file.h"
#include "padflash/temp_image.h"

#include <QFile>

#include <algorithm>

namespace padflash {
namespace {

QString tooLargeText(const QString& path) {
    return QStringLiteral("File too large: %1 is longer than %2 bytes").arg(path).arg(ImageSize);
}

} // namespace

void TForm1::Button1Click(QObject*) {
    const QString path = prompts_->getOpenFileName(OpenDialog1->filter(), OpenDialog1->fileName());
    if (path.isEmpty()) return;
    OpenDialog1->setFileName(path);

    // Read once, as opened: what was measured is what gets loaded.
    const platform::PickedFile file = platform::readPickedFile(QFile::encodeName(path).toStdString(), ImageSize);
    // ImageBuffer holds one flash image; a longer file is refused before anything changes.
    if (file.status == platform::PickedFile::Status::TooLarge) {
        prompts_->showMessage(tooLargeText(path), MessageKind::Error);
        return;
    }

    Edit1->setPasswordChar(QChar());
    Edit1->setText(path);

    try {
        if (file.status == platform::PickedFile::Status::CannotOpen) throw FileError::cannotOpen(path);
        if (file.status == platform::PickedFile::Status::ReadError) throw FileError::readError();
        const std::span<const std::uint8_t> bytes = file.bytes;
        std::ranges::copy(bytes, ImageBuffer.begin());

        Label7->setText(checksumText(imageChecksum(bytes)));
        descrambleImage(ImageBuffer);
        ISPVer->setText(versionText(ImageBuffer));

        TempImagePath = QString::fromStdString(platform::tempImagePath());
        if (!platform::writeFileNoFollow(TempImagePath.toStdString(), std::span(ImageBuffer).first(bytes.size())))
            throw FileError::cannotCreate(TempImagePath);
    } catch (const FileError& error) {
        prompts_->showMessage(error.message(), MessageKind::Error);
    }
}

} // namespace padflash
