#include "access_code.h"

#include <QSettings>

namespace padflash {

QString AccessCode() {
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("padflash"),
                             QStringLiteral("padflash"));
    const QVariant code = settings.value(QStringLiteral("EngineeringPanel/AccessCode"), QStringLiteral("wopsel"));
    // An unquoted comma makes the INI reader return a list; the code is the whole text.
    if (code.typeId() == QMetaType::QStringList) return code.toStringList().join(QLatin1Char(','));
    return code.toString();
}

} // namespace padflash
