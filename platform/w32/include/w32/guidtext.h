// Stand-in extension: GUIDs as text, in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// that interface class directories, symbolic links and registry keys carry.
#pragma once

#include <w32/wintypes.h>

#include <string>
#include <string_view>

namespace w32 {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::u16string GuidToString(const GUID& guid);
// Reads a GUID written as GuidToString writes it (either case); false for anything else.
bool GuidFromString(std::string_view text, GUID* guid);
bool GuidFromString(std::u16string_view text, GUID* guid);

}  // namespace w32
