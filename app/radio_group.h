#pragma once
// A titled frame of radio buttons, one per item, with the selected item's
// index. Emits clicked() when the user selects an item.

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;

namespace padflash {

class RadioGroup final : public QGroupBox {
    Q_OBJECT
public:
    RadioGroup(const QString& title, const QStringList& items, QWidget* parent = nullptr);

    QStringList items() const { return items_; }
    // -1 when nothing is selected.
    int itemIndex() const;
    void setItemIndex(int index);

signals:
    void clicked();

private:
    QStringList items_;
    QButtonGroup* buttons_; // owned by this widget
};

} // namespace padflash
