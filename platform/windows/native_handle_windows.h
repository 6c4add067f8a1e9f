#pragma once
// NativeHandle carries a Windows HANDLE as an integer of pointer width;
// INVALID_HANDLE_VALUE is (HANDLE)-1, so it maps onto InvalidHandle as is.

#include <windows.h>

#include "padflash/hid_access.h"

namespace padflash::platform {

inline HANDLE toWindowsHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

inline NativeHandle fromWindowsHandle(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

static_assert(sizeof(NativeHandle) == sizeof(HANDLE));

} // namespace padflash::platform
