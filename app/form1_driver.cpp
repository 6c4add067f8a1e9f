// The driver check and the start of the driver installer.

#include "driver_check.h"
#include "form1.h"
#include "radio_group.h"
#include "state.h"

#include "padflash/host_system.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

namespace padflash {
namespace {

QStringList toQStringList(const std::vector<std::string>& names) {
    QStringList lines;
    for (const std::string& name : names) lines << QString::fromStdString(name);
    return lines;
}

} // namespace

void TForm1::InstallClick(QObject*) {
    QDir::setCurrent(ExeDir); // the result does not matter
    const QString program = ExeDir +
                            QString::fromLatin1(platform::Is64BitHost() ? "Install_amd_64bit" : "Install_i386_32bit") +
                            QString::fromLatin1(platform::scriptSuffix());
    // The window does not wait for the installer, nor report a failed start.
    if (environment_.startDetached) environment_.startDetached(program, ExeDir);
    else QProcess::startDetached(program, {}, ExeDir);
}

void TForm1::InstallDriverClick(QObject* Sender) {
    if (!AppDeviceConnected) {
        prompts_->showMessage(QStringLiteral("Please connection  device"), MessageKind::Information);
        return;
    }
    EnterISPClick(Sender);
    InstallClick(Sender); // whatever entering ISP mode gave
    InstallDriver->setEnabled(false);
    BeginISP->setEnabled(true);
}

void TForm1::Button2Click(QObject*) {
    DriverOk = false;
    if (const auto names = readSubkeyNames(*registry_, DriverClassKey))
        Memo1->setPlainText(toQStringList(*names).join(QLatin1Char('\n')));
}

void TForm1::checkDrverClick(QObject*) {
    DriverOk = false;
    // When the class key does not open, the names listed before are walked.
    if (const auto names = readSubkeyNames(*registry_, std::string(DriverClassKey) + "\\"))
        Memo1->setPlainText(toQStringList(*names).join(QLatin1Char('\n')));

    if (const auto hardwareId = expectedDriverHardwareId(rgDevType->itemIndex())) {
        std::vector<std::string> names;
        for (const QString& line : Memo1->toPlainText().split(QLatin1Char('\n'))) names.push_back(line.toStdString());
        const DriverWalk walk = walkDriverInstances(*registry_, names, *hardwareId);
        DriverOk = walk.driverOk;
        if (walk.invalidValue) {
            // The check ends here, without a status text.
            prompts_->showMessage(
                QStringLiteral("Invalid data type for '%1'").arg(QString::fromStdString(*walk.invalidValue)),
                MessageKind::Error);
            return;
        }
    }
    SetHintStr(DriverOk ? QStringLiteral("Driver is Ok") : QStringLiteral("Driver is Error"), 1);
}

} // namespace padflash
