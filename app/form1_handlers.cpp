// The window's handlers: each passes its event on to the window's behaviour.

#include "form1.h"

namespace padflash {

// The handlers below drop their sender and pass the event on to logic_, so the window keeps no
// behaviour of its own and a new handler can follow the same one-line pattern.
void TForm1::Button1Click(QObject*) { logic_->Button1Click(); }

// The logic's answer goes back unchanged to whatever enumerates the devices through this handler.
bool TForm1::HidCtlEnumerate(core::HidDevice* HidDev, int Idx) { return logic_->HidCtlEnumerate(HidDev, Idx); }
void TForm1::HidCtlArrival(core::HidDevice* HidDev) { logic_->HidCtlArrival(HidDev); }
void TForm1::HidCtlDeviceUnplug(core::HidDevice* HidDev) { logic_->HidCtlDeviceUnplug(HidDev); }
// The QObject sender is not passed on, because the logic's handler takes no argument.
void TForm1::HidCtlDeviceChange(QObject*) { logic_->HidCtlDeviceChange(); }

void TForm1::BeginISPClick(QObject*) { logic_->BeginISPClick(); }
bool TForm1::Enter_ISP() { return logic_->Enter_ISP(); }
void TForm1::Timer1Timer(QObject*) { logic_->Timer1Timer(); }
void TForm1::Timer2Timer(QObject*) { logic_->Timer2Timer(); }
// Timer3 is never enabled.
void TForm1::Timer3Timer(QObject*) {}

void TForm1::InstallClick(QObject*) { logic_->InstallClick(); }
void TForm1::InstallDriverClick(QObject*) { logic_->InstallDriverClick(); }
void TForm1::Button2Click(QObject*) { logic_->Button2Click(); }
void TForm1::checkDrverClick(QObject*) { logic_->checkDrverClick(); }

// Only the character's code reaches the logic, and Key itself is left as typed.
void TForm1::Edit1KeyPress(QObject*, QChar& Key) { logic_->Edit1KeyPress(Key.unicode()); }
// Edit2's filter is a static function of WindowLogic and needs no logic_ instance; the character
// it returns replaces Key, so that character is what the box receives.
void TForm1::Edit2KeyPress(QObject*, QChar& Key) { Key = QChar(core::WindowLogic::Edit2KeyPress(Key.unicode())); }
void TForm1::EnterISPClick(QObject*) { logic_->EnterISPClick(); }
void TForm1::MassEraseClick(QObject*) { logic_->MassEraseClick(); }
void TForm1::DownLoadClick(QObject*) { logic_->DownLoadClick(); }
void TForm1::ExitISPClick(QObject*) { logic_->ExitISPClick(); }
void TForm1::ExitISP2Click(QObject*) { logic_->ExitISP2Click(); }
void TForm1::btSaveVIDClick(QObject*) { logic_->btSaveVIDClick(); }
void TForm1::CheckBox2Click(QObject*) { logic_->CheckBox2Click(); }
void TForm1::rgDevTypeClick(QObject*) { logic_->rgDevTypeClick(); }

} // namespace padflash
