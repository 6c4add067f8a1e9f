// The engineering panel, its access code and the vendor ID setting.
// Not built yet; the handlers do nothing.

#include "form1.h"

namespace padflash {

void TForm1::Edit1KeyPress(QObject*, QChar&) {}
void TForm1::Edit2KeyPress(QObject*, QChar&) {}
void TForm1::EnterISPClick(QObject*) {}
void TForm1::MassEraseClick(QObject*) {}
void TForm1::DownLoadClick(QObject*) {}
void TForm1::ExitISPClick(QObject*) {}
void TForm1::ExitISP2Click(QObject*) {}
void TForm1::btSaveVIDClick(QObject*) {}
void TForm1::CheckBox2Click(QObject*) {}
void TForm1::rgDevTypeClick(QObject*) {}

} // namespace padflash
