#pragma once
// A status bar of fixed-width text panels, addressed by index.

#include <QStatusBar>

#include <initializer_list>
#include <vector>

class QLabel;

namespace padflash {

class StatusBar final : public QStatusBar {
    Q_OBJECT
public:
    StatusBar(std::initializer_list<int> panelWidths, QWidget* parent = nullptr);

    int panelCount() const { return static_cast<int>(panels_.size()); }
    // The width the panel was given; the last one is drawn to the bar's end.
    int panelWidth(int index) const;
    QString panelText(int index) const;
    // An index without a panel is ignored.
    void setPanelText(int index, const QString& text);

signals:
    // Every text set, also one equal to the text shown.
    void panelTextSet(int index, const QString& text);

private:
    std::vector<QLabel*> panels_; // owned by Qt's parent chain
    std::vector<int> widths_;
};

} // namespace padflash
