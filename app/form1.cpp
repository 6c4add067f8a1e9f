/*
 * Builds the flasher's main window and hands its behaviour to core::WindowLogic. The constructor
 * takes prompts, registry and HID access from the FormEnvironment or makes the system ones,
 * creates the controls, wraps the window in a QtWindowView and gives view, timers, device
 * controller and callbacks to the logic; only then are control events bound and FormCreate run.
 * Create and close pass straight to the logic, and the destructor takes apart what the logic and
 * controller lean on in a fixed order.
 */
#include "form1.h"

#include "edit_box.h"
#include "file_error.h"
#include "hid_device_controller.h"
#include "label.h"
#include "library_file.h"
#include "qt_library_messages.h"
#include "library_messages.h"
#include "access_code.h"
#include "form1_view.h"
#include "status_bar.h"

#include "padflash/temp_image.h"
#include "padflash/registry.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace padflash {

// Set by the first window built while it is null, and cleared only by that window's destructor.
TForm1* Form1 = nullptr;

namespace {

// Appends '/' only when it is missing: "/opt/padflash" becomes "/opt/padflash/", while
// "/opt/padflash/" stays as it is.
QString withTrailingSeparator(QString dir) {
    if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
    return dir;
}

QFont windowFont() {
    // The window's design font, with look-alikes where it is not installed
    // and a CJK face for the Chinese captions.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(11);
    return font;
}

} // namespace

// CustomizeWindowHint turns off the default title-bar buttons, so only the listed title, system
// menu and close button remain, with no minimize or maximize.
TForm1::TForm1(const FormEnvironment& environment, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      environment_(environment) {
    // A replacement is made only for what the environment leaves null; ownPrompts_ and
    // ownRegistry_ keep it alive for the window's life, and prompts_ and registry_ point at
    // whichever one is used.
    if (!environment_.prompts) ownPrompts_ = std::make_unique<QtUiPrompts>(this);
    prompts_ = environment_.prompts ? environment_.prompts : ownPrompts_.get();
    if (!environment_.registry) ownRegistry_ = platform::createSystemRegistry();
    registry_ = environment_.registry ? environment_.registry : ownRegistry_.get();
    if (!Form1) Form1 = this;

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Orvik 71K4600S ISP V04"));
    setWindowIcon(QIcon(QString::fromLatin1(WindowIconPath)));
    setFont(windowFont());
    // Matches the control layout: the status bar at y 310 with height 19 ends at the bottom edge,
    // 329.
    setFixedSize(597, 329);
    {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QGuiApplication::palette().color(QPalette::Button));
        setPalette(palette);
        setAutoFillBackground(true);
    }
    // Centres on the primary screen's free area; an area of 1920×1040 at 0,0 puts the top-left at
    // (960−298, 520−164) = (662, 356). With no screen the window keeps its position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }

    // Must come before the behaviour: createControls sets HidCtl and hid_, which the behaviour
    // below takes.
    createControls();
    view_ = std::make_unique<QtWindowView>(*this);
    core::WindowEnvironment behaviour;
    behaviour.view = view_.get();
    behaviour.timers = view_.get();
    behaviour.devices = &HidCtl->devices();
    behaviour.hid = hid_;
    behaviour.registry = registry_;
    // Called at each use rather than copied once, so the logic always sees the current settings
    // value.
    behaviour.accessCode = [] { return AccessCode().toStdString(); };
    behaviour.startDetached = [this](const std::string& program, const std::string& workingDirectory) {
        const QString qProgram = QString::fromStdString(program);
        const QString qDirectory = QString::fromStdString(workingDirectory);
        if (environment_.startDetached) return environment_.startDetached(qProgram, qDirectory);
        // QProcess starts the program with no arguments.
        return QProcess::startDetached(qProgram, {}, qDirectory);
    };
    logic_ = std::make_unique<core::WindowLogic>(std::move(behaviour));
    useQtWindowThreadForLibraryMessages();
    // Only after the logic exists, because bound callbacks such as AppVendor reach it through
    // state().
    bindEvents();
    // Runs last, with the controls, the logic and the events all in place.
    FormCreate(this);
}

TForm1::~TForm1() {
    // No more library messages are routed to this window once it goes.
    core::setLibraryMessageTarget(nullptr);
    // The controller's devices close their handles through the HID access,
    // which this window may own: it goes first.
    delete HidCtl;
    // Deleted here because ~QWidget deletes child objects only after the members, ownHid_ among
    // them, are destroyed.
    HidCtl = nullptr;
    // Cleared only when this window is the one registered.
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormCreate(QObject*) {
    // The directory, ending in '/', reaches the logic in the system's file-name encoding
    // (QFile::encodeName).
    const QString exeDir = withTrailingSeparator(
        environment_.exeDir.isEmpty() ? QCoreApplication::applicationDirPath() : environment_.exeDir);
    QtLibraryFiles library(environment_.resourceType, environment_.resourceName);
    logic_->FormCreate(QFile::encodeName(exeDir).toStdString(), library);
}

// Action is not used; the logic decides what closing does.
void TForm1::FormClose(QObject*, CloseAction&) { logic_->FormClose(); }

// Does nothing, so a key reaching the window itself is consumed without effect.
void TForm1::FormKeyPress(QObject*, QChar&) {}

// Panel is passed to the status bar unchanged.
void TForm1::SetHintStr(const QString& Text, int Panel) { StatusBar1->setPanelText(Panel, Text); }

void TForm1::closeEvent(QCloseEvent* event) {
    // The behaviour asks about a pad being written, stops it and runs FormClose.
    if (!logic_->closeRequested()) {
        // Ignoring the event keeps the window open.
        event->ignore();
        return;
    }
    event->accept();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // Only keys that reach the window itself, not those of its controls.
    const QString text = event->text();
    QWidget* focus = focusWidget();
    // A key with no text, such as an arrow, passes to QWidget's handling and on to a parent, as
    // does a key that a focused child left unhandled; any other key is accepted here.
    if (text.isEmpty() || (focus && focus != this)) {
        QWidget::keyPressEvent(event);
        return;
    }
    QChar key = text.front();
    FormKeyPress(this, key);
    event->accept();
}

} // namespace padflash
