// The kernel registry's internal helpers, for the device-interface code.
#pragma once

#include <kernel/registry.h>

#include <string>

namespace nt::detail {

NTSTATUS StatusFromWin32(LONG error);
// Creates (with every missing parent) HKLM\<path> and returns a kernel handle to it.
NTSTATUS CreateKeyPath(const std::u16string& path, ACCESS_MASK access, PHANDLE handle);
// Writes a REG_SZ value (with its terminator) in HKLM\<path>, creating the key.
NTSTATUS SetStringValue(const std::u16string& path, const char16_t* name, const std::u16string& text);

}  // namespace nt::detail
