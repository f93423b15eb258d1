// A fuzz target's system root: TAVORN_ROOT when the caller set one, otherwise a fresh directory
// under /tmp that is removed again when the run ends.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzroot {

inline std::string& Made() {
  static std::string made;
  return made;
}

// Call from LLVMFuzzerInitialize, before anything reads the root.
inline void UseTemporaryRootUnlessSet(const char* prefix) {
  if (std::getenv("TAVORN_ROOT") != nullptr) return;
  std::string path = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  setenv("TAVORN_ROOT", path.c_str(), 1);
  Made() = path;
  // libFuzzer ends a run (time or run limit reached) through exit(), so the handler runs then; a
  // crash leaves the root behind with the input that caused it.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Made(), ignored);
  });
}

}  // namespace fuzzroot
