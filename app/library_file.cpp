#include "library_file.h"

#include "file_error.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// rcc's initialiser for the embedded library; calling it also keeps the
// resource linked in from a static library.
static void initEmbeddedLibrary() { Q_INIT_RESOURCE(embedded_library); }

namespace padflash {

QString ispLibraryFileName() { return QStringLiteral(PADFLASH_LIBRARY_FILE_NAME); }

void SaveResourceToFile(const QString& resourceType, const QString& resourceName, const QString& path) {
    initEmbeddedLibrary();
    QFile resource(QStringLiteral(":/%1/%2").arg(resourceType, resourceName));
    if (!resource.open(QIODevice::ReadOnly)) throw FileError(QStringLiteral("Resource %1 not found").arg(resourceName));
    const QByteArray bytes = resource.readAll();

    // Written beside and renamed into place, so a failed write never leaves
    // a partial library that later starts would take as present.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw FileError::cannotCreate(path);
    if (file.write(bytes) != bytes.size() || !file.commit()) throw FileError::writeError();
    // Only its owner may change it, whatever the umask: a library others
    // could write is not loaded.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}

namespace {

// A QLibrary object's destructor leaves the library mapped, as intended.
class QtIspModule final : public core::IspModule {
public:
    explicit QtIspModule(const QString& path) : library_(path) {}
    bool load() { return library_.load(); }
    Symbol resolve(const char* name) override { return library_.resolve(name); }
    std::string fileName() const override { return QFile::encodeName(library_.fileName()).toStdString(); }

private:
    QLibrary library_;
};

} // namespace

std::unique_ptr<core::IspModule> loadIspLibrary(const QString& path) {
    auto library = std::make_unique<QtIspModule>(path);
    if (!library->load()) return nullptr;
    return library;
}

namespace {
QString fromNative(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
} // namespace

std::string QtLibraryFiles::fileName() const { return QFile::encodeName(ispLibraryFileName()).toStdString(); }

bool QtLibraryFiles::exists(const std::string& path) const { return QFileInfo::exists(fromNative(path)); }

std::optional<std::string> QtLibraryFiles::writeEmbedded(const std::string& path) {
    try {
        SaveResourceToFile(resourceType_, resourceName_, fromNative(path));
    } catch (const FileError& error) {
        return error.message().toStdString();
    }
    return std::nullopt;
}

std::unique_ptr<core::IspModule> QtLibraryFiles::load(const std::string& path) {
    return loadIspLibrary(fromNative(path));
}

} // namespace padflash
