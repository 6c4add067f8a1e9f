// Whether the window program finds a display before its toolkit starts:
// which window systems it would try, and which of them need a display
// server that the environment names.

#include "display_check.h"

#include <QtTest>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace padflash;

// Each row feeds missingDisplay fake argv, environment and file checks, so no real variable or
// socket is touched.
class DisplayCheckTest : public QObject {
    Q_OBJECT
private slots:
    void decidesFromPlatformAndEnvironment_data();
    void decidesFromPlatformAndEnvironment();
    void lineSaysNoDisplayWasFound();
};

using Environment = std::map<std::string, std::string>;
Q_DECLARE_METATYPE(Environment)
Q_DECLARE_METATYPE(std::vector<std::string>)

void DisplayCheckTest::decidesFromPlatformAndEnvironment_data() {
    // Rows give the variables set, the command line, whether the platform tries desktop window
    // systems by default, whether the Wayland socket exists, and the expected reason.
    QTest::addColumn<Environment>("env");
    QTest::addColumn<std::vector<std::string>>("args");
    QTest::addColumn<bool>("desktopDefault");
    QTest::addColumn<bool>("waylandSocket"); // $XDG_RUNTIME_DIR/wayland-0 exists
    QTest::addColumn<QString>("expected");   // empty: a display may be there

    // With no window system named, both variables are missing and both are named in one reason.
    const QString both = QStringLiteral("DISPLAY and WAYLAND_DISPLAY are not set");
    QTest::newRow("nothing set") << Environment{} << std::vector<std::string>{} << true << false << both;
    // An empty QT_QPA_PLATFORM also counts as no choice, so the default systems are checked.
    QTest::newRow("empty values count as unset")
        << Environment{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}} << std::vector<std::string>{}
        << true << false << both;
    QTest::newRow("X display") << Environment{{"DISPLAY", ":0"}} << std::vector<std::string>{} << true << false
                               << QString();
    QTest::newRow("Wayland display") << Environment{{"WAYLAND_DISPLAY", "wayland-1"}} << std::vector<std::string>{}
                                     << true << false << QString();
    // With no display variable set, the socket under XDG_RUNTIME_DIR is enough. The fake exists
    // check answers true only for "/run/user/1000/wayland-0".
    QTest::newRow("Wayland's default socket") << Environment{{"XDG_RUNTIME_DIR", "/run/user/1000"}}
                                              << std::vector<std::string>{} << true << true << QString();
    QTest::newRow("offscreen needs none")
        << Environment{{"QT_QPA_PLATFORM", "offscreen"}} << std::vector<std::string>{} << true << false << QString();
    // Only the name before ":" counts, so "offscreen:fontconfig" is offscreen.
    QTest::newRow("offscreen with options") << Environment{{"QT_QPA_PLATFORM", "offscreen:fontconfig"}}
                                            << std::vector<std::string>{} << true << false << QString();
    // A named xcb needs DISPLAY, and a Wayland display does not stand in for it.
    QTest::newRow("xcb named, only Wayland there")
        << Environment{{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}} << std::vector<std::string>{}
        << true << false << QStringLiteral("DISPLAY is not set");
    QTest::newRow("wayland named, only X there")
        << Environment{{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}} << std::vector<std::string>{} << true << false
        << QStringLiteral("WAYLAND_DISPLAY is not set");
    // In a ";" list, one usable system is enough: wayland fails, but xcb finds DISPLAY.
    QTest::newRow("a list falls back to X") << Environment{{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}
                                            << std::vector<std::string>{} << true << false << QString();
    // A display-less system in the list makes any display unneeded.
    QTest::newRow("a list with a display-less system") << Environment{{"QT_QPA_PLATFORM", "xcb;offscreen"}}
                                                       << std::vector<std::string>{} << true << false << QString();
    // The command line choice overrides QT_QPA_PLATFORM, here in the needs-nothing direction.
    QTest::newRow("-platform wins over the environment")
        << Environment{{"QT_QPA_PLATFORM", "xcb"}} << std::vector<std::string>{"padflash", "-platform", "offscreen"}
        << true << false << QString();
    // The double-dash form overrides too, here toward a system that needs DISPLAY.
    QTest::newRow("--platform too") << Environment{{"QT_QPA_PLATFORM", "offscreen"}}
                                    << std::vector<std::string>{"padflash", "--platform", "xcb"} << true << false
                                    << QStringLiteral("DISPLAY is not set");
    // A trailing -platform with no name is ignored, so the environment's offscreen decides.
    QTest::newRow("-platform without a name is no choice")
        << Environment{{"QT_QPA_PLATFORM", "offscreen"}} << std::vector<std::string>{"padflash", "-platform"} << true
        << false << QString();
    // If desktopDefault is false and nothing is named, no display is required.
    QTest::newRow("a system with its own window system")
        << Environment{} << std::vector<std::string>{} << false << false << QString();
}

void DisplayCheckTest::decidesFromPlatformAndEnvironment() {
    QFETCH(Environment, env);
    QFETCH(std::vector<std::string>, args);
    QFETCH(bool, desktopDefault);
    QFETCH(bool, waylandSocket);
    QFETCH(QString, expected);

    // The pointers point into the row's own copy of args, which outlives the call. data() gives
    // the non-const char* an argv needs.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    DisplaySurroundings surroundings{
        argv,
        [&env](const char* name) -> const char* {
            // A missing name yields null, as getenv does. An empty value is returned as "", which
            // the rows above treat as unset.
            const auto found = env.find(name);
            return found == env.end() ? nullptr : found->second.c_str();
        },
        [waylandSocket](const std::string& path) { return waylandSocket && path == "/run/user/1000/wayland-0"; },
        desktopDefault};
    const std::optional<std::string> reason = missingDisplay(surroundings);
    // An empty expected text means no reason. The next check makes sure an empty reason is not
    // mistaken for none.
    QCOMPARE(QString::fromStdString(reason.value_or(std::string())), expected);
    QCOMPARE(reason.has_value(), !expected.isEmpty());
}

void DisplayCheckTest::lineSaysNoDisplayWasFound() {
    // The line must begin with the program's prefix and the reason in parentheses, and it must
    // hold no newline, so it reads as a single line.
    const std::string line = noDisplayLine("DISPLAY is not set");
    QVERIFY(QString::fromStdString(line).startsWith(QStringLiteral("padflash: no display found (DISPLAY is not set)")));
    QVERIFY(line.find('\n') == std::string::npos);
}

QTEST_MAIN(DisplayCheckTest)
#include "tst_display_check.moc"
