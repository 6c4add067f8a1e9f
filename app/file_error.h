#pragma once
// A failed file operation inside a handler. The handler ends there and the
// message is shown in an error box; the window stays usable.

#include <QString>

#include <exception>

namespace padflash {

class FileError final : public std::exception {
public:
    explicit FileError(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}

    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }

    static FileError cannotOpen(const QString& path) {
        return FileError(QStringLiteral("Cannot open file %1").arg(path));
    }
    static FileError cannotCreate(const QString& path) {
        return FileError(QStringLiteral("Cannot create file %1").arg(path));
    }
    static FileError readError() { return FileError(QStringLiteral("Stream read error")); }
    static FileError writeError() { return FileError(QStringLiteral("Stream write error")); }

private:
    QString message_;
    QByteArray utf8_;
};

} // namespace padflash
