// The engineering panel, its access code and the vendor ID setting.

#include "access_code.h"
#include "edit_box.h"
#include "file_dialog_settings.h"
#include "file_error.h"
#include "form1.h"
#include "label.h"
#include "radio_group.h"
#include "state.h"
#include "vid_setting.h"
#include "flash_dump.h"
#include "hid_controller.h"
#include "isp_exports.h"
#include "padflash/whole_file.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

namespace padflash {
namespace {

constexpr qsizetype MaxEdit1Length = 10;

// Reads the whole setting file. Throws FileError.
std::vector<std::uint8_t> readVidSetting(const QString& path) {
    // Only a regular file: a FIFO or device could block or never end.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        throw FileError::cannotOpen(QString::fromLatin1(VidSettingFileName));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileError::readError();
    return {bytes.begin(), bytes.end()};
}

// Replaces the setting file as a whole: until the new one is complete the
// old one stays, so a failed write loses nothing. Throws FileError.
void replaceVidSetting(const QString& path, const std::vector<std::uint8_t>& contents) {
    std::string why;
    if (!platform::writeWholeFile(path.toStdString(), contents, why))
        throw FileError::cannotCreate(QString::fromLatin1(VidSettingFileName));
}

} // namespace

void TForm1::Edit1KeyPress(QObject*, QChar& Key) {
    // A file load shows the path in clear; any key masks the box again.
    if (Edit1->passwordChar() != u'*') Edit1->setPasswordChar(u'*');
    // Before the key takes effect, so the box can reach 11 characters and the
    // next key starts it afresh.
    if (Edit1->text().size() > MaxEdit1Length) Edit1->clear();
    if (Key != u'\r') return;

    const bool accepted = Edit1->text() == AccessCode();
    for (QPushButton* button : {EnterISP, MassErase, DownLoad, ExitISP, ExitISP2}) button->setVisible(accepted);
    // A firmware file has to be loaded again before the panel can write one.
    if (accepted) deleteTempImageFile();
}

void TForm1::Edit2KeyPress(QObject*, QChar& Key) {
    const char16_t c = Key.unicode();
    const bool hexDigit = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (!hexDigit && c != u'\b') Key = QChar();
}

void TForm1::EnterISPClick(QObject*) {
    // Nothing while a run, a wait or any library call is under way.
    if (runBusy()) return;
    takeIspExit();
    const std::optional<core::RunLock> lock = takeRunLock();
    if (!lock) return;
    SetHintStr(StepTexts[6], 0);
    const bool entered = Enter_ISP();
    if (closing_) return;
    SetHintStr(entered ? StepTexts[7] : StepTexts[8], 0);
}

void TForm1::singleStep(const char* exportName, const QString& succeeded, const QString& failed,
                        bool silentWithoutLibrary) {
    if (runBusy()) return;
    if (!ispLibraryLoaded()) {
        if (!silentWithoutLibrary) SetHintStr(failed, 1);
        return;
    }
    // The held ISP-mode device restarts after its exit: as with a device that
    // is gone, the step fails, and nothing reaches the loader.
    takeIspExit();
    if (leavingIsp_) {
        SetHintStr(failed, 1);
        return;
    }
    const std::optional<core::RunLock> lock = takeRunLock();
    if (!lock) return;
    SetHintStr(libraryGate().call(exportName) == 0 ? succeeded : failed, 1);
    takeIspExit();
}

void TForm1::MassEraseClick(QObject*) {
    singleStep(isp_export::USBMassErase165, QStringLiteral("Mass Erasse OK"), QStringLiteral("Mass Erasse Error"),
               true);
}

void TForm1::DownLoadClick(QObject*) {
    singleStep(isp_export::USBDownload165, QStringLiteral("Download OK"), QStringLiteral("Download Error"), false);
}

void TForm1::ExitISP2Click(QObject*) {
    singleStep(isp_export::USBExitIsp, QStringLiteral("ExitIsp OK"), QStringLiteral("Exit Isp Error"), false);
}

void TForm1::ExitISPClick(QObject*) {
    if (runBusy()) return;
    const QString path = prompts_->getSaveFileName(SaveDialog1->filter(), SaveDialog1->startPath());
    if (path.isEmpty()) return;
    SaveDialog1->setFileName(path);

    // Created before anything is read; one that cannot be is reported and
    // nothing is read from the device.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        prompts_->showMessage(QString::fromLatin1(core::DumpOpenFailText), MessageKind::Information);
        return;
    }
    takeIspExit();
    // A device restarting after its exit reads as one that is gone.
    if (!IspDevice || IspDevice == leavingIsp_) {
        prompts_->showMessage(QString::fromLatin1(core::DumpReadFailText), MessageKind::Information);
        return;
    }
    const std::optional<core::RunLock> lock = takeRunLock();
    if (!lock) return;
    for (int page = 0; page < core::DumpPageCount; ++page) {
        const core::DumpStep step =
            core::readDumpPage(*IspDevice, static_cast<std::uint8_t>(page), DumpRequest, DumpReply);
        SetHintStr(QString::number(step.featureLength), 1);
        const auto* pageData = reinterpret_cast<const char*>(loader::replyPage(DumpReply).data());
        if (!step.ok || file.write(pageData, core::DumpPageSize) != core::DumpPageSize || !file.flush()) {
            prompts_->showMessage(QString::fromLatin1(core::DumpReadFailText), MessageKind::Information);
            return;
        }
    }
}

void TForm1::btSaveVIDClick(QObject*) {
    QDir::setCurrent(ExeDir); // the result does not matter: the file is named by its full path
    const QString path = QDir(ExeDir).filePath(QString::fromLatin1(VidSettingFileName));
    try {
        std::vector<std::uint8_t> contents = readVidSetting(path);
        const std::int32_t vid = ParseHexText(Edit2->text().toStdString());
        AppVid = static_cast<std::uint32_t>(vid);
        writeVidSetting(contents, vid, DriverOk);
        replaceVidSetting(path, contents);
    } catch (const FileError& error) {
        prompts_->showMessage(error.message(), MessageKind::Error);
        return;
    }
    // Every plugged-in device is checked against the new vendor ID.
    enumerateDevices();
}

void TForm1::CheckBox2Click(QObject*) { rgDevType->setEnabled(!CheckBox2->isChecked()); }

void TForm1::rgDevTypeClick(QObject*) {
    switch (rgDevType->itemIndex()) {
    case 0: DevICType->setText(QStringLiteral("6573F")); break;
    case 1: DevICType->setText(QStringLiteral("6573S")); break;
    default: break; // 71K4600 leaves the caption
    }
}

} // namespace padflash
