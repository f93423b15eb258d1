// A tap on a unit's output bus: every period the engine mixes is appended to a WAV file (16
// analog then 2 S/PDIF channels of 32-bit PCM at the unit's rate). The sizes in the header are
// brought up to date once a second and when the tap closes, so the file stays readable when
// ostreld is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace ostreld {

class WavTap {
 public:
  static constexpr unsigned kChannels = 18;

  // Opens (creates or truncates) the file; null with `error` set when it cannot.
  static std::unique_ptr<WavTap> Open(const std::string& path, std::string& error);
  ~WavTap();
  WavTap(const WavTap&) = delete;
  WavTap& operator=(const WavTap&) = delete;

  // Appends `count` frames of kChannels samples, at `rate` (the rate of the first write is the
  // file's). Called from the engine's thread.
  void Write(const int32_t* frames, size_t count, unsigned rate);

 private:
  explicit WavTap(std::FILE* file) : file_(file) {}
  void WriteHeader();

  std::mutex lock_;
  std::FILE* file_;
  unsigned rate_ = 0;
  uint64_t dataBytes_ = 0;
  std::chrono::steady_clock::time_point lastHeader_{};
};

}  // namespace ostreld
