// The system root: TAVORN_ROOT, or ~/.local/state/tavorn.
#include <w32/sysroot.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace w32 {

std::string SystemRoot() {
  std::string root;
  if (const char* value = std::getenv("TAVORN_ROOT"); value != nullptr && value[0] != 0) {
    root = value;
  } else {
    const char* home = std::getenv("HOME");
    root = std::string(home != nullptr ? home : "/tmp") + "/.local/state/tavorn";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::error_code ignored;
  std::filesystem::create_directories(root, ignored);
  return root;
}

std::string SystemPath(std::string_view relative) {
  const std::string path = SystemRoot() + "/" + std::string(relative);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return path;
}

}  // namespace w32
