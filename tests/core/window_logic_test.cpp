// The window's behaviour without a window: a view that records what it was
// told to show, the stand-in ISP library, the fake HID device set and a
// virtual clock that ticks Timer1 and Timer2.

#include <gtest/gtest.h>

#include "driver_check.h"
#include "fake_hid.h"
#include "isp_library.h"
#include "vid_setting.h"
#include "window_logic.h"

#include "padflash/memory_registry.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace padflash::core {
namespace {

namespace fs = std::filesystem;

// The stand-in library built for the window's tests, loaded as the window loads its library.
class StandIn final : public IspModule {
public:
    // RTLD_NOW resolves every symbol at load, so a library missing one fails here, and the
    // constructor throws with dlerror's text. Opening a file that is already loaded gives the same
    // instance, so FakeReset runs first to clear the scripts, holds and counts an earlier test
    // left behind.
    StandIn() : handle_(dlopen(FAKE_ISP_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(dlerror());
        fn<void (*)()>("FakeReset")();
        // The library's failure lines reach the gate, as the window has them.
        fn<void (*)(void (*)(const char*))>("SetFailureHandler")(
            [](const char* line) { libraryGate().noteFailure(line ? line : ""); });
    }
    // A name the library does not export resolves to null.
    Symbol resolve(const char* name) override { return reinterpret_cast<Symbol>(dlsym(handle_, name)); }
    std::string fileName() const override { return FAKE_ISP_LIBRARY; }

    // Casts whatever dlsym returns to the caller's function type, so the caller must name an
    // existing export and give its exact signature.
    template <typename Fn>
    Fn fn(const char* name) {
        return reinterpret_cast<Fn>(dlsym(handle_, name));
    }

private:
    void* handle_; // never closed: a worker may still be inside
};

// The stand-in's own controls; its own reference, so they outlive the
// window's library object.
struct StandInControls {
    // Hands the named export a list of results through a pointer and a count. The vector lives
    // only for the call.
    void script(const char* name, std::vector<std::int32_t> results) {
        fn<void (*)(const char*, const std::int32_t*, int)>("FakeScript")(name, results.data(),
                                                                         static_cast<int>(results.size()));
    }
    int calls(const char* name) { return fn<int (*)(const char*)>("FakeCalls")(name); }
    void hold(const char* name, bool on) { fn<void (*)(const char*, bool)>("FakeHold")(name, on); }
    // Returns whether the named export reached the given number of calls. Tests assert on it
    // before moving the clock, so a held call is known to be under way.
    bool await(const char* name, int count) { return fn<bool (*)(const char*, int)>("FakeAwaitCalls")(name, count); }
    template <typename Fn>
    Fn fn(const char* name) {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
    // Opened when the fixture is constructed, before SetUp, and never closed. The library
    // therefore stays loaded after setIspLibrary(nullptr) drops the StandIn.
    void* handle = dlopen(FAKE_ISP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
};

// Keeps the kind with the text, so tests can tell a success box from a failure box.
struct Message {
    std::string text;
    MessageKind kind;
};

// Records what the behaviour shows; answers dialogs from a queue; runs a
// test's hook where the behaviour processes events.
class RecordingView final : public WindowView, public WindowTimers {
public:
    void setText(Control c, const std::string& t) override { texts[c] = t; }
    // A control whose text was never set reads as empty.
    std::string text(Control c) const override {
        const auto it = texts.find(c);
        return it == texts.end() ? std::string() : it->second;
    }
    void setEnabled(Control c, bool e) override { enabled[c] = e; }
    void setVisible(Control c, bool v) override { visible[c] = v; }
    void setColour(Control c, Colour colour) override { colours[c] = colour; }
    void setMasked(Control c, bool m) override { maskedBoxes[c] = m; }
    // A box with no recorded state counts as masked.
    bool masked(Control c) const override {
        const auto it = maskedBoxes.find(c);
        return it == maskedBoxes.end() || it->second;
    }
    // A control with no entry reads as item 0. DriverCheckTable sets rgDevType through the items
    // map.
    int itemIndex(Control c) const override {
        const auto it = items.find(c);
        return it == items.end() ? 0 : it->second;
    }
    // The current value is kept for progress(), and every value is kept in the history.
    void setProgress(int v) override {
        progressValue = v;
        progressHistory.push_back(v);
    }
    int progress() const override { return progressValue; }
    void setHint(int panel, const std::string& t) override {
        panels[panel] = t;
        auto& history = hints[panel];
        // A hint equal to the one before it is not recorded again, so a hint repeated on each tick
        // shows up once. The check on the first four hints of a whole run relies on this.
        if (history.empty() || history.back() != t) history.push_back(t);
    }
    void showMessage(const std::string& t, MessageKind k) override { messages.push_back({t, k}); }
    // Records the question and gives the preset answer, which is no unless a test sets yes.
    bool askYesNo(const std::string& q) override {
        questions.push_back(q);
        return yes;
    }
    // Both file dialogs take the next queued answer. An empty queue gives an empty path, which
    // DumpReadsTheWholeFlash uses as a cancelled dialog.
    std::string openFirmwareFile() override { return next(); }
    std::string saveDumpFile() override { return next(); }
    // Counts the pass and runs onEvents, the hook that re-entry tests use to click in the middle
    // of a run.
    void processPendingEvents() override {
        ++eventPasses;
        if (onEvents) onEvents();
    }
    // The duration is ignored. onWait, when set, replaces onEvents, so a test can act only inside
    // the Enter ISP wait.
    void waitForEvents(int) override {
        ++waits;
        if (onWait) onWait();
        else if (onEvents) onEvents();
    }

    // Timers on the virtual clock.
    void start(WindowTimer t) override {
        active[t] = true;
        // Due one interval after the current virtual time, so starting an active timer again
        // pushes its next firing back.
        due[t] = now + (t == WindowTimer::Timer1 ? Timer1IntervalMs : Timer2IntervalMs);
    }
    // Only clears the flag. The stale due time is skipped while the timer is inactive.
    void stop(WindowTimer t) override { active[t] = false; }
    bool isActive(WindowTimer t) const override {
        const auto it = active.find(t);
        // A timer that was never started counts as inactive.
        return it != active.end() && it->second;
    }

    std::string next() {
        // An empty queue gives an empty string instead of failing.
        if (answers.empty()) return {};
        std::string a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<std::string> messageTexts() const {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.text);
        return out;
    }

    std::map<Control, std::string> texts;
    std::map<Control, bool> enabled, visible, maskedBoxes;
    std::map<Control, Colour> colours;
    std::map<Control, int> items;
    int progressValue = 0;
    // Every progress value in order. progressValue holds only the last one.
    std::vector<int> progressHistory;
    std::map<int, std::string> panels;
    // The history of each status panel, kept without consecutive repeats; panels holds only the
    // latest text.
    std::map<int, std::vector<std::string>> hints;
    std::vector<Message> messages;
    std::vector<std::string> questions;
    bool yes = false;
    std::deque<std::string> answers;
    int eventPasses = 0;
    int waits = 0;
    std::function<void()> onEvents;
    std::function<void()> onWait;

    // Virtual milliseconds. Only advance() moves the clock, so timers never fire on their own.
    int now = 0;
    std::map<WindowTimer, bool> active;
    std::map<WindowTimer, int> due;
};

std::string tempFolder() {
    std::string pattern = (fs::temp_directory_path() / "window-logic-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so the returned string is
    // the name of the created folder.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty vector, because the stream iterators start at
    // their end.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // Truncates first, so a shorter image fully replaces a longer file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fakes::FakeHidDevice device(std::string path, std::uint16_t vendor, std::uint16_t product,
                            std::u16string string200 = {}) {
    fakes::FakeHidDevice d;
    d.path = std::move(path);
    d.attributes = {vendor, product, 0x0100};
    if (!string200.empty()) d.strings[200] = std::move(string200);
    // Only product 0x5865 under vendor 0x040B or 0x11CF keeps the loader flag at its default.
    // Every other device, pads included, gets loader false.
    if (!(product == 0x5865 && (vendor == 0x040B || vendor == 0x11CF))) d.loader = false;
    return d;
}

// One window's behaviour in a folder of its own, with the stand-in library.
class WindowLogicTest : public ::testing::Test {
public:
    void SetUp() override {
        // Waits for a worker left by an earlier test to end before the library is replaced under
        // it.
        libraryGate().waitForWorker();
        folder = tempFolder();
        // Both variables point at the fresh folder, which TearDown removes, so tests do not share
        // files.
        setenv("Temp", folder.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        fs::create_directory(fs::path(folder) / "program");
        // The library is in place before the behaviour is built and started.
        setIspLibrary(std::make_unique<StandIn>());

        WindowEnvironment environment;
        environment.view = &view;
        environment.timers = &view;
        environment.devices = &devices;
        environment.hid = &hid;
        environment.registry = &registry;
        // The code that AccessCodeShowsAndHidesThePanel types into Edit1.
        environment.accessCode = [] { return std::string("wopsel"); };
        // Records the launch instead of starting a process, and always reports success.
        environment.startDetached = [this](const std::string& program, const std::string& dir) {
            launches.push_back(program + " in " + dir);
            return true;
        };
        logic = std::make_unique<WindowLogic>(std::move(environment));
        // ExeDir is the program subfolder with a trailing slash. VidSettingFileRoundTrip writes
        // its setting file there.
        logic->state.ExeDir = (fs::path(folder) / "program").string() + "/";
        // Retries run without pausing, so a step that fails every attempt does not slow the test.
        logic->state.RunRetries.pause = std::chrono::milliseconds(0);
        logic->startUp();
        // The hooks are connected after startUp, so the controller's events reach the behaviour
        // only from this point on.
        devices.OnDeviceUnplug = [this](HidDevice& d) { logic->HidCtlDeviceUnplug(&d); };
        devices.OnArrival = [this](HidDevice& d) { logic->HidCtlArrival(&d); };
        devices.OnDeviceChange = [this] { logic->HidCtlDeviceChange(); };
    }
    void TearDown() override {
        // Forces the run state idle, and releases both held calls before waiting. Otherwise
        // waitForWorker would block on a call the test still holds.
        setRunState(logic->state.RunState, RunIdle);
        lib.hold("USBMassErase165", false);
        lib.hold("USBDownload165", false);
        libraryGate().waitForWorker();
        // The behaviour closes before it is destroyed, and the library is removed only after that,
        // so nothing is left calling into a library that is gone.
        logic->FormClose();
        logic.reset();
        setIspLibrary(nullptr);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    WindowState& state() { return logic->state; }


    // Advances the virtual clock, firing the timers that fall due.
    void advance(int ms) {
        // Steps in 100 ms increments. A length that is not a multiple rounds up: advance(250)
        // steps to 100, 200 and 300.
        const int end = view.now + ms;
        while (view.now < end) {
            view.now += 100;
            for (WindowTimer t : {WindowTimer::Timer1, WindowTimer::Timer2}) {
                // A due timer fires once per step, and its due time moves on by one interval, so a
                // long advance fires it once for each interval that passes.
                if (!view.isActive(t) || view.due[t] > view.now) continue;
                view.due[t] += t == WindowTimer::Timer1 ? Timer1IntervalMs : Timer2IntervalMs;
                if (t == WindowTimer::Timer1) logic->Timer1Timer();
                else logic->Timer2Timer();
            }
        }
    }
    // Ticks Timer1 until a result box shows; the worker runs on its own thread.
    bool tickUntilResult() {
        // Stops at the first new message box, or after 100000 passes.
        const std::size_t before = view.messages.size();
        for (int i = 0; i < 100000 && view.messages.size() == before; ++i) {
            const std::int32_t s = state().RunState.load();
            // While the worker runs, the test blocks until RunState changes. Ticks then cannot
            // pile up toward the tick limit while the worker is still busy.
            if (s == RunRunning) state().RunState.wait(RunRunning, std::memory_order_relaxed);
            advance(100);
        }
        return view.messages.size() > before;
    }

    fs::path firmwarePath() const { return fs::path(folder) / "firmware.bin"; }
    void loadFirmware() {
        // A 64 KiB image with byte i equal to i*13+1 taken mod 256, with the three bytes from
        // 0xFFF0 set to zero.
        std::vector<std::uint8_t> image(65536);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
        image[0xFFF0] = image[0xFFF1] = image[0xFFF2] = 0;
        writeBytes(firmwarePath(), image);
        // The path is queued before Button1Click, whose open dialog takes it from the queue.
        view.answers.push_back(firmwarePath().string());
        logic->Button1Click();
    }
    void plug(fakes::FakeHidDevice d) {
        hid.devices.push_back(std::move(d));
        // The controller enumerates at once, so the behaviour sees the device before the next line
        // of the test.
        devices.DeviceChange();
    }
    void unplugAll() {
        hid.devices.clear();
        devices.DeviceChange();
    }
    // The pad re-attaches as the ISP-mode device.
    void modeChange() {
        // Emptying the set first makes the pad leave before the ISP-mode device at 0x040B:0x5865
        // arrives.
        unplugAll();
        plug(device("/dev/hidraw2", 0x040B, 0x5865));
    }

    std::string folder;
    RecordingView view;
    fakes::FakeHid hid;
    // Holds a reference to hid, so it must stay declared after hid, because members are
    // initialised in declaration order.
    HidController devices{hid};
    platform::MemoryRegistry registry;
    std::vector<std::string> launches;
    std::unique_ptr<WindowLogic> logic;
    StandInControls lib;
};

TEST_F(WindowLogicTest, WholeRunFromAPadInApplicationMode) {
    loadFirmware();
    plug(device("/dev/hidraw0", 0x11C0, 0x4650));
    // The pad comes back in ISP mode while the wait processes events.
    view.onWait = [this] {
        // Clears itself before acting, so the mode change happens on the first wait only.
        view.onWait = nullptr;
        modeChange();
    };
    logic->BeginISPClick();
    EXPECT_EQ(lib.calls("USBReconnect"), 1);
    // The worker runs on its own thread and may already have finished by this point.
    EXPECT_EQ(state().RunState.load() == RunRunning || state().RunState.load() == RunSucceeded, true);
    EXPECT_EQ(state().IspArmed, 0);
    ASSERT_TRUE(tickUntilResult());

    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"ISP OK"});
    EXPECT_EQ(view.messages.back().kind, MessageKind::Success);
    EXPECT_EQ(view.text(Control::Label5), "ISP OK");
    EXPECT_EQ(view.colours[Control::Label5], Colour::Green);
    EXPECT_EQ(view.progress(), ProgressMax);
    // The first four hints of the run, checked as a prefix, because later hints follow the steps.
    const std::vector<std::string> start(view.hints[0].begin(), view.hints[0].begin() + 4);
    EXPECT_EQ(start, (std::vector<std::string>{" ", "waiting install driver", "installing driver", "Enter ISP OK"}));
    EXPECT_EQ(view.hints[0].back(), "ISP OK!");
    for (const char* step : {"USBMassErase165", "USBDownload165", "USBVerify165", "USBExitIsp"})
        EXPECT_EQ(lib.calls(step), 1) << step;
    EXPECT_EQ(state().RunState.load(), RunIdle);
    EXPECT_FALSE(view.isActive(WindowTimer::Timer1));
}

TEST_F(WindowLogicTest, FailingStepEndsTheRunWithItsReason) {
    loadFirmware();
    // Already in ISP mode, so the run goes straight to the loader steps.
    plug(device("/dev/hidraw1", 0x11CF, 0x5865));
    lib.script("USBMassErase165", {1});
    logic->BeginISPClick();
    EXPECT_EQ(lib.calls("USBReconnect"), 0); // already in ISP mode: no reconnect, no wait
    ASSERT_TRUE(tickUntilResult());
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"ISP Faile"});
    EXPECT_EQ(view.messages.back().kind, MessageKind::Failure);
    EXPECT_EQ(view.text(Control::Label5), "ISP Faile");
    EXPECT_EQ(view.colours[Control::Label5], Colour::Red);
    EXPECT_EQ(view.panels[0], "MassErase flash...");
    EXPECT_EQ(view.panels[1], "USBMassErase165 failed (stand-in)");
    // The scripted failure repeats over every retry of the erase, and the run stops before the
    // write.
    EXPECT_EQ(lib.calls("USBMassErase165"), state().RunRetries.attempts);
    EXPECT_EQ(lib.calls("USBDownload165"), 0);
}

TEST_F(WindowLogicTest, RunIsGivenUpOnTheTickLimit) {
    loadFirmware();
    plug(device("/dev/hidraw1", 0x11CF, 0x5865));
    lib.hold("USBMassErase165", true);
    logic->BeginISPClick();
    // The erase is under way and held, so the run cannot finish while the clock moves.
    ASSERT_TRUE(lib.await("USBMassErase165", 1));
    advance(RunTickLimit * Timer1IntervalMs);
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(state().RunTicks.load(), RunTickLimit);
    EXPECT_EQ(view.panels[0], "MassErase flash...");
    // The 101st tick gives up; the result waits for the call under way.
    advance(Timer1IntervalMs);
    EXPECT_TRUE(view.messages.empty());
    // Nothing new starts meanwhile.
    logic->BeginISPClick();
    EXPECT_TRUE(view.messages.empty());
    lib.hold("USBMassErase165", false);
    libraryGate().waitForWorker();
    advance(Timer1IntervalMs);
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"ISP Faile"});
    // A prefix match: rfind from position 0 returns 0 only when the text starts with the given
    // reason.
    EXPECT_EQ(view.panels[1].rfind("no result within 10 s; ", 0), 0u) << view.panels[1];
    EXPECT_EQ(state().RunState.load(), RunIdle);
    EXPECT_EQ(state().RunTicks.load(), 0);
    EXPECT_EQ(view.progress(), 0);
}

// Each case is a way the Run button must refuse before any loader call or exit is made.
TEST_F(WindowLogicTest, RunRefusedBeforeAnythingReachesThePad) {
    struct Case {
        const char* name;
        std::function<void(WindowLogicTest&)> setUp;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nothing loaded", [](WindowLogicTest& t) { t.plug(device("/dev/hidraw0", 0x11C0, 1)); }, "请输入文件"},
        {"image file replaced",
         [](WindowLogicTest& t) {
             t.loadFirmware();
             t.plug(device("/dev/hidraw0", 0x11C0, 1));
             // The temporary image now differs from what the window loaded.
             writeBytes(t.state().TempImagePath, std::vector<std::uint8_t>(65536, 0xFF));
         },
         "The firmware image was replaced since this window loaded it (by another window?); please load the file "
         "again."},
        {"no pad", [](WindowLogicTest& t) { t.loadFirmware(); }, "没有正确的手柄连接"},
        {"pad restarting after its exit",
         [](WindowLogicTest& t) {
             t.loadFirmware();
             t.plug(device("/dev/hidraw1", 0x11CF, 0x5865));
             t.logic->ExitISP2Click();
             ASSERT_EQ(t.view.panels[1], "ExitIsp OK");
         },
         "没有正确的手柄连接"},
    };
    // Every case rebuilds the fixture with a fresh view and an empty device set. The device set
    // outlives TearDown, so it has to be cleared here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        view = RecordingView();
        hid.devices.clear();
        SetUp();
        c.setUp(*this);
        // Counted after setUp, because the restarting case has already called the exit once.
        const int exits = lib.calls("USBExitIsp");
        logic->BeginISPClick();
        EXPECT_EQ(view.messageTexts(), std::vector<std::string>{c.message});
        EXPECT_EQ(lib.calls("USBReconnect") + lib.calls("USBMassErase165"), 0);
        EXPECT_EQ(lib.calls("USBExitIsp"), exits);
        EXPECT_EQ(state().RunState.load(), RunIdle);
        EXPECT_FALSE(view.isActive(WindowTimer::Timer1));
    }
}

TEST_F(WindowLogicTest, DevicesInBothModes) {
    // Per case: the connection text, the lamp colour, which mode's device is taken, and IspArmed,
    // the value that lets a later 0x040B loader count.
    struct Case {
        const char* name;
        std::vector<fakes::FakeHidDevice> plugged;
        const char* lConnect;
        Colour lamp;
        bool app;
        bool isp;
        std::int32_t armed;
    };
    const std::vector<Case> cases = {
        {"pad 11C0", {device("/p", 0x11C0, 1, u"abcdefghijk105")}, "  Connect", Colour::Blue, true, false, -1},
        {"pad 0F0D", {device("/p", 0x0F0D, 1)}, "  Connect", Colour::Blue, true, false, -1},
        {"040B:5865 unarmed", {device("/i", 0x040B, 0x5865)}, "DisConnect", Colour::Black, false, false, 0},
        {"11CF:5865", {device("/i", 0x11CF, 0x5865)}, " ISP Connect", Colour::Blue, false, true, 0},
        {"unrelated", {device("/k", 0x046D, 0xC31C)}, "DisConnect", Colour::Black, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        view = RecordingView();
        hid.devices.clear();
        SetUp();
        // Preset, so a case whose device the behaviour ignores still reads "DisConnect".
        view.setText(Control::lConnect, "DisConnect");
        for (const auto& d : c.plugged) plug(d);
        EXPECT_EQ(view.text(Control::lConnect), c.lConnect);
        // A lamp that was never coloured counts as black.
        EXPECT_EQ(view.colours.count(Control::Shape1) ? view.colours[Control::Shape1] : Colour::Black, c.lamp);
        EXPECT_EQ(state().AppDeviceConnected, c.app);
        EXPECT_EQ(state().IspDeviceConnected, c.isp);
        EXPECT_EQ(state().IspArmed, c.armed);
        if (c.app) {
            EXPECT_EQ(state().AppDevice->Tag, PadTag);
            EXPECT_EQ(view.text(Control::Label5), "");
        }
        // Removal.
        unplugAll();
        EXPECT_FALSE(state().AppDeviceConnected);
        EXPECT_FALSE(state().IspDeviceConnected);
        EXPECT_EQ(state().AppDevice, nullptr);
        EXPECT_EQ(state().IspDevice, nullptr);
        if (c.app) {
            EXPECT_EQ(view.text(Control::lConnect), "DisConnect");
            EXPECT_EQ(view.text(Control::DevVer), " ");
        }
        if (c.isp) {
            EXPECT_EQ(view.text(Control::lConnect), "ISP DisConnect");
        }
    }
}

// 0x040B:0x5865 is taken here, after a pad, where it was refused when plugged alone in
// DevicesInBothModes.
TEST_F(WindowLogicTest, ArmedIspDeviceAfterAPadAndTheVersionText) {
    plug(device("/p", 0x0F0D, 1, u"abcdefghijk105"));
    EXPECT_EQ(view.text(Control::DevVer), "1.05");
    modeChange();
    EXPECT_EQ(view.text(Control::lConnect), " ISP Connect");
    EXPECT_TRUE(state().IspDeviceConnected);
    EXPECT_EQ(state().IspDevice->VendorID(), 0x040B);
    unplugAll();
    EXPECT_EQ(view.text(Control::lConnect), "ISP DisConnect");
    // Unplugging clears IspArmed, so a later 0x040B device alone is not taken.
    EXPECT_EQ(state().IspArmed, 0);
}

TEST_F(WindowLogicTest, AccessCodeShowsAndHidesThePanel) {
    const std::vector<Control> panel = {Control::EnterISP, Control::MassErase, Control::DownLoad, Control::ExitISP,
                                        Control::ExitISP2};
    loadFirmware();
    ASSERT_TRUE(fs::exists(state().TempImagePath));
    view.setText(Control::Edit1, "wopsel");
    // The right code with Enter shows the panel, masks the box, and removes the loaded temporary
    // image.
    logic->Edit1KeyPress(u'\r');
    for (Control c : panel) EXPECT_TRUE(view.visible[c]);
    EXPECT_TRUE(view.masked(Control::Edit1));
    EXPECT_FALSE(fs::exists(state().TempImagePath));
    EXPECT_FALSE(state().ImageLoaded);
    // A different case, a trailing space, or an empty box all hide the panel.
    for (const char* other : {"Wopsel", "wopsel ", ""}) {
        view.setText(Control::Edit1, other);
        logic->Edit1KeyPress(u'\r');
        for (Control c : panel) EXPECT_FALSE(view.visible[c]) << other;
    }
    // More than 10 characters are emptied before the key takes effect.
    view.setText(Control::Edit1, "12345678901");
    logic->Edit1KeyPress(u'x');
    EXPECT_EQ(view.text(Control::Edit1), "");
    view.setText(Control::Edit1, "1234567890");
    logic->Edit1KeyPress(u'x');
    EXPECT_EQ(view.text(Control::Edit1), "1234567890");
    // Edit2 lets hexadecimal digits and Backspace through.
    for (char16_t key : {u'F', u'f', u'7', u'\b'}) EXPECT_EQ(WindowLogic::Edit2KeyPress(key), key);
    // Edit2KeyPress is static and turns any other key into a null character, which drops it.
    for (char16_t key : {u'g', u'-'}) EXPECT_EQ(WindowLogic::Edit2KeyPress(key), u'\0');
}

TEST_F(WindowLogicTest, SingleSteps) {
    plug(device("/dev/hidraw1", 0x11CF, 0x5865));
    logic->MassEraseClick();
    EXPECT_EQ(view.panels[1], "Mass Erasse OK");
    lib.script("USBMassErase165", {1});
    logic->MassEraseClick();
    EXPECT_EQ(view.panels[1], "Mass Erasse Error");
    lib.script("USBDownload165", {0});
    logic->DownLoadClick();
    EXPECT_EQ(view.panels[1], "Download OK");
    logic->ExitISP2Click();
    EXPECT_EQ(view.panels[1], "ExitIsp OK");
    // The device restarts after its exit: nothing more reaches the loader.
    logic->DownLoadClick();
    EXPECT_EQ(view.panels[1], "Download Error");
    EXPECT_EQ(lib.calls("USBDownload165"), 1);

    // Without a library: MassErase says nothing, the others their failure.
    setIspLibrary(nullptr);
    view.panels[1] = "kept";
    logic->MassEraseClick();
    EXPECT_EQ(view.panels[1], "kept");
    logic->DownLoadClick();
    EXPECT_EQ(view.panels[1], "Download Error");
    logic->ExitISP2Click();
    EXPECT_EQ(view.panels[1], "Exit Isp Error");
}

TEST_F(WindowLogicTest, EnterIspStepShowsItsOutcome) {
    plug(device("/p", 0x11C0, 1));
    view.onWait = [this] {
        view.onWait = nullptr;
        modeChange();
    };
    logic->EnterISPClick();
    EXPECT_EQ(view.hints[0].front(), "Enter ISP...");
    EXPECT_EQ(view.panels[0], "Enter ISP OK");
    // The wait gives up after WaitLimit seconds of the virtual clock.
    unplugAll();
    plug(device("/p", 0x11C0, 1));
    // Each wait moves the clock by one Timer2 interval, so WaitTicks climbs to WaitLimit and the
    // wait gives up.
    view.onWait = [this] { advance(Timer2IntervalMs); };
    logic->EnterISPClick();
    EXPECT_EQ(state().WaitTicks.load(), WaitLimit);
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"waiting install driver"});
    EXPECT_EQ(view.panels[0], "Enter ISP Faile");
    EXPECT_FALSE(view.isActive(WindowTimer::Timer2));
}

TEST_F(WindowLogicTest, DumpReadsTheWholeFlash) {
    auto isp = device("/dev/hidraw1", 0x11CF, 0x5865);
    // Byte i is i/256 + i, truncated to 8 bits, so each 256-byte page differs from the next.
    for (std::size_t i = 0; i < isp.flash.size(); ++i) isp.flash[i] = static_cast<std::uint8_t>(i / 256 + i);
    const auto flash = isp.flash;
    plug(isp);
    const fs::path dump = fs::path(folder) / "dump.bin";
    view.answers.push_back(dump.string());
    // ExitISPClick performs the dump: it reads the flash into the file named by the save dialog.
    logic->ExitISPClick();
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(readBytes(dump), std::vector<std::uint8_t>(flash.begin(), flash.end()));
    EXPECT_EQ(view.panels[1], "265");

    // No ISP-mode device: the message, an empty file.
    unplugAll();
    view.answers.push_back(dump.string());
    logic->ExitISPClick();
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"Read Function Fail !!!"});
    EXPECT_EQ(fs::file_size(dump), 0u);
    // Cancelled: nothing.
    logic->ExitISPClick();
    EXPECT_EQ(view.messages.size(), 1u);
}

TEST_F(WindowLogicTest, VidSettingFileRoundTrip) {
    const fs::path file = fs::path(state().ExeDir) / VidSettingFileName;
    // Eight bytes, of which only the first four change: the vendor ID big-endian, then 1 and 0.
    // Bytes 4 to 7 come through unchanged.
    writeBytes(file, {9, 9, 9, 9, 5, 6, 7, 8});
    state().DriverOk = true;
    view.setText(Control::Edit2, "0f0d");
    plug(device("/p", 0x1234, 1));
    logic->btSaveVIDClick();
    EXPECT_EQ(readBytes(file), (std::vector<std::uint8_t>{0x0F, 0x0D, 1, 0, 5, 6, 7, 8}));
    EXPECT_EQ(state().AppVid, 0x0F0Du);
    view.setText(Control::Edit2, "1234");
    logic->btSaveVIDClick();
    EXPECT_EQ(readBytes(file), (std::vector<std::uint8_t>{0x12, 0x34, 1, 0, 5, 6, 7, 8}));
    // The enumeration that follows takes the pad of the new vendor ID.
    EXPECT_TRUE(state().AppDeviceConnected);

    // Without the file the save fails with a message, and AppVid keeps 0x1234.
    fs::remove(file);
    view.setText(Control::Edit2, "11C0");
    logic->btSaveVIDClick();
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"Cannot open file Orvik.tmp"});
    EXPECT_EQ(state().AppVid, 0x1234u);
}

TEST_F(WindowLogicTest, DriverCheckTable) {
    const std::string classKey = std::string(padflash::DriverClassKey) + "\\";
    struct Case {
        const char* name;
        int item;
        std::string subkey;
        std::string hardwareId;
        std::string description;
        const char* status;
        bool kept;
    };
    // The cases show the rules: item 2 matches no ID, the ID must be in lower case, the subkey
    // name must be four characters long, and a legacy description has its key deleted.
    const std::vector<Case> cases = {
        {"item 2 walks nothing", 2, "0003", "usb\\vid_040b&pid_6873", "x 32&64 bit", "Driver is Error", true},
        {"6573F current", 0, "0003", "usb\\vid_040b&pid_6873", "x 32&64 bit", "Driver is Ok", true},
        {"6573S current", 1, "0004", "usb\\vid_040b&pid_6875", "32&64 bit", "Driver is Ok", true},
        {"capitals", 0, "0003", "USB\\VID_040B&PID_6873", "32&64 bit", "Driver is Error", true},
        {"name not 4 long", 0, "Properties", "usb\\vid_040b&pid_6873", "32&64 bit", "Driver is Error", true},
        {"legacy deleted", 0, "0003", "usb\\vid_040b&pid_6873", "Legacy 6573F USB ISP", "Driver is Error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        view = RecordingView();
        SetUp();
        // The registry is a fixture member that SetUp does not replace, so each case deletes its
        // subkey at the end to leave a clean class key for the next case.
        registry.addKey(std::string(padflash::DriverClassKey));
        registry.setText(classKey + c.subkey, "MatchingDeviceId", c.hardwareId);
        registry.setText(classKey + c.subkey, "DriverDesc", c.description);
        view.items[Control::rgDevType] = c.item;
        logic->checkDrverClick();
        EXPECT_EQ(view.panels[1], c.status);
        EXPECT_EQ(state().DriverOk, std::string(c.status) == "Driver is Ok");
        EXPECT_EQ(registry.hasKey(classKey + c.subkey), c.kept);
        registry.deleteKey(classKey + c.subkey);
    }
}

// The four re-entry guards, each stopping the re-entry it is for.
TEST_F(WindowLogicTest, RunClickInsideARunClickIsIgnored) {
    loadFirmware();
    int nested = 0;
    view.onEvents = [this, &nested] {
        // Only the first event pass clicks again. A single "no pad" message shows that the nested
        // click was dropped.
        if (nested++ == 0) logic->BeginISPClick();
    };
    logic->BeginISPClick();
    EXPECT_GE(nested, 1);
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"没有正确的手柄连接"});
}

TEST_F(WindowLogicTest, ClicksInsideTheEnterIspWaitAreIgnored) {
    loadFirmware();
    plug(device("/p", 0x11C0, 1));
    int waits = 0;
    view.onWait = [this, &waits] {
        // The first wait tries three clicks, all of which must be refused. The second wait brings
        // the pad back in ISP mode.
        if (++waits == 1) {
            logic->BeginISPClick();
            logic->EnterISPClick();
            logic->MassEraseClick();
            return;
        }
        view.onWait = nullptr;
        modeChange();
    };
    // The panel's Enter ISP: only the wait's own guard holds the clicks off.
    logic->EnterISPClick();
    EXPECT_EQ(lib.calls("USBReconnect"), 1);
    EXPECT_EQ(lib.calls("USBMassErase165"), 0);
    EXPECT_TRUE(view.messages.empty());
    // Exactly one "Enter ISP..." hint, so the Enter ISP click inside the wait did not start a
    // second entry.
    EXPECT_EQ(std::count(view.hints[0].begin(), view.hints[0].end(), "Enter ISP..."), 1);
    EXPECT_EQ(view.panels[0], "Enter ISP OK");
    EXPECT_FALSE(view.isActive(WindowTimer::Timer1));
}

TEST_F(WindowLogicTest, CloseInsideTheEnterIspWaitEndsIt) {
    loadFirmware();
    plug(device("/p", 0x11C0, 1));
    view.onWait = [this] {
        // Later passes let the seconds run, so a wait that went on would end by its limit.
        if (view.waits > 1) return advance(Timer2IntervalMs);
        EXPECT_TRUE(logic->closeRequested());
    };
    logic->BeginISPClick();
    // A single wait means the close ended the wait at once.
    EXPECT_EQ(view.waits, 1);
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(std::count(view.hints[0].begin(), view.hints[0].end(), "Enter ISP faile"), 0);
    EXPECT_EQ(state().RunState.load(), RunIdle);
    EXPECT_FALSE(fs::exists(state().TempImagePath));
}

TEST_F(WindowLogicTest, StoppingRunHoldsTheResultAndNewRuns) {
    loadFirmware();
    plug(device("/dev/hidraw1", 0x11CF, 0x5865));
    lib.hold("USBDownload165", true);
    logic->BeginISPClick();
    ASSERT_TRUE(lib.await("USBDownload165", 1));
    // One tick past the limit, so the run has been given up while the held write is still inside
    // the library.
    advance((RunTickLimit + 1) * Timer1IntervalMs);
    // Given up, but the write under way has not returned: no result, and
    // neither a Run, a single step nor a dump gets in.
    advance(10 * Timer1IntervalMs);
    EXPECT_TRUE(view.messages.empty());
    logic->BeginISPClick();
    logic->DownLoadClick();
    // Neither the Run click nor the download click reached the library while the write was held.
    EXPECT_EQ(lib.calls("USBDownload165"), 1);
    EXPECT_TRUE(logic->runBusy());
    lib.hold("USBDownload165", false);
    libraryGate().waitForWorker();
    // The worker has ended, but the result is not shown yet: still no Run.
    logic->BeginISPClick();
    EXPECT_TRUE(view.messages.empty());
    // Still one erase, so the Run click after the worker ended started nothing.
    EXPECT_EQ(lib.calls("USBMassErase165"), 1);
    advance(Timer1IntervalMs);
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"ISP Faile"});
    // The panel still names the step the run was given up on.
    EXPECT_EQ(view.panels[0], "Download file... ");
    EXPECT_FALSE(logic->runBusy());
}

// A Run right after "ISP OK", while the loader that accepted the exit is
// still listed as it restarts, finds no pad and writes nothing: whichever
// loader it was, the one taken only after a pad (040B) or always (11CF).
class LoaderRestart : public WindowLogicTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(LoaderRestart, RunMeanwhileWritesNothing) {
    loadFirmware();
    if (GetParam() == 0x040B) {
        plug(device("/dev/hidraw0", 0x11C0, 0x4650));
        view.onWait = [this] {
            view.onWait = nullptr;
            modeChange();
        };
    } else {
        plug(device("/dev/hidraw1", GetParam(), 0x5865));
    }
    logic->BeginISPClick();
    ASSERT_TRUE(tickUntilResult());
    ASSERT_EQ(view.messageTexts(), std::vector<std::string>{"ISP OK"});
    libraryGate().waitForWorker();
    // The restarting loader is still in the device set while the second Run is tried.
    ASSERT_EQ(hid.devices.size(), 1u) << "the loader is still listed";
    // An enumeration meanwhile still offers it.
    logic->HidCtlDeviceChange();
    // The enumeration offers the loader, but it is not taken while it restarts.
    EXPECT_FALSE(state().IspDeviceConnected);
    logic->BeginISPClick();
    EXPECT_EQ(view.messageTexts(), (std::vector<std::string>{"ISP OK", "没有正确的手柄连接"}));
    EXPECT_FALSE(logic->runBusy());
    // Each loader call was made once, by the first run only.
    for (const char* call : {"USBMassErase165", "USBDownload165", "USBExitIsp"}) EXPECT_EQ(lib.calls(call), 1) << call;
}

INSTANTIATE_TEST_SUITE_P(BothLoaders, LoaderRestart, ::testing::Values(std::uint16_t{0x040B}, std::uint16_t{0x11CF}),
                         [](const ::testing::TestParamInfo<std::uint16_t>& given) { return given.param == 0x040B ? "AfterThePad" : "Always"; });

// A run given up with no failure line from the library says which
// operation it waited for, also after the exit was called.
struct GiveUpCase {
    const char* name;
    const char* call;
    bool hangs; // held; otherwise it fails
    const char* reason;
};
// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.name; }
class GivenUpRun : public WindowLogicTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GivenUpRun, NamesTheOperationWithoutALibraryLine) {
    const GiveUpCase& c = GetParam();
    // A library that tells no failure lines.
    lib.fn<void (*)(void (*)(const char*))>("SetFailureHandler")(nullptr);
    loadFirmware();
    plug(device("/dev/hidraw1", 0x11CF, 0x5865));
    // Erase and write are held so they hang. The exit instead fails at once and leaves the worker
    // idle until the give-up.
    if (c.hangs) lib.hold(c.call, true);
    else lib.script(c.call, {1});
    logic->BeginISPClick();
    ASSERT_TRUE(lib.await(c.call, 1));
    advance((RunTickLimit + 1) * Timer1IntervalMs);
    // The worker ends with the call under way, or (idle after a failed exit) on the give-up.
    lib.hold(c.call, false);
    libraryGate().waitForWorker();
    advance(Timer1IntervalMs);
    EXPECT_EQ(view.messageTexts(), std::vector<std::string>{"ISP Faile"});
    EXPECT_EQ(view.panels[1], c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GivenUpRun,
    ::testing::Values(GiveUpCase{"EraseHangs", "USBMassErase165", true, "no result within 10 s; the erase had not finished"},
                      GiveUpCase{"WriteHangs", "USBDownload165", true, "no result within 10 s; the write had not finished"},
                      GiveUpCase{"ExitFails", "USBExitIsp", false, "no result within 10 s; the exit had not finished"}),
    [](const ::testing::TestParamInfo<GiveUpCase>& given) { return std::string(given.param.name); });

TEST_F(WindowLogicTest, EveryStepHasItsTextAndOperation) {
    EXPECT_STREQ(stepText(StepConnect), "Connect writer... ");
    EXPECT_STREQ(stepText(StepEnterIsp), "Enter ISP...");
    // Indexes outside the table give null instead of reading past it.
    EXPECT_EQ(stepText(14), nullptr);
    EXPECT_EQ(stepText(-1), nullptr);
    const std::map<std::int32_t, std::string> operations = {
        {StepErase, "erase"}, {StepDownload, "write"}, {StepVerify, "verify"}, {StepExit, "exit"}, {StepExitCalled, "exit"}};
    // Every step in the table is checked: the steps listed above must name their operation, and
    // all other steps must have none.
    for (std::int32_t step = 0; step < static_cast<std::int32_t>(StepTextCount); ++step) {
        const auto it = operations.find(step);
        // A missing operation fails the comparison rather than the test program.
        const char* operation = stepOperation(step);
        if (it == operations.end()) EXPECT_EQ(operation, nullptr) << step;
        else EXPECT_EQ(std::string(operation ? operation : "(none)"), it->second) << step;
    }
}

} // namespace
} // namespace padflash::core
