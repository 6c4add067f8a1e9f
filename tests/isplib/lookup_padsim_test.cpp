// The command line's ISP lookups on the real Linux layers inside padsim,
// behind 25 keyboards: the loader is found, and no keyboard is asked a thing
// (padsim logs every request a device gets).

#include <gtest/gtest.h>

#include "padflash/hid_access.h"
#include "padflash/loader_session.h"
#include "padflash/usb_hub_access.h"
#include "padsim_test_support.h"

namespace {

using namespace padsim_test;

// Requests that reached a device other than the pad in ISP mode.
std::size_t requestsToOthers() {
    std::size_t count = 0;
    for (const auto& line : logLines())
        if (line.starts_with("/dev/") && line.find(" 040b:5865 ") == std::string::npos) ++count;
    return count;
}

// The USB port the pad was plugged at in ISP mode, from padsim's log.
std::string ispPort() {
    std::string port;
    for (const auto& line : logLines())
        if (line.starts_with("PLUG ") && line.find(" 040b:5865 ") != std::string::npos)
            port = line.substr(5, line.find(' ', 5) - 5);
    return port;
}

TEST(LookupInPadsim, OnlyTheLoaderIsOpened) {
    const auto hid = padflash::platform::createSystemHidAccess();
    const auto hub = padflash::platform::createSystemUsbHubAccess();
    ASSERT_TRUE(hid && hub);
    padflash::isp::LoaderSession session(*hid, *hub);
    const auto before = requestsToOthers();
    ASSERT_TRUE(session.findAnywhere()) << session.lastError().reason;
    session.close();
    EXPECT_EQ(requestsToOthers(), before) << "a keyboard was asked";
    const std::string port = ispPort();
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(session.findAtPort(port)) << session.lastError().reason;
    session.close();
    EXPECT_EQ(requestsToOthers(), before);
    EXPECT_GT(countContaining(logLines(), " 040b:5865 GRAWINFO"), 0u) << "the loader itself was asked";
}

} // namespace
