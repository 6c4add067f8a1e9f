#pragma once
// The access code that opens the engineering panel.

#include <QString>

namespace padflash {

// The code as the program's settings give it: key "EngineeringPanel/AccessCode"
// of the settings file "padflash/padflash.ini" (Linux: ~/.config/padflash/,
// then /etc/xdg/padflash/; Windows: %APPDATA%\padflash\, then
// %ProgramData%\padflash\). Without that key it is "wopsel". Read at each
// use, so a changed file counts without a restart.
QString AccessCode();

} // namespace padflash
