/*
 * Adapts a TForm1 window to core::WindowView and core::WindowTimers, so the window's behaviour can
 * set and read controls, progress, status hints, message boxes, file dialogs, timers and event
 * processing without touching Qt. Controls are named by core::Control, and widget() returns the
 * QWidget for each one.
 */
#pragma once
// The Qt window as the window's behaviour sees it: its controls, status bar,
// boxes and dialogs, its timers, and Qt's event processing.

#include "window_view.h"

class QWidget;

namespace padflash {

class TForm1;

class QtWindowView final : public core::WindowView, public core::WindowTimers {
public:
    // Only a reference to the form is kept, so the form must outlive this view.
    explicit QtWindowView(TForm1& form) : form_(form) {}

    void setText(core::Control control, const std::string& text) override;
    std::string text(core::Control control) const override;
    void setEnabled(core::Control control, bool enabled) override;
    void setVisible(core::Control control, bool visible) override;
    void setColour(core::Control control, core::Colour colour) override;
    void setMasked(core::Control control, bool masked) override;
    bool masked(core::Control control) const override;
    int itemIndex(core::Control control) const override;
    void setProgress(int value) override;
    int progress() const override;
    void setHint(int panel, const std::string& text) override;
    void showMessage(const std::string& text, core::MessageKind kind) override;
    bool askYesNo(const std::string& question) override;
    std::string openFirmwareFile() override;
    std::string saveDumpFile() override;
    void processPendingEvents() override;
    // Blocks for at most timeoutMs milliseconds while waiting for events.
    void waitForEvents(int timeoutMs) override;

    void start(core::WindowTimer timer) override;
    void stop(core::WindowTimer timer) override;
    bool isActive(core::WindowTimer timer) const override;

private:
    QWidget* widget(core::Control control) const;

    TForm1& form_;
};

} // namespace padflash
