// WAV files of integer PCM for tavorn-audio: 16-bit, packed 24-bit, 24-bit in 32-bit containers
// and 32-bit samples, read and written in little-endian order as stored.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace audio {

enum class SampleLayout {
  Int16,       // 16 bits in 2 bytes
  Int24Packed, // 24 bits in 3 bytes
  Int24In32,   // 24 valid bits, left-justified in 4 bytes
  Int32,       // 32 bits in 4 bytes
};

struct WavFormat {
  uint32_t channels = 2;
  uint32_t rate = 48000;
  SampleLayout layout = SampleLayout::Int24In32;
};

// The speaker positions of the usual channel counts (front pair, quad, 5.1, 7.1; mono is front
// centre), as WAVE_FORMAT_EXTENSIBLE records them; 0 for other counts.
uint32_t ChannelMask(uint32_t channels);
uint32_t BytesPerSample(SampleLayout layout);
uint32_t ValidBits(SampleLayout layout);
const char* LayoutName(SampleLayout layout);

class WavReader {
 public:
  // Opens and checks a file; false with a message naming what is wrong.
  bool Open(const std::string& path, std::string* error);
  const WavFormat& Format() const { return format_; }
  uint64_t Frames() const { return frames_; }
  // Reads up to `frames` frames as stored; returns the frames read (0 at the end).
  size_t Read(uint8_t* into, size_t frames);

 private:
  std::ifstream file_;
  WavFormat format_;
  uint64_t frames_ = 0;
  uint64_t left_ = 0;  // frames not read yet
};

class WavWriter {
 public:
  ~WavWriter();
  bool Create(const std::string& path, const WavFormat& format, std::string* error);
  // Appends frames as stored in the format.
  bool Write(const uint8_t* frames, size_t bytes);
  // Writes the sizes into the header and closes the file.
  bool Finish(std::string* error);

 private:
  std::ofstream file_;
  std::string path_;
  WavFormat format_;
  uint64_t dataBytes_ = 0;
  bool open_ = false;
};

// A stored sample widened to a left-justified 32-bit value (for comparisons and conversion).
int32_t SampleToInt32(const uint8_t* at, SampleLayout layout);
void Int32ToSample(int32_t value, uint8_t* at, SampleLayout layout);

}  // namespace audio
