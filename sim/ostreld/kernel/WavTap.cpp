// The WAV file of a tap on a unit's output bus.
#include "WavTap.h"

#include <cerrno>
#include <cstring>

namespace ostreld {
namespace {

void Put16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void Put32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

constexpr size_t kHeaderBytes = 44;
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;  // what a RIFF size can say

}  // namespace

std::unique_ptr<WavTap> WavTap::Open(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<WavTap> tap(new WavTap(file));
  tap->WriteHeader();
  return tap;
}

WavTap::~WavTap() {
  std::lock_guard<std::mutex> guard(lock_);
  WriteHeader();
  std::fclose(file_);
}

void WavTap::WriteHeader() {
  const unsigned rate = rate_ != 0 ? rate_ : 48000;
  const uint32_t data = static_cast<uint32_t>(dataBytes_ < kMaxDataBytes ? dataBytes_ : kMaxDataBytes);
  unsigned char header[kHeaderBytes] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  Put32(header + 4, static_cast<uint32_t>(kHeaderBytes - 8 + data));
  Put32(header + 16, 16);
  Put16(header + 20, 1);  // PCM
  Put16(header + 22, kChannels);
  Put32(header + 24, rate);
  Put32(header + 28, rate * kChannels * 4);
  Put16(header + 32, kChannels * 4);
  Put16(header + 34, 32);
  std::memcpy(header + 36, "data", 4);
  Put32(header + 40, data);
  const long end = std::ftell(file_);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, file_);
  if (end > static_cast<long>(kHeaderBytes)) std::fseek(file_, end, SEEK_SET);
  std::fflush(file_);
}

void WavTap::Write(const int32_t* frames, size_t count, unsigned rate) {
  std::lock_guard<std::mutex> guard(lock_);
  if (rate_ == 0) rate_ = rate;
  // Samples are stored little-endian, as the machine keeps them.
  dataBytes_ += std::fwrite(frames, sizeof(int32_t) * kChannels, count, file_) * sizeof(int32_t) * kChannels;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastHeader_ >= std::chrono::seconds(1)) {
    lastHeader_ = now;
    WriteHeader();
  }
}

}  // namespace ostreld
