// Loading a firmware file: checksum and version shown, descrambled, and
// handed to the library through the temporary image file.

#include "edit_box.h"
#include "file_dialog_settings.h"
#include "file_error.h"
#include "firmware_image.h"
#include "form1.h"
#include "label.h"
#include "state.h"

#include "padflash/temp_image.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace padflash {
namespace {

// Reads the whole firmware file. Throws FileError.
QByteArray readFirmwareFile(const QString& path) {
    // Only regular files: a FIFO or device could block or never end.
    if (!QFileInfo(path).isFile()) throw FileError::cannotOpen(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileError::cannotOpen(path);
    const qint64 size = file.size();
    // One byte more than allowed tells a file that grew since it was measured.
    const QByteArray bytes = file.read(std::min<qint64>(size, ImageSize + 1));
    if (bytes.size() != std::min<qint64>(size, ImageSize + 1)) throw FileError::readError();
    return bytes;
}

QString tooLargeText(const QString& path) {
    return QStringLiteral("File too large: %1 is longer than %2 bytes").arg(path).arg(ImageSize);
}

} // namespace

void TForm1::Button1Click(QObject*) {
    const QString path = prompts_->getOpenFileName(OpenDialog1->filter(), OpenDialog1->fileName());
    if (path.isEmpty()) return;
    OpenDialog1->setFileName(path);

    // ImageBuffer holds one flash image; a longer file is refused before anything changes.
    const QFileInfo info(path);
    if (info.isFile() && info.size() > static_cast<qint64>(ImageSize)) {
        prompts_->showMessage(tooLargeText(path), MessageKind::Error);
        return;
    }

    Edit1->setPasswordChar(QChar());
    Edit1->setText(path);

    try {
        const QByteArray file = readFirmwareFile(Edit1->text());
        if (file.size() > static_cast<qsizetype>(ImageSize)) {
            prompts_->showMessage(tooLargeText(path), MessageKind::Error);
            return;
        }
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.constData()),
                                     static_cast<std::size_t>(file.size()));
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
