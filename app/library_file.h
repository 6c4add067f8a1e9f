#pragma once
// The ISP library travels inside the program as a resource and is written
// next to the executable on first start, then loaded from there.

#include "isp_library.h"
#include "window_logic.h"

#include <QLibrary>
#include <QString>

#include <memory>

namespace padflash {

// The library's file name on this platform: "71K4600S.so" or "71K4600S.dll".
QString ispLibraryFileName();

// Writes the program's resource of this type and name to `path`, replacing
// any file there. Nothing is left at `path` when writing fails.
// Throws FileError for a missing resource or a file that cannot be written.
void SaveResourceToFile(const QString& resourceType, const QString& resourceName, const QString& path);

// The loaded library, or null when it cannot be loaded.
std::unique_ptr<core::IspModule> loadIspLibrary(const QString& path);

// The library file as the window's behaviour asks for it: the resource of
// this type and name, written and loaded by the functions above.
class QtLibraryFiles final : public core::LibraryFiles {
public:
    QtLibraryFiles(QString resourceType, QString resourceName)
        : resourceType_(std::move(resourceType)), resourceName_(std::move(resourceName)) {}
    std::string fileName() const override;
    bool exists(const std::string& path) const override;
    std::optional<std::string> writeEmbedded(const std::string& path) override;
    std::unique_ptr<core::IspModule> load(const std::string& path) override;

private:
    QString resourceType_;
    QString resourceName_;
};

} // namespace padflash
