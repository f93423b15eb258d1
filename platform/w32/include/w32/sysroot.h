// Stand-in extension: the system root, the directory under which everything a Windows machine
// keeps globally lives (registry, event log, devices, named objects). It is the environment
// variable TAVORN_ROOT, by default ~/.local/state/tavorn.
#pragma once

#include <string>
#include <string_view>

namespace w32 {

// The root directory (created if missing), without a trailing slash.
std::string SystemRoot();
// `relative` below the root; its parent directories are created.
std::string SystemPath(std::string_view relative);

}  // namespace w32
