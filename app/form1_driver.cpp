// The driver check and installation.
// Not built yet; the handlers do nothing.

#include "form1.h"

namespace padflash {

void TForm1::InstallClick(QObject*) {}
void TForm1::InstallDriverClick(QObject*) {}
void TForm1::Button2Click(QObject*) {}
void TForm1::checkDrverClick(QObject*) {}

} // namespace padflash
