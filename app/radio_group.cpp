/*
 * Builds one radio button per item in a vertical layout. Each button is registered in a
 * QButtonGroup with its item index as id, so the checked id is the selected index.
 */
#include "radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace padflash {

RadioGroup::RadioGroup(const QString& title, const QStringList& items, QWidget* parent)
    : QGroupBox(title, parent), items_(items), buttons_(new QButtonGroup(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 2, 8, 2);
    layout->setSpacing(0);
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        buttons_->addButton(button, i);
        layout->addWidget(button);
    }
    // Only user clicks emit clicked(), because setItemIndex checks a button in code and idClicked
    // does not report that.
    connect(buttons_, &QButtonGroup::idClicked, this, [this] { emit clicked(); });
}

int RadioGroup::itemIndex() const { return buttons_->checkedId(); }

void RadioGroup::setItemIndex(int index) {
    // An index with no button is ignored.
    if (QAbstractButton* button = buttons_->button(index)) button->setChecked(true);
}

} // namespace padflash
