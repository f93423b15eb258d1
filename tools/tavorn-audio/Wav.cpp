// WAV reading and writing: RIFF chunks, the fmt chunk (PCM or extensible PCM) and the data chunk.
#include "Wav.h"

#include <cstring>

namespace audio {
namespace {

constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The PCM subformat of an extensible fmt chunk: its first two bytes are the tag, the rest fixed.
constexpr uint8_t kPcmSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t Read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Read32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

}  // namespace

uint32_t ChannelMask(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

uint32_t BytesPerSample(SampleLayout layout) {
  switch (layout) {
    case SampleLayout::Int16: return 2;
    case SampleLayout::Int24Packed: return 3;
    default: return 4;
  }
}

uint32_t ValidBits(SampleLayout layout) {
  switch (layout) {
    case SampleLayout::Int16: return 16;
    case SampleLayout::Int32: return 32;
    default: return 24;
  }
}

const char* LayoutName(SampleLayout layout) {
  switch (layout) {
    case SampleLayout::Int16: return "16-bit";
    case SampleLayout::Int24Packed: return "24-bit packed";
    case SampleLayout::Int24In32: return "24-in-32-bit";
    case SampleLayout::Int32: return "32-bit";
  }
  return "";
}

int32_t SampleToInt32(const uint8_t* at, SampleLayout layout) {
  switch (layout) {
    case SampleLayout::Int16: return static_cast<int32_t>(static_cast<uint32_t>(Read16(at)) << 16);
    case SampleLayout::Int24Packed:
      return static_cast<int32_t>(static_cast<uint32_t>(at[0]) << 8 | static_cast<uint32_t>(at[1]) << 16 |
                                  static_cast<uint32_t>(at[2]) << 24);
    default: return static_cast<int32_t>(Read32(at));
  }
}

void Int32ToSample(int32_t value, uint8_t* at, SampleLayout layout) {
  const auto bits = static_cast<uint32_t>(value);
  switch (layout) {
    case SampleLayout::Int16:
      at[0] = static_cast<uint8_t>(bits >> 16);
      at[1] = static_cast<uint8_t>(bits >> 24);
      return;
    case SampleLayout::Int24Packed:
      at[0] = static_cast<uint8_t>(bits >> 8);
      at[1] = static_cast<uint8_t>(bits >> 16);
      at[2] = static_cast<uint8_t>(bits >> 24);
      return;
    case SampleLayout::Int24In32:
      std::memcpy(at, &bits, 4);
      at[0] = 0;
      return;
    case SampleLayout::Int32:
      std::memcpy(at, &bits, 4);
      return;
  }
}

bool WavReader::Open(const std::string& path, std::string* error) {
  file_.open(path, std::ios::binary);
  if (!file_) {
    *error = path + ": cannot open the file";
    return false;
  }
  uint8_t riff[12];
  if (!file_.read(reinterpret_cast<char*>(riff), sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    *error = path + ": not a WAV file (no RIFF WAVE header)";
    return false;
  }
  bool haveFormat = false;
  for (;;) {
    uint8_t chunk[8];
    if (!file_.read(reinterpret_cast<char*>(chunk), sizeof chunk)) {
      *error = path + (haveFormat ? ": no data chunk" : ": no fmt chunk");
      return false;
    }
    const uint32_t size = Read32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > 64) {
        *error = path + ": a fmt chunk of " + std::to_string(size) + " bytes";
        return false;
      }
      uint8_t fmt[64] = {};
      if (!file_.read(reinterpret_cast<char*>(fmt), size)) {
        *error = path + ": the fmt chunk is cut short";
        return false;
      }
      if (size % 2 != 0) file_.ignore(1);
      uint16_t tag = Read16(fmt);
      const uint32_t channels = Read16(fmt + 2);
      const uint32_t rate = Read32(fmt + 4);
      const uint32_t blockAlign = Read16(fmt + 12);
      const uint32_t bits = Read16(fmt + 14);
      uint32_t validBits = bits;
      if (tag == kTagExtensible) {
        if (size < 40 || std::memcmp(fmt + 26, kPcmSubFormatTail, sizeof kPcmSubFormatTail) != 0) {
          *error = path + ": an extensible format whose subformat is not integer PCM";
          return false;
        }
        tag = Read16(fmt + 24);
        validBits = Read16(fmt + 18) != 0 ? Read16(fmt + 18) : bits;
      }
      if (tag != kTagPcm) {
        *error = path + ": format tag " + std::to_string(tag) +
                 " is not integer PCM (16, 24, 24-in-32 or 32-bit PCM are played)";
        return false;
      }
      if (channels == 0 || channels > 16 || rate == 0) {
        *error = path + ": " + std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
        return false;
      }
      const uint32_t container = channels != 0 ? blockAlign / channels : 0;
      if (bits == 16 && container == 2) {
        format_.layout = SampleLayout::Int16;
      } else if (bits == 24 && container == 3) {
        format_.layout = SampleLayout::Int24Packed;
      } else if (bits == 32 && container == 4 && validBits == 24) {
        format_.layout = SampleLayout::Int24In32;
      } else if (bits == 32 && container == 4 && validBits == 32) {
        format_.layout = SampleLayout::Int32;
      } else {
        *error = path + ": " + std::to_string(validBits) + "-bit samples in " + std::to_string(container) +
                 "-byte containers are not supported (16, 24 packed, 24-in-32 or 32-bit PCM)";
        return false;
      }
      format_.channels = channels;
      format_.rate = rate;
      haveFormat = true;
      continue;
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        *error = path + ": the data chunk comes before the fmt chunk";
        return false;
      }
      frames_ = size / (BytesPerSample(format_.layout) * format_.channels);
      left_ = frames_;
      return true;
    }
    file_.ignore(static_cast<std::streamsize>(size) + (size % 2));
  }
}

size_t WavReader::Read(uint8_t* into, size_t frames) {
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(frames, left_));
  const size_t frameBytes = size_t{BytesPerSample(format_.layout)} * format_.channels;
  file_.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(wanted * frameBytes));
  const size_t got = static_cast<size_t>(file_.gcount()) / frameBytes;
  left_ = got < wanted ? 0 : left_ - got;
  return got;
}

WavWriter::~WavWriter() {
  std::string ignored;
  if (open_) Finish(&ignored);
}

bool WavWriter::Create(const std::string& path, const WavFormat& format, std::string* error) {
  path_ = path;
  format_ = format;
  file_.open(path, std::ios::binary | std::ios::trunc);
  if (!file_) {
    *error = path + ": cannot create the file";
    return false;
  }
  open_ = true;
  // The header is written again with its sizes by Finish.
  const std::vector<uint8_t> header(68, 0);
  file_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  return static_cast<bool>(file_);
}

bool WavWriter::Write(const uint8_t* frames, size_t bytes) {
  file_.write(reinterpret_cast<const char*>(frames), static_cast<std::streamsize>(bytes));
  dataBytes_ += bytes;
  return static_cast<bool>(file_);
}

bool WavWriter::Finish(std::string* error) {
  if (!open_) return true;
  open_ = false;
  // An extensible fmt chunk (40 bytes), so that the valid bits of a 32-bit container are kept.
  const uint32_t bytesPerSample = BytesPerSample(format_.layout);
  const uint32_t blockAlign = bytesPerSample * format_.channels;
  std::vector<uint8_t> header;
  header.insert(header.end(), {'R', 'I', 'F', 'F'});
  Put32(header, static_cast<uint32_t>(4 + 8 + 40 + 8 + dataBytes_));
  header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(header, 40);
  Put16(header, kTagExtensible);
  Put16(header, format_.channels);
  Put32(header, format_.rate);
  Put32(header, format_.rate * blockAlign);
  Put16(header, blockAlign);
  Put16(header, bytesPerSample * 8);
  Put16(header, 22);
  Put16(header, ValidBits(format_.layout));
  Put32(header, ChannelMask(format_.channels));
  Put16(header, kTagPcm);
  header.insert(header.end(), std::begin(kPcmSubFormatTail), std::end(kPcmSubFormatTail));
  header.insert(header.end(), {'d', 'a', 't', 'a'});
  Put32(header, static_cast<uint32_t>(dataBytes_));
  file_.seekp(0);
  file_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  file_.close();
  if (!file_) {
    *error = path_ + ": cannot write the file";
    return false;
  }
  return true;
}

}  // namespace audio
