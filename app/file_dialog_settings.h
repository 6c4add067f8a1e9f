#pragma once
// The settings of a file dialog that the window shows through its prompts:
// the filter and the last chosen file, which the next showing starts from.

#include <QDir>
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
    // Where the dialog opens: at the last chosen file (in its folder), else
    // in the user's home; never in the program's folder, the current one.
    QString startPath() const { return fileName_.isEmpty() ? QDir::homePath() : fileName_; }
    void setFileName(const QString& name) { fileName_ = name; }

private:
    QString filter_;
    QString fileName_;
};

} // namespace padflash
