// Device detection: recognising the pad in application and ISP mode.
// Not built yet; the handlers do nothing.

#include "form1.h"

namespace padflash {

bool TForm1::HidCtlEnumerate(QObject*, int) { return true; }
void TForm1::HidCtlArrival(QObject*) {}
void TForm1::HidCtlDeviceUnplug(QObject*) {}
void TForm1::HidCtlDeviceChange(QObject*) {}

} // namespace padflash
