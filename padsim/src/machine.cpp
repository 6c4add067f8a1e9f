/*
 * Builds the simulated USB tree, with a root hub, optional hubs, keyboards and mice, and one or
 * more pads, and answers on the main thread every ioctl and routed write that IoctlBridge delivers
 * for their nodes. Each Pad keeps a Flash and an IspLoader across its lifetime, while its Device
 * is replaced whenever it changes mode or is unplugged, swapped or replugged. Mode changes run
 * later through GLib timers; the pad's generation counter, bumped on every replacement, lets a
 * stale timer see that it no longer applies. Requests pass through onIoctl to the usbfs or hidraw
 * handlers, and report answers may be held back by answerReport to simulate latency.
 */
#include "machine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <cstdio>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include "padflash/hid_descriptor_parser.h"
#include "text_format.h"

namespace padsim {
namespace {

// Together with a standard device-to-host GET_DESCRIPTOR for a string, these two values mark the
// request that sends an application-mode pad into ISP mode in onUsbfs.
constexpr std::uint8_t ProbeIndex = 0xFE;
constexpr std::uint16_t ProbeLanguage = 0x5865;
// The ioctl type letter that hidraw ioctls carry; anything else on a hidraw node is answered with
// ENOTTY.
constexpr std::uint8_t HidrawIoctlType = 'H';
// The kernel's limit for a report descriptor; a larger size asked for in HIDIOCGRDESC gets EINVAL.
constexpr std::size_t MaxReportDescriptor = HID_MAX_DESCRIPTOR_SIZE;

// Writes only when the whole value fits, so a caller's short buffer is left untouched rather than
// overrun. For example, a uint16 at offset 4 of a 5-byte buffer is skipped because 4+2 > 5.
template <typename T>
void store(std::span<std::uint8_t> buffer, std::size_t offset, T value) {
    if (offset + sizeof value <= buffer.size()) std::memcpy(buffer.data() + offset, &value, sizeof value);
}

// Reads only when the whole value fits; otherwise it returns the zero-initialised value, so a
// short setup packet gives zero fields.
template <typename T>
T load(std::span<const std::uint8_t> buffer, std::size_t offset) {
    T value{};
    if (offset + sizeof value <= buffer.size()) std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

// Copies a NUL-terminated text into a HIDIOCGRAW{NAME,PHYS,UNIQ} buffer the
// way the kernel does; returns the number of bytes copied.
long copyText(std::span<std::uint8_t> buffer, const std::string& text) {
    // The count includes the terminating NUL when the buffer has room for it. "pad" into a 64-byte
    // buffer copies 4 bytes and returns 4; into a 2-byte buffer it copies "pa" with no NUL and
    // returns 2.
    const std::size_t length = std::min(text.size() + 1, buffer.size());
    std::memcpy(buffer.data(), text.c_str(), length);
    return static_cast<long>(length);
}

} // namespace

// Owned by its GLib source through the destroy notify in after(), not by timers_, which holds only
// the source ids.
struct Machine::Timer {
    Machine* machine;
    std::function<void()> action;
    guint id = 0;
};

Machine::Machine(UMockdevTestbed* testbed, const Options& options, RequestLog& log)
    : testbed_(testbed), options_(options), log_(log), tree_(testbed), bridge_(testbed) {}

// Removing a pending source runs its destroy notify, which frees its Timer, so no action can run
// on a destroyed Machine and capture a dangling `this` or Pad.
Machine::~Machine() {
    for (const guint id : timers_) g_source_remove(id);
}

void Machine::Device::onIoctl(std::unique_ptr<IoctlRequest> request) { machine.onIoctl(*this, std::move(request)); }

// Vendor and product as four hex digits each, for example 0x1234 and 0x5 give "1234:0005".
std::string Machine::Device::label() const { return formatText("%04x:%04x", identity.vendorId, identity.productId); }

// Order matters: the root hub comes first, then the optional hub with keyboard and mouse at port
// 1, then the extra HID tree at port 3, and the pads last, so their devnums and hidraw minors
// follow all the others.
bool Machine::build() {
    const auto host = tree_.addHostController();
    if (!host) return false;
    const Device* root = plugDevice(*host, "usb1", "0", rootHub(4));
    if (!root) return false;
    const std::string rootSyspath = root->plugged.usbSyspath;
    std::string padParent = rootSyspath;
    std::string padHub = "1-1";
    // The extra hub takes root port 1, so the pad or the pads' hub moves to root port 2.
    if (options_.extraDevices) {
        const Device* hub = plugDevice(rootSyspath, "1-1", "1", externalHub(4));
        if (!hub || !plugDevice(hub->plugged.usbSyspath, "1-1.1", "1.1", keyboard()) ||
            !plugDevice(hub->plugged.usbSyspath, "1-1.2", "1.2", mouse()))
            return false;
        padHub = "1-2";
    }
    if (!plugExtraHid(rootSyspath)) return false;
    // One pad sits on a port of the root hub; several share a hub of their own.
    std::vector<std::pair<std::string, std::string>> sockets; // port, devpath
    // One pad takes socket ("1-1", "1"), or ("1-2", "2") with extra devices. Three pads without
    // extras get a three-port hub at 1-1 and ports "1-1.1", "1-1.2" and "1-1.3".
    if (options_.pads <= 1) {
        sockets.emplace_back(padHub, padHub.substr(2));
    } else {
        const Device* hub =
            plugDevice(rootSyspath, padHub, padHub.substr(2), externalHub(static_cast<std::uint8_t>(options_.pads)));
        if (!hub) return false;
        padParent = hub->plugged.usbSyspath;
        for (unsigned i = 1; i <= options_.pads; ++i) {
            const std::string devpath = padHub.substr(2) + "." + std::to_string(i);
            sockets.emplace_back("1-" + devpath, devpath);
        }
    }

    const bool several = sockets.size() > 1;
    // Every port named for a fault must be one of the sockets, so a misspelled port stops the
    // build instead of silently doing nothing.
    for (const auto& [port, faults] : options_.portFaults) {
        if (std::none_of(sockets.begin(), sockets.end(), [&](const auto& socket) { return socket.first == port; })) {
            std::fprintf(stderr, "padsim: no pad at port %s for its fault\n", port.c_str());
            return false;
        }
    }
    for (const auto& [port, devpath] : sockets) {
        auto pad = std::make_unique<Pad>();
        pad->parentSyspath = padParent;
        pad->port = port;
        pad->devpath = devpath;
        pad->logPrefix = several ? port + " " : "";
        // The second argument is true only for the first pad created.
        pad->faults = options_.faultsOf(port, pads_.empty());
        // Several pads: the folder of their flash files is made with the first.
        const std::string flashPath =
            several && !options_.flashPath.empty() ? options_.flashPath + "/" + port + ".bin" : options_.flashPath;
        std::string why;
        if (!pad->flash.open(flashPath, why)) {
            std::fprintf(stderr, "padsim: cannot use flash file %s: %s\n", flashPath.c_str(), why.c_str());
            return false;
        }
        const PadFaults& f = pad->faults;
        // The loader receives a copy of the pad's faults; later changes to pad.faults do not reach
        // it, which is why swapOne clears both.
        pad->loader = std::make_unique<IspLoader>(
            pad->flash, LoaderFaults{f.failWritePage, f.failErase, f.failExit, f.unplugAtPage, f.failReadPage,
                                     f.corruptAddress, f.shortReplyPage, f.wrongReportIdPage});
        pads_.push_back(std::move(pad));
    }
    // All pads are created before any is plugged; a pad whose plug fails leaves device null and
    // fails the build.
    for (const auto& pad : pads_) {
        replacePad(*pad, pad->faults.ispAtStart ? PadMode::Isp : bootMode(*pad));
        if (!pad->device) return false;
    }
    return true;
}

// --extra-hid: keyboards on hubs of 15 ports, themselves on a hub at root
// port 3, all plugged before the pad so that their hidraw nodes come first.
bool Machine::plugExtraHid(const std::string& rootSyspath) {
    constexpr unsigned PortsPerHub = 15;
    const unsigned count = options_.extraHid;
    if (count == 0) return true;
    // Rounds up: 20 keyboards need 2 hubs, the first holding 15 (3.1.1 to 3.1.15) and the second 5
    // (3.2.1 to 3.2.5).
    const unsigned hubs = (count + PortsPerHub - 1) / PortsPerHub;
    const Device* top = plugDevice(rootSyspath, "1-3", "3", externalHub(static_cast<std::uint8_t>(hubs)));
    if (!top) return false;
    const std::string topSyspath = top->plugged.usbSyspath;
    // `plugged` counts across all hubs, so the last hub stops at the keyboard that reaches
    // `count`.
    for (unsigned hub = 1, plugged = 0; hub <= hubs; ++hub) {
        const std::string hubDevpath = formatText("3.%u", hub);
        const Device* device = plugDevice(topSyspath, "1-" + hubDevpath, hubDevpath, externalHub(PortsPerHub));
        if (!device) return false;
        const std::string hubSyspath = device->plugged.usbSyspath;
        for (unsigned port = 1; port <= PortsPerHub && plugged < count; ++port, ++plugged) {
            const std::string devpath = formatText("%s.%u", hubDevpath.c_str(), port);
            if (!plugDevice(hubSyspath, "1-" + devpath, devpath, keyboard())) return false;
        }
    }
    return true;
}

std::vector<std::string> Machine::padPorts() const {
    std::vector<std::string> ports;
    for (const auto& pad : pads_) ports.push_back(pad->port);
    return ports;
}

Machine::PadMode Machine::bootMode(const Pad& pad) {
    return pad.flash.firmwareValid() ? PadMode::Application : PadMode::Isp;
}

// An empty port applies the action to every pad; a port that matches none is reported on stderr
// and in the request log, and nothing else happens.
void Machine::forPads(const std::string& port, const char* what, const std::function<void(Pad&)>& action) {
    bool found = false;
    for (const auto& pad : pads_) {
        if (!port.empty() && pad->port != port) continue;
        found = true;
        action(*pad);
    }
    if (!found) {
        std::fprintf(stderr, "padsim: no pad at port %s to %s\n", port.c_str(), what);
        log_.line(formatText("%s no pad at %s", what, port.c_str()));
    }
}

void Machine::swapPad(const std::string& port) {
    forPads(port, "SWAP", [this](Pad& pad) { swapOne(pad); });
}

void Machine::replugPad(const std::string& port) {
    forPads(port, "REPLUG", [this](Pad& pad) { replugOne(pad); });
}

void Machine::probePad(const std::string& port) {
    forPads(port, "PROBE", [this](Pad& pad) {
        log_.line(pad.logPrefix + "PROBE by signal");
        // Only an application-mode pad that is present reacts, just like the probe control request
        // in onUsbfs.
        if (pad.device && pad.mode == PadMode::Application && !pad.faults.ignoreProbe)
            schedulePadChange(pad, PadMode::Isp);
    });
}

void Machine::swapOne(Pad& pad) {
    log_.line(pad.logPrefix + formatText("SWAP a new pad in %u ms", options_.enterDelayMs));
    // The new pad is a factory one: erased apart from its version, with valid firmware and, if the
    // option is set, without faults. It boots in application mode after the delay.
    replacePad(pad, PadMode::Gone);
    pad.flash.factoryReset();
    if (options_.swapClearsFaults) {
        pad.faults = PadFaults{};
        pad.loader->clearFaults();
    }
    pad.loader->restart();
    if (!pad.flash.save() || !pad.flash.setFirmwareValid(true))
        std::fprintf(stderr, "padsim: cannot save the new pad's flash\n");
    // The generation bumped by replacePad above identifies this swap; a later swap, replug or mode
    // change bumps it again and the timer then does nothing.
    const unsigned generation = pad.generation;
    after(options_.enterDelayMs, [this, &pad, generation] {
        if (pad.mode == PadMode::Gone && generation == pad.generation) replacePad(pad, PadMode::Application);
    });
}

void Machine::replugOne(Pad& pad) {
    log_.line(pad.logPrefix + formatText("REPLUG the same pad in %u ms", options_.enterDelayMs));
    replacePad(pad, PadMode::Gone);
    // Unlike a swap, the flash and its validity stay, so the pad comes back as its firmware state
    // dictates, in ISP mode if a write was cut short.
    pad.loader->restart();
    const unsigned generation = pad.generation;
    after(options_.enterDelayMs, [this, &pad, generation] {
        if (pad.mode == PadMode::Gone && generation == pad.generation) replacePad(pad, bootMode(pad));
    });
}

Machine::Device* Machine::plugDevice(const std::string& parentSyspath, const std::string& name,
                                     const std::string& devpath, UsbIdentity identity, Pad* pad) {
    UsbPlacement placement;
    placement.parentSyspath = parentSyspath;
    placement.name = name;
    placement.devpath = devpath;
    placement.phys = "usb-0000:00:14.0-" + devpath;
    placement.busnum = 1;
    // The devnum is taken first and given back on every failure path below, so a failed plug
    // leaves no number in use.
    const auto devnum = devnums_.take();
    if (!devnum) {
        // A kernel refuses the device too; the caller sees it missing.
        const std::string text = formatText("PLUG %s %04x:%04x refused: no free device number on bus %u", name.c_str(),
                                            identity.vendorId, identity.productId, placement.busnum);
        std::fprintf(stderr, "padsim: %s\n", text.c_str());
        log_.line((pad ? pad->logPrefix : "") + text);
        return nullptr;
    }
    placement.devnum = *devnum;
    if (identity.hid) {
        placement.hidSequence = nextHidSequence_++;
        // The lowest free minor is used, as the kernel does: with minors {0, 1, 3} in use the new
        // node gets 2.
        unsigned minor = 0;
        while (hidrawMinors_.contains(minor)) ++minor;
        placement.hidrawMinor = minor;
    }
    auto device = std::make_unique<Device>(*this, std::move(identity), std::move(placement));
    device->pad = pad;
    // The nodes answer from the moment their "add" uevent is out. A hidraw
    // node's reads stay with its file (which waits for input reports that never
    // come) until the device is gone, when they fail with EIO as hidraw's do;
    // its writes are output reports for the device.
    const PluggedDevice paths = DeviceTree::pathsFor(device->placement, device->identity);
    const auto attachNodes = [this, paths, handler = device.get()] {
        const NodeReadWrite hidrawReadWrite{.writesToHandler = true, .readErrorOnceDetached = EIO};
        return bridge_.attach(paths.usbNode, *handler) &&
               (paths.hidrawNode.empty() || bridge_.attach(paths.hidrawNode, *handler, hidrawReadWrite));
    };
    // The attach callback may already have attached one or both nodes before the plug failed, so
    // both are detached; detaching a node never attached is allowed by IoctlBridge::detach.
    if (!tree_.plug(device->placement, device->identity, attachNodes)) {
        devnums_.release(device->placement.devnum);
        bridge_.detach(paths.usbNode);
        if (!paths.hidrawNode.empty()) bridge_.detach(paths.hidrawNode);
        return nullptr;
    }
    device->plugged = paths;
    // The Device stays in devices_ after it is unplugged; only `present` changes, so requests
    // still queued for it find it and are answered with ENODEV.
    device->present = true;
    if (!paths.hidrawNode.empty()) hidrawMinors_.insert(device->placement.hidrawMinor);
    log_.line(prefixOf(*device) + formatText("PLUG %s %s %s %s", name.c_str(), device->label().c_str(),
                                             paths.usbNode.c_str(), paths.hidrawNode.c_str()));
    devices_.push_back(std::move(device));
    return devices_.back().get();
}

void Machine::unplugDevice(Device& device) {
    // Repeated unplugs are harmless: the devnum and minor are released only once.
    if (!device.present) return;
    // Its requests fail with ENODEV from now on; its nodes go with its
    // "remove" uevents. A node's ioctl socket stays (see IoctlBridge), so a
    // program opening the node at that moment is never cut off.
    device.present = false;
    // Released at once so that the next plug, for example the pad coming back in its other mode,
    // can reuse them.
    devnums_.release(device.placement.devnum);
    if (!device.plugged.hidrawNode.empty()) hidrawMinors_.erase(device.placement.hidrawMinor);
    // The node names are captured by value because the detach runs in the tree's callback, when
    // the Device may have been replaced.
    tree_.unplug(device.plugged, [this, usbNode = device.plugged.usbNode, hidrawNode = device.plugged.hidrawNode] {
        bridge_.detach(usbNode);
        if (!hidrawNode.empty()) bridge_.detach(hidrawNode);
    });
    log_.line(prefixOf(device) + formatText("UNPLUG %s %s", device.placement.name.c_str(), device.label().c_str()));
}

std::string Machine::prefixOf(const Device& device) const { return device.pad ? device.pad->logPrefix : std::string(); }

bool Machine::inIspMode(const Device& device) {
    // The device must also be the pad's current one, so a superseded Device of the same pad is
    // never treated as being in ISP mode.
    return device.pad && device.pad->device == &device && device.pad->mode == PadMode::Isp;
}

bool Machine::loaderLeft(const Device& device) { return inIspMode(device) && !device.pad->loader->answers(); }

// What the pad's ISP device is asked after its loader left fails as on a
// device that is going; the kernel's own answers (the hidraw info ioctls)
// still come. True when `request` was answered so.
bool Machine::refusedAsGone(const Device& device, std::unique_ptr<IoctlRequest>& request, const std::string& line) {
    if (!loaderLeft(device)) return false;
    log_.line(line + " -> gone");
    request->complete(-1, ENODEV);
    return true;
}

UsbIdentity Machine::padIdentity(const Pad& pad, PadMode mode) const {
    if (mode == PadMode::Isp) return ispModePad(options_.ispVid);
    const auto bytes = pad.flash.bytes();
    // The application identity carries the version stored in flash at its fixed offsets, so a pad
    // fresh from the factory reports 1.05 until new firmware is written.
    return applicationModePad(options_.appVid, bytes[VersionMajorOffset], bytes[VersionMinorOffset]);
}

void Machine::replacePad(Pad& pad, PadMode target) {
    if (pad.device) unplugDevice(*pad.device);
    pad.device = nullptr;
    pad.mode = target;
    // Every replacement, including one to Gone, invalidates timers scheduled before it.
    ++pad.generation;
    if (target == PadMode::Gone) return;
    // A loader that comes up starts afresh, also after its exit command.
    if (target == PadMode::Isp) pad.loader->restart();
    pad.device = plugDevice(pad.parentSyspath, pad.port, pad.devpath, padIdentity(pad, target), &pad);
}

// A real pad drops off the bus and comes back as the other device a little
// later; one change at a time.
// Logged before the request that caused it is answered, so a test that reads
// the log after its request returned knows whether a change is coming.
void Machine::schedulePadChange(Pad& pad, PadMode target) {
    // While a change is pending further requests are ignored, so repeated probes during the delay
    // schedule a single switch.
    if (pad.changePending) return;
    pad.changePending = true;
    log_.line(pad.logPrefix +
              formatText("SWITCH %s in %u ms", target == PadMode::Isp ? "isp" : "application", options_.enterDelayMs));
    const unsigned generation = pad.generation;
    after(options_.enterDelayMs, [this, &pad, target, generation] {
        // The flag is cleared even when the change is dropped, so a later probe can schedule a new
        // one.
        pad.changePending = false;
        if (pad.mode != PadMode::Gone && generation == pad.generation) replacePad(pad, target);
    });
}

void Machine::after(unsigned milliseconds, std::function<void()> action) {
    auto timer = std::make_unique<Timer>(Timer{this, std::move(action)});
    Timer* raw = timer.get();
    raw->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, milliseconds,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Timer*>(data);
            // The id is erased before the action runs, and returning G_SOURCE_REMOVE ends the
            // source, so the destructor never removes a source that has already finished.
            t->machine->timers_.erase(t->id);
            t->action();
            return G_SOURCE_REMOVE;
        },
        timer.release(), [](gpointer data) { std::unique_ptr<Timer> owned(static_cast<Timer*>(data)); });
    timers_.insert(raw->id);
}

void Machine::onIoctl(Device& device, std::unique_ptr<IoctlRequest> request) {
    if (!device.present) {
        request->complete(-1, ENODEV);
        return;
    }
    // A request on the usbfs node goes to onUsbfs; on the hidraw node a routed write() goes to
    // onHidrawWrite and everything else to onHidraw.
    if (request->devnode() == device.plugged.usbNode) onUsbfs(device, std::move(request));
    else if (request->isWrite()) onHidrawWrite(device, std::move(request));
    else onHidraw(device, std::move(request));
}

void Machine::onUsbfs(Device& device, std::unique_ptr<IoctlRequest> request) {
    const std::string prefix = prefixOf(device) + device.plugged.usbNode + " " + device.label();
    // Only control transfers with a complete setup struct are served here; any other usbfs ioctl
    // gets ENOTTY.
    if (request->code() != USBDEVFS_CONTROL || request->argument().size() < sizeof(usbdevfs_ctrltransfer)) {
        log_.line(formatText("%s IOCTL %08lx -> ENOTTY", prefix.c_str(), request->code()));
        request->complete(-1, ENOTTY);
        return;
    }
    const auto setup = request->argument();
    const auto requestType = load<std::uint8_t>(setup, offsetof(usbdevfs_ctrltransfer, bRequestType));
    const auto requestCode = load<std::uint8_t>(setup, offsetof(usbdevfs_ctrltransfer, bRequest));
    const auto value = load<std::uint16_t>(setup, offsetof(usbdevfs_ctrltransfer, wValue));
    const auto index = load<std::uint16_t>(setup, offsetof(usbdevfs_ctrltransfer, wIndex));
    const auto length = load<std::uint16_t>(setup, offsetof(usbdevfs_ctrltransfer, wLength));
    const std::string line = formatText("%s CONTROL %02x %02x %04x %04x %04x", prefix.c_str(), requestType, requestCode,
                                        value, index, length);
    // The setup fields are decoded and logged before this check, so even a refused request shows
    // what it asked for.
    if (refusedAsGone(device, request, line)) return;

    const bool probe = requestType == 0x80 && requestCode == USB_REQ_GET_DESCRIPTOR &&
                       value == (USB_DT_STRING << 8 | ProbeIndex) && index == ProbeLanguage;
    // The switch is only scheduled and logged here; the probe itself is still answered below like
    // any other string descriptor request.
    if (probe && device.pad && device.pad->device == &device && device.pad->mode == PadMode::Application &&
        !device.pad->faults.ignoreProbe)
        schedulePadChange(*device.pad, PadMode::Isp);

    std::optional<Bytes> answer;
    if (requestType == 0x80 && requestCode == USB_REQ_GET_DESCRIPTOR) {
        switch (value >> 8) {
        case USB_DT_DEVICE: answer = deviceDescriptor(device.identity); break;
        case USB_DT_CONFIG: answer = configurationDescriptor(device.identity); break;
        case USB_DT_STRING: answer = stringDescriptor(device.identity, static_cast<std::uint8_t>(value & 0xFF)); break;
        default: break;
        }
    }
    if (!answer) {
        log_.line(line + " -> stall");
        request->complete(-1, EPIPE);
    } else {
        const auto data = request->controlData();
        // The copy is capped by the descriptor, by wLength and by the data buffer. An 18-byte
        // device descriptor asked for with wLength 64 returns 18; with wLength 8 it returns 8.
        const std::size_t count = std::min({answer->size(), std::size_t{length}, data.size()});
        std::copy_n(answer->begin(), count, data.begin());
        log_.line(line + formatText(" -> %s", hexBytes(std::span(answer->data(), count)).c_str()));
        request->complete(static_cast<long>(count), 0);
    }
}

void Machine::onHidraw(Device& device, std::unique_ptr<IoctlRequest> request) {
    const unsigned long code = request->code();
    const std::string prefix = prefixOf(device) + device.plugged.hidrawNode + " " + device.label();
    if (_IOC_TYPE(code) != HidrawIoctlType) {
        log_.line(formatText("%s IOCTL %08lx -> ENOTTY", prefix.c_str(), code));
        request->complete(-1, ENOTTY);
        return;
    }
    const auto buffer = request->argument();
    const Bytes& descriptor = device.identity.hid->reportDescriptor;
    const auto simple = [&](const char* name, long result, int error) {
        log_.line(formatText("%s %s -> %s", prefix.c_str(), name, error ? std::strerror(error) : "ok"));
        request->complete(result, error);
    };
    // Matching on _IOC_NR alone lets the length-carrying ioctls, such as HIDIOCGRAWNAME(len) or
    // HIDIOCSFEATURE(len), match whatever length the caller encoded.
    switch (_IOC_NR(code)) {
    case _IOC_NR(HIDIOCGRDESCSIZE):
        store<int>(buffer, 0, static_cast<int>(descriptor.size()));
        return simple("GRDESCSIZE", 0, 0);
    case _IOC_NR(HIDIOCGRDESC): {
        // The caller's requested size comes first in hidraw_report_descriptor; it is checked
        // against the kernel limit and the buffer, and then at most the real descriptor's length
        // is copied.
        const auto size = load<std::uint32_t>(buffer, 0);
        if (size > MaxReportDescriptor || buffer.size() < sizeof(hidraw_report_descriptor))
            return simple("GRDESC", -1, EINVAL);
        std::copy_n(descriptor.begin(), std::min<std::size_t>(size, descriptor.size()),
                    buffer.begin() + offsetof(hidraw_report_descriptor, value));
        return simple("GRDESC", 0, 0);
    }
    case _IOC_NR(HIDIOCGRAWINFO):
        store<std::uint32_t>(buffer, offsetof(hidraw_devinfo, bustype), BUS_USB);
        // hidraw_devinfo declares vendor and product as signed 16-bit values, so IDs of 0x8000 and
        // above are stored with the same bits.
        store<std::int16_t>(buffer, offsetof(hidraw_devinfo, vendor),
                            static_cast<std::int16_t>(device.identity.vendorId));
        store<std::int16_t>(buffer, offsetof(hidraw_devinfo, product),
                            static_cast<std::int16_t>(device.identity.productId));
        return simple("GRAWINFO", 0, 0);
    case _IOC_NR(HIDIOCGRAWNAME(0)): {
        // Manufacturer and product strings are joined by a space when both are there: "M" and "P"
        // give "M P", and an empty manufacturer gives just "P".
        std::string name = device.identity.stringAt(device.identity.manufacturerIndex);
        if (const auto product = device.identity.stringAt(device.identity.productIndex); !product.empty())
            name += (name.empty() ? "" : " ") + product;
        return simple("GRAWNAME", copyText(buffer, name), 0);
    }
    case _IOC_NR(HIDIOCGRAWPHYS(0)): return simple("GRAWPHYS", copyText(buffer, device.placement.phys + "/input0"), 0);
    // An empty unique ID still copies its NUL and returns 1.
    case _IOC_NR(HIDIOCGRAWUNIQ(0)): return simple("GRAWUNIQ", copyText(buffer, ""), 0);
    case _IOC_NR(HIDIOCSFEATURE(0)):
        return onSetFeature(device, std::move(request), prefix + " SET_FEATURE " + hexBytes(buffer));
    case _IOC_NR(HIDIOCGFEATURE(0)):
        return onGetFeature(device, std::move(request),
                            prefix + " GET_FEATURE " +
                                hexBytes(buffer.subspan(0, std::min<std::size_t>(1, buffer.size()))));
    default:
        log_.line(formatText("%s IOCTL %08lx -> ENOTTY", prefix.c_str(), code));
        request->complete(-1, ENOTTY);
        return;
    }
}

// The kernel sends a hidraw write() to the device as an output report
// (SET_REPORT): a device whose report descriptor has one takes it, the others
// stall.
void Machine::onHidrawWrite(Device& device, std::unique_ptr<IoctlRequest> request) {
    const auto report = request->argument();
    const std::string line =
        prefixOf(device) + device.plugged.hidrawNode + " " + device.label() + " WRITE " + hexBytes(report);
    if (refusedAsGone(device, request, line)) return;
    padflash::platform::HidCaps caps;
    // Whether the device takes output reports at all is decided from its own report descriptor;
    // the bytes written are not inspected, and the whole length is reported as written.
    if (!padflash::platform::parseReportDescriptor(device.identity.hid->reportDescriptor, caps) ||
        caps.OutputReportByteLength == 0) {
        log_.line(line + " -> stall");
        return answerReport(std::move(request), -1, EPIPE);
    }
    log_.line(line + " -> ok");
    answerReport(std::move(request), static_cast<long>(report.size()), 0);
}

void Machine::onSetFeature(Device& device, std::unique_ptr<IoctlRequest> request, const std::string& line) {
    // Application mode and every device that is not a pad stall feature reports, because only the
    // ISP loader takes them.
    if (!inIspMode(device)) {
        log_.line(line + " -> stall");
        return answerReport(std::move(request), -1, EPIPE);
    }
    if (refusedAsGone(device, request, line)) return;
    Pad& pad = *device.pad;
    const auto report = request->argument();
    switch (pad.loader->setFeature(report)) {
    case SetFeatureOutcome::Accepted:
        log_.line(line + " -> ok");
        return answerReport(std::move(request), static_cast<long>(report.size()), 0);
    case SetFeatureOutcome::AcceptedExit:
        log_.line(line + " -> ok");
        // The exit is a reset: the loader answers nothing more (see
        // IspLoader::answers) and the pad comes back, in ISP mode again when
        // its firmware is not valid.
        schedulePadChange(pad, bootMode(pad));
        return answerReport(std::move(request), static_cast<long>(report.size()), 0);
    case SetFeatureOutcome::Rejected: log_.line(line + " -> stall"); return answerReport(std::move(request), -1, EPIPE);
    case SetFeatureOutcome::Gone:
        log_.line(line + " -> gone");
        request->complete(-1, ENODEV);
        return;
    case SetFeatureOutcome::Unplugged:
        log_.line(line + " -> unplugged");
        // The pad is left Gone with no timer, so it stays away until a swap or a replug brings it
        // back.
        replacePad(pad, PadMode::Gone);
        request->complete(-1, ENODEV);
        return;
    }
}

void Machine::onGetFeature(Device& device, std::unique_ptr<IoctlRequest> request, const std::string& line) {
    if (refusedAsGone(device, request, line)) return;
    std::optional<std::size_t> length;
    // Outside ISP mode `length` stays empty, so such devices stall feature reads.
    if (inIspMode(device)) length = device.pad->loader->getFeature(request->argument());
    if (!length) {
        log_.line(line + " -> stall");
        return answerReport(std::move(request), -1, EPIPE);
    }
    log_.line(line + " -> ok");
    answerReport(std::move(request), static_cast<long>(*length), 0);
}

void Machine::answerReport(std::unique_ptr<IoctlRequest> request, long result, int error) {
    // Only report answers go through here; control transfers and the hidraw info ioctls are always
    // answered at once.
    if (options_.latencyMs == 0) {
        request->complete(result, error);
        return;
    }
    // Shared ownership lets the request sit in a copyable callback until its time comes.
    std::shared_ptr<IoctlRequest> pending(std::move(request));
    // For example, a latency of 5 ms schedules the answer at ReadyQueue::now() plus 5000.
    const std::int64_t ready = ReadyQueue::now() + std::int64_t{options_.latencyMs} * 1000;
    if (!replies_.add(ready, [pending, result, error] { pending->complete(result, error); })) {
        std::fprintf(stderr, "padsim: no timer for a delayed answer: %s\n", std::strerror(errno));
        // When no delayed answer can be queued, the reply goes out immediately, so the caller is
        // never left waiting without one.
        pending->complete(result, error);
    }
}

} // namespace padsim
