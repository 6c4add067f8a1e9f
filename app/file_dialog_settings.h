#pragma once
// The settings of a file dialog that the window shows through its prompts:
// the filter and the last chosen file, which the next showing starts from.

#include <QObject>
#include <QString>

namespace padflash {

class FileDialogSettings final : public QObject {
    Q_OBJECT
public:
    FileDialogSettings(const QString& filter, QObject* parent) : QObject(parent), filter_(filter) {}

    // Qt's filter syntax: "bin file (*.bin);;All file (*)".
    QString filter() const { return filter_; }
    QString fileName() const { return fileName_; }
    void setFileName(const QString& name) { fileName_ = name; }

private:
    QString filter_;
    QString fileName_;
};

} // namespace padflash
