// The flash run: entering ISP mode, the worker, progress and result.
// Not built yet; the handlers do nothing.

#include "form1.h"

namespace padflash {

void TForm1::BeginISPClick(QObject*) {}
void TForm1::Enter_ISP() {}
void TForm1::Timer1Timer(QObject*) {}
void TForm1::Timer2Timer(QObject*) {}
void TForm1::Timer3Timer(QObject*) {}

} // namespace padflash
