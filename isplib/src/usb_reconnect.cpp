// The reconnect: look for the ISP-mode device, nudge every USB device once
// with the probe request, then poll once a second.

#include "isp_module.h"

#include "padflash/usb_probe.h"

namespace padflash::isp {

std::int32_t IspModule::USBReconnect() {
    HandleReleaser release(*this);
    if (session_.isOpen()) return 0;

    // A device that another program holds ends the wait at once: it is
    // there, but no command of this program could reach it.
    if (session_.find()) return session_.lock() ? 0 : 1;
    if (session_.beyondCap()) return 1;

    // Without a host controller no pad was asked to switch; one that
    // switches by itself is still waited for.
    if (!UsbProbe(hub_).probeTree())
        reportFailure(IspOperation::Lookup, "no USB host controller could be opened, so no pad was asked to enter ISP mode");
    for (int pause = 0; pause < ReconnectPauses; ++pause) {
        hub_.sleep(ReconnectPauseMs);
        if (session_.find()) return session_.lock() ? 0 : 1;
        // It came up where this lookup cannot take it; waiting changes nothing.
        if (session_.beyondCap()) return 1;
    }
    return 1;
}

} // namespace padflash::isp
