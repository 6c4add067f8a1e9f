#pragma once
// The exports of the ISP library 71K4600S, for programs that load it by name.
// Every function returns exactly 0 or 1 (see each), never throws, and must not
// be called while another call into the library is running.

#include <cstdint>

#if defined(_WIN32)
#define ISP_EXPORT extern "C" __declspec(dllexport)
#else
#define ISP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Receives the text of every message box of the library. The call blocks
// the library until it returns.
using IspMessageHandler = void (*)(const char* text);

#ifdef ISP_BUILDING_LIBRARY
ISP_EXPORT std::int32_t USBReconnect();              // 0: ISP-mode device present; 1: it did not come up
ISP_EXPORT std::int32_t USBMassErase165();           // 0: erase delivered; 1: no device or failed
ISP_EXPORT std::int32_t USBDownload165();            // 0: all 256 pages delivered; 1: otherwise
ISP_EXPORT std::int32_t USBVerify165();              // 1: flash equals the image; 0: otherwise
ISP_EXPORT std::int32_t USBExitIsp();                // 0: exit delivered; 1: no device or failed
ISP_EXPORT std::int32_t ReadFlash(const char* path); // always 1; the outcome is a message
ISP_EXPORT std::int32_t Test();                      // always 1
// Without a handler, messages go to standard error (Linux) or MessageBoxA (Windows).
ISP_EXPORT void SetMessageHandler(IspMessageHandler handler);
// Also receives the line that a failed export writes to standard error
// ("write failed at page 17: set feature report: EPIPE (Broken pipe)"), on
// the thread of the call; null: standard error alone.
ISP_EXPORT void SetFailureHandler(IspMessageHandler handler);
// Non-zero: the call under way, and every later one, fails before its next
// page (or read-back page) instead of sending it; 0: calls run normally again.
// Unlike the others it may be called from any thread while a call runs.
ISP_EXPORT void USBStopAtNextPage(std::int32_t stop);
#endif

// The exports' names, for resolving them; the version script
// exports/71K4600S.map lists the same names.
namespace isp_export {
inline constexpr const char* USBReconnect = "USBReconnect";
inline constexpr const char* USBMassErase165 = "USBMassErase165";
inline constexpr const char* USBDownload165 = "USBDownload165";
inline constexpr const char* USBVerify165 = "USBVerify165";
inline constexpr const char* USBExitIsp = "USBExitIsp";
inline constexpr const char* ReadFlash = "ReadFlash";
inline constexpr const char* Test = "Test";
inline constexpr const char* SetMessageHandler = "SetMessageHandler";
inline constexpr const char* SetFailureHandler = "SetFailureHandler";
inline constexpr const char* USBStopAtNextPage = "USBStopAtNextPage";
} // namespace isp_export

// Signatures for resolving the exports by name.
using IspCommandFn = std::int32_t (*)();
using IspReadFlashFn = std::int32_t (*)(const char* path);
using IspSetMessageHandlerFn = void (*)(IspMessageHandler handler);
using IspSetFailureHandlerFn = void (*)(IspMessageHandler handler);
using IspStopAtNextPageFn = void (*)(std::int32_t stop);
