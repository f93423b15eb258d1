// tavorn-audio: an audio program of its own process, driving the units' KS filters as a Windows
// application does: endpoints from the endpoint keys, filters opened by their interface paths,
// pins created with a wave format, audio written and read with overlapped stream requests,
// volume and mute through the node properties, control changes through KS events.
#include <windows.h>
#include <w32/utf.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Endpoints.h"
#include "KsClient.h"
#include "Wav.h"

namespace {

using audio::Endpoint;
using audio::KsFilter;
using audio::KsPin;
using audio::SampleLayout;
using audio::StreamQueue;
using audio::WavFormat;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

const char kHelp[] =
    "Usage: tavorn-audio COMMAND [ARGUMENTS]\n"
    "Plays, records and controls the units' audio endpoints through the kernel streaming driver,\n"
    "on the system root (TAVORN_ROOT).\n"
    "\n"
    "  list                                   the endpoints: number, unit, direction, name, formats\n"
    "  play ENDPOINT FILE.wav                 plays a WAV file (16, 24 packed, 24-in-32, 32-bit PCM)\n"
    "  play ENDPOINT --tone HZ [--seconds S] [--rate R] [--bits 24|32]\n"
    "                                         plays a sine tone (default 2 s, the unit's rate, 32 bits)\n"
    "  record ENDPOINT FILE.wav --seconds S [--rate R] [--bits 24|32]\n"
    "                                         records into a WAV file (24 packed, or 24-in-32: default)\n"
    "  volume ENDPOINT [DB|-inf] [--channel C]\n"
    "                                         reads or sets the endpoint's volume (all channels, or C)\n"
    "  mute ENDPOINT [on|off]                 reads or sets the endpoint's mute\n"
    "  watch ENDPOINT                         prints every control change until Ctrl+C\n"
    "  midi send ENDPOINT HEX...              sends one MIDI message, e.g. 90 3C 64\n"
    "  midi receive ENDPOINT [--count N]      prints the MIDI messages that arrive (until Ctrl+C or N)\n"
    "\n"
    "ENDPOINT is the number `list` shows, or the endpoint's name as `list` shows it (case ignored),\n"
    "prefixed by the unit's serial number and a colon when several units have that name:\n"
    "  tavorn-audio play \"TAV00001:Tavorn Out 1/2\" --tone 440\n"
    "  tavorn-audio record \"TAV00001:Tavorn Analog In 1/2\" take.wav --seconds 5\n"
    "Endpoints appear a moment after their unit is set up by the service.\n"
    "\n"
    "Exit codes: 0 done, 1 failed (no such endpoint, format refused, device gone...), 2 usage.\n";

HANDLE g_stop = nullptr;  // set by Ctrl+C, SIGINT or SIGTERM

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "tavorn-audio: %s\nTry tavorn-audio -h.\n", message.c_str());
  return kUsage;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "tavorn-audio: %s\n", message.c_str());
  return kFailure;
}

// Whether standard output is a terminal (the CRT's _isatty): progress lines only go there.
bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::string ErrorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
      return "the device is gone (its unit was unplugged or the driver stopped)";
    case ERROR_BUSY: return "the endpoint is in use by another program";
    case ERROR_NO_MATCH: return "the driver refused the format";
    case ERROR_OPERATION_ABORTED: return "the request was cancelled";
    default: return "error " + std::to_string(error);
  }
}

// Parsing of numbers given on the command line.
bool ParseUnsigned(const std::string& text, unsigned long low, unsigned long high, unsigned long* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  *value = std::strtoul(text.c_str(), &end, 10);
  return *end == 0 && *value >= low && *value <= high;
}
bool ParseDouble(const std::string& text, double low, double high, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return *end == 0 && std::isfinite(*value) && *value >= low && *value <= high;
}

// The options after the positional arguments of a command.
struct Options {
  std::vector<std::string> positional;
  std::string tone, seconds, rate, bits, channel, count;
};

// Splits arguments into positional ones and the options a command takes; "" or what is wrong.
std::string SplitOptions(int argc, char** argv, int first, const std::vector<std::string>& known, Options* options) {
  for (int i = first; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() > 2 && argument.rfind("--", 0) == 0) {
      if (std::find(known.begin(), known.end(), argument) == known.end()) return "unknown option " + argument;
      if (i + 1 >= argc) return argument + " needs a value";
      std::string* slot = argument == "--tone"      ? &options->tone
                          : argument == "--seconds" ? &options->seconds
                          : argument == "--rate"    ? &options->rate
                          : argument == "--bits"    ? &options->bits
                          : argument == "--channel" ? &options->channel
                                                    : &options->count;
      *slot = argv[++i];
      continue;
    }
    options->positional.push_back(argument);
  }
  return "";
}

// --------------------------------------------------------------------------------------------
// Endpoints and their filters.

struct OpenEndpoint {
  const Endpoint* endpoint = nullptr;
  KsFilter filter;
  ULONG pin = 0;
  ULONG flow = 0;
};

// Finds ENDPOINT and opens its filter; a failure is reported and gives false.
bool OpenByName(const std::vector<Endpoint>& endpoints, const std::string& name, OpenEndpoint* open, int* exitCode) {
  std::string error;
  open->endpoint = audio::ResolveEndpoint(endpoints, name, &error);
  if (open->endpoint == nullptr) {
    *exitCode = Fail(error);
    return false;
  }
  if (const DWORD status = open->filter.Open(open->endpoint->path); status != ERROR_SUCCESS) {
    *exitCode = Fail("cannot open " + open->endpoint->name + ": " + ErrorText(status));
    return false;
  }
  if (const DWORD status = open->filter.FindStreamingPin(&open->pin, &open->flow); status != ERROR_SUCCESS) {
    *exitCode = Fail(open->endpoint->name + ": no streaming pin (" + ErrorText(status) + ")");
    return false;
  }
  return true;
}

std::vector<ks::AudioDataRange> AudioRanges(const KsFilter& filter, ULONG pin) {
  std::vector<std::vector<BYTE>> raw;
  std::vector<ks::AudioDataRange> ranges;
  if (filter.PinDataRanges(pin, &raw) != ERROR_SUCCESS) return ranges;
  for (const auto& bytes : raw) {
    if (bytes.size() < sizeof(ks::AudioDataRange)) continue;
    ks::AudioDataRange range;
    std::memcpy(&range, bytes.data(), sizeof range);
    if (range.DataRange.MajorFormat == ks::kFormatTypeAudio && range.DataRange.SubFormat == ks::kFormatSubtypePcm)
      ranges.push_back(range);
  }
  return ranges;
}

// "PCM 2 ch, 24-32 bit, 44100 48000 96000 Hz" from a pin's ranges.
std::string DescribeRanges(const std::vector<ks::AudioDataRange>& ranges) {
  if (ranges.empty()) return "no PCM formats";
  std::vector<ULONG> rates;
  ULONG channels = 0, lowBits = 0xFFFFFFFF, highBits = 0;
  for (const auto& range : ranges) {
    channels = std::max(channels, range.MaximumChannels);
    lowBits = std::min(lowBits, range.MinimumBitsPerSample);
    highBits = std::max(highBits, range.MaximumBitsPerSample);
    for (ULONG rate : {range.MinimumSampleFrequency, range.MaximumSampleFrequency})
      if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
  }
  std::string text = "PCM " + std::to_string(channels) + " ch, " + std::to_string(lowBits) + "-" +
                     std::to_string(highBits) + " bit,";
  for (ULONG rate : rates) text += " " + std::to_string(rate);
  return text + " Hz";
}

// --------------------------------------------------------------------------------------------
// list

int CmdList(const std::vector<Endpoint>& endpoints) {
  size_t shown = 0;
  std::printf("%-4s %-9s %-9s %-24s %s\n", "#", "Unit", "Direction", "Name", "Formats");
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& endpoint = endpoints[i];
    if (!endpoint.present) continue;
    ++shown;
    std::string formats = audio::KindName(endpoint.kind);
    KsFilter filter;
    ULONG pin = 0, flow = 0;
    if (filter.Open(endpoint.path) != ERROR_SUCCESS) {
      formats = "(cannot be opened)";
    } else if (endpoint.kind != audio::EndpointKind::Midi && filter.FindStreamingPin(&pin, &flow) == ERROR_SUCCESS) {
      formats = DescribeRanges(AudioRanges(filter, pin));
      if (endpoint.kind == audio::EndpointKind::Spdif) formats = "S/PDIF: " + formats;
    } else if (endpoint.kind == audio::EndpointKind::Midi) {
      formats = "MIDI";
    }
    std::printf("%-4zu %-9s %-9s %-24s %s\n", i + 1, endpoint.unit.c_str(), endpoint.render ? "playback" : "recording",
                endpoint.name.c_str(), formats.c_str());
    std::printf("     link %s\n", w32::Utf16ToUtf8(endpoint.path).c_str());
  }
  if (shown == 0) std::printf("no endpoints (is ostreld running, and the service set its units up?)\n");
  return kOk;
}

// --------------------------------------------------------------------------------------------
// play and record

ks::DataFormatWaveExtensible WaveFormat(const WavFormat& format) {
  ks::DataFormatWaveExtensible wave{};
  const WORD bytesPerSample = static_cast<WORD>(audio::BytesPerSample(format.layout));
  wave.DataFormat.FormatSize = sizeof wave;
  wave.DataFormat.MajorFormat = ks::kFormatTypeAudio;
  wave.DataFormat.SubFormat = ks::kFormatSubtypePcm;
  wave.DataFormat.Specifier = ks::kFormatSpecifierWaveFormatEx;
  wave.WaveFormatExt.Format.wFormatTag = ks::kWaveFormatExtensible;
  wave.WaveFormatExt.Format.nChannels = static_cast<WORD>(format.channels);
  wave.WaveFormatExt.Format.nSamplesPerSec = format.rate;
  wave.WaveFormatExt.Format.wBitsPerSample = static_cast<WORD>(bytesPerSample * 8);
  wave.WaveFormatExt.Format.nBlockAlign = static_cast<WORD>(bytesPerSample * format.channels);
  wave.WaveFormatExt.Format.nAvgBytesPerSec = format.rate * bytesPerSample * format.channels;
  wave.WaveFormatExt.Format.cbSize = 22;
  wave.WaveFormatExt.wValidBitsPerSample = static_cast<WORD>(audio::ValidBits(format.layout));
  wave.WaveFormatExt.dwChannelMask = audio::ChannelMask(format.channels);
  wave.WaveFormatExt.SubFormat = ks::kFormatSubtypePcm;
  wave.DataFormat.SampleSize = wave.WaveFormatExt.Format.nBlockAlign;
  return wave;
}

// Why a pin refused a format, from its ranges and the unit's current rate.
std::string RefusalReason(const OpenEndpoint& open, const WavFormat& format, DWORD error) {
  if (error != ERROR_NO_MATCH && error != ERROR_GEN_FAILURE && error != static_cast<DWORD>(ERROR_INVALID_PARAMETER))
    return ErrorText(error);
  const std::vector<ks::AudioDataRange> ranges = AudioRanges(open.filter, open.pin);
  bool rateListed = false;
  ULONG channels = 0, lowBits = 0xFFFFFFFF, highBits = 0;
  std::string rates;
  for (const auto& range : ranges) {
    rateListed |= format.rate >= range.MinimumSampleFrequency && format.rate <= range.MaximumSampleFrequency;
    channels = std::max(channels, range.MaximumChannels);
    lowBits = std::min(lowBits, range.MinimumBitsPerSample);
    highBits = std::max(highBits, range.MaximumBitsPerSample);
    rates += (rates.empty() ? "" : " ") + std::to_string(range.MinimumSampleFrequency);
  }
  const uint32_t bits = audio::BytesPerSample(format.layout) * 8;
  if (!ranges.empty() && !rateListed) return std::to_string(format.rate) + " Hz is not among its rates (" + rates + " Hz)";
  if (!ranges.empty() && format.channels > channels)
    return std::to_string(format.channels) + " channels, it takes at most " + std::to_string(channels);
  if (!ranges.empty() && (bits < lowBits || bits > highBits))
    return std::to_string(bits) + "-bit samples, it takes " + std::to_string(lowBits) + " to " +
           std::to_string(highBits) + " bits";
  if (open.endpoint->engineRate != 0 && open.endpoint->engineRate != format.rate)
    return "the unit runs at " + std::to_string(open.endpoint->engineRate) + " Hz and keeps that rate now; set " +
           std::to_string(format.rate) + " Hz first (tavorn-ctl rate " + std::to_string(format.rate) + ")";
  return "the driver refused " + std::to_string(format.channels) + " channels of " + audio::LayoutName(format.layout) +
         " at " + std::to_string(format.rate) + " Hz (" + ErrorText(error) + ")";
}

// Creates the streaming pin for `format` and pauses it; a failure is reported.
bool CreateStreamingPin(OpenEndpoint& open, const WavFormat& format, KsPin* pin, int* exitCode) {
  const ks::DataFormatWaveExtensible wave = WaveFormat(format);
  if (const DWORD error = pin->Create(open.filter, open.pin, &wave, sizeof wave); error != ERROR_SUCCESS) {
    *exitCode = Fail("format refused by " + open.endpoint->name + ": " + RefusalReason(open, format, error));
    return false;
  }
  if (const DWORD error = pin->StepTo(ks::kPause); error != ERROR_SUCCESS) {
    *exitCode = Fail("cannot start a stream on " + open.endpoint->name + ": " + ErrorText(error));
    return false;
  }
  return true;
}

// The progress line of a long play or record, on a terminal only.
void Progress(const char* verb, uint64_t frames, uint64_t total, uint32_t rate, bool last) {
  if (!OutputIsTerminal()) return;
  std::printf("\r%s %6.1f s / %.1f s", verb, static_cast<double>(frames) / rate, static_cast<double>(total) / rate);
  if (last) std::printf("\n");
  std::fflush(stdout);
}

// How many frames of audio one stream request carries, and how many are in flight: a quarter of
// a second queued, so that a program that is late now and then does not leave a gap.
constexpr uint32_t kRequestMs = 25;
constexpr size_t kRequestsInFlight = 10;
// How long a stream may stand still before it counts as stalled.
constexpr DWORD kStallMs = 10000;

// A source of frames to play: a WAV file or a tone, in the layout the pin was created with.
class Source {
 public:
  virtual ~Source() = default;
  // Fills up to `frames` frames; returns how many (0 at the end).
  virtual size_t Fill(uint8_t* into, size_t frames) = 0;
};

class WavSource final : public Source {
 public:
  explicit WavSource(audio::WavReader& reader, SampleLayout played) : reader_(reader), played_(played) {}
  size_t Fill(uint8_t* into, size_t frames) override {
    const WavFormat& format = reader_.Format();
    if (format.layout == played_) return reader_.Read(into, frames);
    // 16-bit files play as 32-bit samples: the pins take 24 to 32 bits.
    buffer_.resize(frames * format.channels * audio::BytesPerSample(format.layout));
    const size_t got = reader_.Read(buffer_.data(), frames);
    for (size_t s = 0; s < got * format.channels; ++s)
      audio::Int32ToSample(audio::SampleToInt32(buffer_.data() + s * audio::BytesPerSample(format.layout), format.layout),
                           into + s * audio::BytesPerSample(played_), played_);
    return got;
  }

 private:
  audio::WavReader& reader_;
  SampleLayout played_;
  std::vector<uint8_t> buffer_;
};

class ToneSource final : public Source {
 public:
  ToneSource(const WavFormat& format, double hz, uint64_t frames) : format_(format), hz_(hz), left_(frames) {}
  size_t Fill(uint8_t* into, size_t frames) override {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(frames, left_));
    const uint32_t bytes = audio::BytesPerSample(format_.layout);
    for (size_t f = 0; f < count; ++f, ++phase_) {
      // Half of full scale: -6 dBFS.
      const double value = 0.5 * std::sin(2.0 * M_PI * hz_ * static_cast<double>(phase_) / format_.rate);
      const auto sample = static_cast<int32_t>(std::lround(value * 2147483647.0));
      for (uint32_t c = 0; c < format_.channels; ++c)
        audio::Int32ToSample(sample, into + (f * format_.channels + c) * bytes, format_.layout);
    }
    left_ -= count;
    return count;
  }

 private:
  WavFormat format_;
  double hz_;
  uint64_t left_;
  uint64_t phase_ = 0;
};

int Stream(OpenEndpoint& open, KsPin& pin, const WavFormat& format, Source* source, audio::WavWriter* sink,
           uint64_t totalFrames) {
  const bool playing = source != nullptr;
  const uint32_t frameBytes = audio::BytesPerSample(format.layout) * format.channels;
  const uint32_t requestFrames = std::max<uint32_t>(format.rate * kRequestMs / 1000, 1);
  StreamQueue queue(pin.Handle(), playing, kRequestsInFlight, requestFrames * frameBytes);
  uint64_t done = 0;
  bool sourceEnded = false;
  auto sendMore = [&]() -> DWORD {
    while (queue.NextIsFree() && !sourceEnded) {
      std::vector<BYTE>& buffer = queue.NextBuffer();
      size_t frames = requestFrames;
      if (playing) {
        frames = source->Fill(buffer.data(), requestFrames);
        if (frames == 0) {
          // An empty frame marked as the stream's last: the unit knows the stream ended rather
          // than ran dry while the pin still runs.
          sourceEnded = true;
          return queue.Send(0, ks::kStreamEndOfStream);
        }
      } else if (done >= totalFrames) {
        sourceEnded = true;
        break;
      }
      if (const DWORD error = queue.Send(static_cast<DWORD>(frames * frameBytes)); error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
  };
  if (const DWORD error = sendMore(); error != ERROR_SUCCESS)
    return Fail(open.endpoint->name + ": " + ErrorText(error));
  if (const DWORD error = pin.StepTo(ks::kRun); error != ERROR_SUCCESS)
    return Fail("cannot run the stream on " + open.endpoint->name + ": " + ErrorText(error));
  if (!playing) {
    std::printf("recording %s\n", open.endpoint->name.c_str());
    std::fflush(stdout);
  } else if (!OutputIsTerminal()) {
    std::printf("playing %s\n", open.endpoint->name.c_str());
    std::fflush(stdout);
  }
  const char* verb = playing ? "playing" : "recording";
  bool interrupted = false;
  while (queue.Pending() > 0) {
    const std::vector<BYTE>* data = nullptr;
    DWORD used = 0, error = ERROR_SUCCESS;
    const DWORD wait = queue.WaitOldest(g_stop, kStallMs, &data, &used, &error);
    if (wait == WAIT_OBJECT_0 + 1) {
      interrupted = true;
      break;
    }
    if (wait == WAIT_TIMEOUT)
      return Fail(open.endpoint->name + ": no audio moved for " + std::to_string(kStallMs / 1000) +
                  " s (is the unit streaming?)");
    if (wait != WAIT_OBJECT_0) return Fail(open.endpoint->name + ": waiting failed");
    if (error != ERROR_SUCCESS) {
      if (totalFrames != 0) Progress(verb, done, totalFrames, format.rate, true);
      return Fail(open.endpoint->name + ": " + ErrorText(error));
    }
    if (playing) {
      done += used / frameBytes;
    } else {
      const uint64_t wanted = std::min<uint64_t>(used / frameBytes, totalFrames - done);
      if (wanted > 0 && !sink->Write(data->data(), static_cast<size_t>(wanted * frameBytes)))
        return Fail("cannot write the recording");
      done += wanted;
    }
    if (totalFrames != 0) Progress(verb, done, totalFrames, format.rate, false);
    if (!playing && done >= totalFrames) {
      // Everything wanted is recorded: the pin pauses while reads are still queued, so that the
      // unit never finds the recorder without room; the queue cancels them after.
      pin.StepTo(ks::kPause);
      break;
    }
    if (const DWORD sendError = sendMore(); sendError != ERROR_SUCCESS)
      return Fail(open.endpoint->name + ": " + ErrorText(sendError));
  }
  if (totalFrames != 0) Progress(verb, done, totalFrames, format.rate, true);
  // Stopped and closed now when every frame is back; after an interruption the queue cancels
  // its frames first and the caller's pin closes after it.
  if (queue.Pending() == 0) pin.Close();
  if (interrupted) std::printf("stopped after %.1f s\n", static_cast<double>(done) / format.rate);
  return kOk;
}

bool ParseBits(const std::string& text, SampleLayout* layout, std::string* error) {
  if (text.empty() || text == "32") {
    *layout = SampleLayout::Int24In32;
    return true;
  }
  if (text == "24") {
    *layout = SampleLayout::Int24Packed;
    return true;
  }
  *error = "--bits takes 24 or 32";
  return false;
}

int CmdPlay(int argc, char** argv) {
  Options options;
  if (std::string error = SplitOptions(argc, argv, 2, {"--tone", "--seconds", "--rate", "--bits"}, &options);
      !error.empty())
    return Usage(error);
  const bool tone = !options.tone.empty();
  if (options.positional.size() != (tone ? 1u : 2u))
    return Usage(tone ? "play ENDPOINT --tone HZ takes no file" : "play takes ENDPOINT and FILE.wav (or --tone HZ)");
  if (!tone && (!options.seconds.empty() || !options.rate.empty() || !options.bits.empty()))
    return Usage("--seconds, --rate and --bits go with --tone; a file plays in its own format");
  double hz = 0, seconds = 2;
  unsigned long rate = 0;
  SampleLayout layout = SampleLayout::Int32;
  if (tone) {
    std::string error;
    if (!ParseDouble(options.tone, 1, 96000, &hz)) return Usage("--tone takes 1 to 96000 Hz");
    if (!options.seconds.empty() && !ParseDouble(options.seconds, 0.01, 86400, &seconds))
      return Usage("--seconds takes 0.01 to 86400");
    if (!options.rate.empty() && !ParseUnsigned(options.rate, 8000, 384000, &rate))
      return Usage("--rate takes 8000 to 384000 Hz");
    if (!options.bits.empty() && !ParseBits(options.bits, &layout, &error)) return Usage(error);
    if (options.bits == "32" || options.bits.empty()) layout = SampleLayout::Int32;
  }

  audio::WavReader reader;
  WavFormat format;
  if (!tone) {
    std::string error;
    if (!reader.Open(options.positional[1], &error)) return Fail(error);
    format = reader.Format();
    if (format.layout == SampleLayout::Int16) format.layout = SampleLayout::Int32;
  }

  const std::vector<Endpoint> endpoints = audio::EnumerateEndpoints();
  OpenEndpoint open;
  int exitCode = kOk;
  if (!OpenByName(endpoints, options.positional[0], &open, &exitCode)) return exitCode;
  if (open.flow != ks::kDataFlowIn || open.endpoint->kind == audio::EndpointKind::Midi)
    return Fail(open.endpoint->name + " is not an audio playback endpoint");
  if (tone) {
    const std::vector<ks::AudioDataRange> ranges = AudioRanges(open.filter, open.pin);
    format.channels = ranges.empty() ? 2 : std::max<ULONG>(1, ranges.front().MaximumChannels);
    format.rate = rate != 0 ? static_cast<uint32_t>(rate) : open.endpoint->engineRate != 0 ? open.endpoint->engineRate
                                                                                            : 48000;
    format.layout = layout;
  }
  KsPin pin;
  if (!CreateStreamingPin(open, format, &pin, &exitCode)) return exitCode;
  if (tone) {
    const auto frames = static_cast<uint64_t>(std::llround(seconds * format.rate));
    ToneSource source(format, hz, frames);
    return Stream(open, pin, format, &source, nullptr, frames);
  }
  WavSource source(reader, format.layout);
  return Stream(open, pin, format, &source, nullptr, reader.Frames());
}

int CmdRecord(int argc, char** argv) {
  Options options;
  if (std::string error = SplitOptions(argc, argv, 2, {"--seconds", "--rate", "--bits"}, &options); !error.empty())
    return Usage(error);
  if (options.positional.size() != 2) return Usage("record takes ENDPOINT and FILE.wav");
  double seconds = 0;
  if (options.seconds.empty()) return Usage("record needs --seconds S");
  if (!ParseDouble(options.seconds, 0.01, 86400, &seconds)) return Usage("--seconds takes 0.01 to 86400");
  unsigned long rate = 0;
  if (!options.rate.empty() && !ParseUnsigned(options.rate, 8000, 384000, &rate))
    return Usage("--rate takes 8000 to 384000 Hz");
  SampleLayout layout = SampleLayout::Int24In32;
  std::string error;
  if (!ParseBits(options.bits, &layout, &error)) return Usage(error);

  const std::vector<Endpoint> endpoints = audio::EnumerateEndpoints();
  OpenEndpoint open;
  int exitCode = kOk;
  if (!OpenByName(endpoints, options.positional[0], &open, &exitCode)) return exitCode;
  if (open.flow != ks::kDataFlowOut || open.endpoint->kind == audio::EndpointKind::Midi)
    return Fail(open.endpoint->name + " is not an audio recording endpoint");
  const std::vector<ks::AudioDataRange> ranges = AudioRanges(open.filter, open.pin);
  WavFormat format;
  format.channels = ranges.empty() ? 2 : std::max<ULONG>(1, ranges.front().MaximumChannels);
  format.rate = rate != 0 ? static_cast<uint32_t>(rate) : open.endpoint->engineRate != 0 ? open.endpoint->engineRate
                                                                                          : 48000;
  format.layout = layout;
  KsPin pin;
  if (!CreateStreamingPin(open, format, &pin, &exitCode)) return exitCode;
  audio::WavWriter writer;
  if (!writer.Create(options.positional[1], format, &error)) return Fail(error);
  const auto frames = static_cast<uint64_t>(std::llround(seconds * format.rate));
  const int result = Stream(open, pin, format, nullptr, &writer, frames);
  if (!writer.Finish(&error)) return Fail(error);
  return result;
}

// --------------------------------------------------------------------------------------------
// volume, mute, watch

constexpr double kUnitsPerDb = 65536.0;

std::string Db(LONG level) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f dB", level / kUnitsPerDb);
  return text;
}

struct Controls {
  LONG volumeNode = -1;
  LONG muteNode = -1;
  ULONG channels = 0;
  LONG minimum = 0, maximum = 0;
};

Controls FindControls(const OpenEndpoint& open) {
  Controls controls;
  controls.volumeNode = open.filter.FindNode(ks::kNodeTypeVolume);
  controls.muteNode = open.filter.FindNode(ks::kNodeTypeMute);
  if (controls.volumeNode >= 0)
    open.filter.VolumeRange(static_cast<ULONG>(controls.volumeNode), &controls.channels, &controls.minimum,
                            &controls.maximum);
  if (controls.channels == 0) {
    const std::vector<ks::AudioDataRange> ranges = AudioRanges(open.filter, open.pin);
    controls.channels = ranges.empty() ? 2 : ranges.front().MaximumChannels;
  }
  return controls;
}

// "volume -12.00 dB, -12.00 dB; mute off" for the endpoint's controls.
std::string DescribeControls(const OpenEndpoint& open, const Controls& controls) {
  std::string text;
  if (controls.volumeNode >= 0) {
    text += "volume";
    for (ULONG c = 0; c < controls.channels; ++c) {
      LONG level = 0;
      const DWORD error = open.filter.GetNodeValue(static_cast<ULONG>(controls.volumeNode), ks::kAudioVolumeLevel,
                                                   static_cast<LONG>(c), &level);
      text += (c == 0 ? " " : ", ") + (error == ERROR_SUCCESS ? Db(level) : "?");
    }
  }
  if (controls.muteNode >= 0) {
    LONG muted = 0;
    const DWORD error = open.filter.GetNodeValue(static_cast<ULONG>(controls.muteNode), ks::kAudioMute, 0, &muted);
    text += std::string(text.empty() ? "" : "; ") + "mute " + (error != ERROR_SUCCESS ? "?" : muted ? "on" : "off");
  }
  return text.empty() ? "no controls" : text;
}

// Sets `property` of `node` to `value` on every channel of the endpoint, or on channel `only`
// (1-based) when it is not 0; false with the failure reported and its exit code in `exitCode`.
bool SetOnChannels(const OpenEndpoint& open, const Controls& controls, LONG node, ULONG property, LONG value,
                   unsigned long only, int* exitCode) {
  for (ULONG c = 0; c < controls.channels; ++c) {
    if (only != 0 && c + 1 != only) continue;
    const DWORD error = open.filter.SetNodeValue(static_cast<ULONG>(node), property, static_cast<LONG>(c), value);
    if (error != ERROR_SUCCESS) {
      *exitCode = Fail(open.endpoint->name + ": " + ErrorText(error));
      return false;
    }
  }
  return true;
}

int CmdVolume(int argc, char** argv) {
  Options options;
  if (std::string error = SplitOptions(argc, argv, 2, {"--channel"}, &options); !error.empty()) return Usage(error);
  if (options.positional.empty() || options.positional.size() > 2) return Usage("volume takes ENDPOINT [DB|-inf]");
  double db = 0;
  const bool set = options.positional.size() == 2;
  const bool silence = set && options.positional[1] == "-inf";
  if (set && !silence && !ParseDouble(options.positional[1], -200, 50, &db))
    return Usage("volume takes a level in dB (e.g. -12.5) or -inf");
  const std::vector<Endpoint> endpoints = audio::EnumerateEndpoints();
  OpenEndpoint open;
  int exitCode = kOk;
  if (!OpenByName(endpoints, options.positional[0], &open, &exitCode)) return exitCode;
  const Controls controls = FindControls(open);
  if (controls.volumeNode < 0) return Fail(open.endpoint->name + " has no volume control");
  unsigned long channel = 0;
  const bool oneChannel = !options.channel.empty();
  if (oneChannel && !ParseUnsigned(options.channel, 1, controls.channels, &channel))
    return Usage("--channel takes 1 to " + std::to_string(controls.channels) + " for " + open.endpoint->name);
  if (!set) {
    std::printf("%s: %s\n", open.endpoint->name.c_str(), DescribeControls(open, controls).c_str());
    return kOk;
  }
  LONG level = silence ? controls.minimum : static_cast<LONG>(std::lround(db * kUnitsPerDb));
  if (!silence && controls.minimum < controls.maximum && (level < controls.minimum || level > controls.maximum))
    return Fail(open.endpoint->name + " takes " + Db(controls.minimum) + " to " + Db(controls.maximum));
  if (!SetOnChannels(open, controls, controls.volumeNode, ks::kAudioVolumeLevel, level, channel, &exitCode))
    return exitCode;
  std::printf("%s: %s\n", open.endpoint->name.c_str(), DescribeControls(open, controls).c_str());
  return kOk;
}

int CmdMute(int argc, char** argv) {
  Options options;
  if (std::string error = SplitOptions(argc, argv, 2, {}, &options); !error.empty()) return Usage(error);
  if (options.positional.empty() || options.positional.size() > 2) return Usage("mute takes ENDPOINT [on|off]");
  const bool set = options.positional.size() == 2;
  if (set && options.positional[1] != "on" && options.positional[1] != "off") return Usage("mute takes on or off");
  const std::vector<Endpoint> endpoints = audio::EnumerateEndpoints();
  OpenEndpoint open;
  int exitCode = kOk;
  if (!OpenByName(endpoints, options.positional[0], &open, &exitCode)) return exitCode;
  const Controls controls = FindControls(open);
  if (controls.muteNode < 0) return Fail(open.endpoint->name + " has no mute control");
  if (set && !SetOnChannels(open, controls, controls.muteNode, ks::kAudioMute, options.positional[1] == "on" ? 1 : 0,
                            0, &exitCode))
    return exitCode;
  std::printf("%s: %s\n", open.endpoint->name.c_str(), DescribeControls(open, controls).c_str());
  return kOk;
}

int CmdWatch(int argc, char** argv) {
  Options options;
  if (std::string error = SplitOptions(argc, argv, 2, {}, &options); !error.empty()) return Usage(error);
  if (options.positional.size() != 1) return Usage("watch takes ENDPOINT");
  const std::vector<Endpoint> endpoints = audio::EnumerateEndpoints();
  OpenEndpoint open;
  int exitCode = kOk;
  if (!OpenByName(endpoints, options.positional[0], &open, &exitCode)) return exitCode;
  const Controls controls = FindControls(open);
  // One event per control node, each with its own event handle.
  struct Watched {
    LONG node;
    HANDLE event;
    ks::EventData data;
  };
  std::vector<Watched> watched;
  for (LONG node : {controls.volumeNode, controls.muteNode}) {
    if (node < 0) continue;
    Watched entry{node, CreateEventW(nullptr, FALSE, FALSE, nullptr), {}};
    entry.data.NotificationType = ks::kEventNotifyByHandle;
    entry.data.Event = entry.event;
    ks::NodeEvent request{};
    request.Event.Set = ks::kEventSetAudioControlChange;
    request.Event.Id = ks::kEventControlChange;
    request.Event.Flags = ks::kEventEnable | ks::kEventTopology;
    request.NodeId = static_cast<ULONG>(node);
    const DWORD error = audio::Control(open.filter.Handle(), ks::kIoctlEnableEvent, &request, sizeof request,
                                       &entry.data, sizeof entry.data);
    if (error != ERROR_SUCCESS) {
      CloseHandle(entry.event);
      for (Watched& w : watched) CloseHandle(w.event);
      return Fail(open.endpoint->name + ": cannot watch its controls: " + ErrorText(error));
    }
    watched.push_back(entry);
  }
  if (watched.empty()) return Fail(open.endpoint->name + " has no controls to watch");
  std::printf("watching %s: %s (Ctrl+C to stop)\n", open.endpoint->name.c_str(), DescribeControls(open, controls).c_str());
  std::fflush(stdout);
  std::vector<HANDLE> handles{g_stop};
  for (const Watched& w : watched) handles.push_back(w.event);
  int result = kOk;
  for (;;) {
    // A gone device is noticed by the next read of the controls.
    const DWORD wait = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
    if (wait == WAIT_OBJECT_0) break;
    if (wait == WAIT_TIMEOUT) {
      LONG value = 0;
      const DWORD error = open.filter.GetNodeValue(static_cast<ULONG>(watched.front().node),
                                                   watched.front().node == controls.volumeNode ? ks::kAudioVolumeLevel
                                                                                               : ks::kAudioMute,
                                                   0, &value);
      if (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_FILE_NOT_FOUND) {
        result = Fail(open.endpoint->name + ": " + ErrorText(error));
        break;
      }
      continue;
    }
    if (wait < WAIT_OBJECT_0 + 1 || wait >= WAIT_OBJECT_0 + handles.size()) {
      result = Fail("waiting failed");
      break;
    }
    std::printf("control change: %s\n", DescribeControls(open, controls).c_str());
    std::fflush(stdout);
  }
  for (Watched& w : watched) {
    audio::Control(open.filter.Handle(), ks::kIoctlDisableEvent, &w.data, sizeof w.data, nullptr, 0);
    CloseHandle(w.event);
  }
  return result;
}

// --------------------------------------------------------------------------------------------
// midi

constexpr DWORD kMidiFrameBytes = 64;  // what the MIDI pins frame: an event header and 56 bytes

bool CreateMidiPin(OpenEndpoint& open, KsPin* pin, int* exitCode) {
  ks::DataFormatHeader format{};
  format.FormatSize = sizeof format;
  format.MajorFormat = ks::kFormatTypeMusic;
  format.SubFormat = ks::kFormatSubtypeMidi;
  format.Specifier = ks::kFormatSpecifierNone;
  if (const DWORD error = pin->Create(open.filter, open.pin, &format, sizeof format); error != ERROR_SUCCESS) {
    *exitCode = Fail("cannot open a MIDI stream on " + open.endpoint->name + ": " + ErrorText(error));
    return false;
  }
  if (const DWORD error = pin->StepTo(ks::kRun); error != ERROR_SUCCESS) {
    *exitCode = Fail("cannot run the MIDI stream on " + open.endpoint->name + ": " + ErrorText(error));
    return false;
  }
  return true;
}

int CmdMidiSend(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return Usage("midi send takes ENDPOINT and the message's bytes in hexadecimal");
  std::vector<BYTE> bytes;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& text = arguments[i];
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || text.size() > 2 || *end != 0 || value > 0xFF)
      return Usage("\"" + text + "\" is not a byte in hexadecimal (00 to FF)");
    bytes.push_back(static_cast<BYTE>(value));
  }
  if (bytes.size() > kMidiFrameBytes - sizeof(ks::MusicFormat))
    return Usage("a message holds at most " + std::to_string(kMidiFrameBytes - sizeof(ks::MusicFormat)) + " bytes");
  const std::vector<Endpoint> endpoints = audio::EnumerateEndpoints();
  OpenEndpoint open;
  int exitCode = kOk;
  if (!OpenByName(endpoints, arguments[0], &open, &exitCode)) return exitCode;
  if (open.endpoint->kind != audio::EndpointKind::Midi || open.flow != ks::kDataFlowIn)
    return Fail(open.endpoint->name + " is not a MIDI output");
  KsPin pin;
  if (!CreateMidiPin(open, &pin, &exitCode)) return exitCode;
  StreamQueue queue(pin.Handle(), true, 1, kMidiFrameBytes);
  std::vector<BYTE>& frame = queue.NextBuffer();
  const ks::MusicFormat event{0, static_cast<ULONG>(bytes.size())};
  std::memcpy(frame.data(), &event, sizeof event);
  std::memcpy(frame.data() + sizeof event, bytes.data(), bytes.size());
  const DWORD used = static_cast<DWORD>((sizeof event + bytes.size() + 3) & ~size_t{3});
  if (const DWORD error = queue.Send(used); error != ERROR_SUCCESS)
    return Fail(open.endpoint->name + ": " + ErrorText(error));
  const std::vector<BYTE>* data = nullptr;
  DWORD taken = 0, error = ERROR_SUCCESS;
  const DWORD wait = queue.WaitOldest(g_stop, kStallMs, &data, &taken, &error);
  if (wait == WAIT_TIMEOUT) return Fail(open.endpoint->name + ": the message was not sent within 10 s");
  if (wait != WAIT_OBJECT_0) return Fail("interrupted before the message was sent");
  if (error != ERROR_SUCCESS) return Fail(open.endpoint->name + ": " + ErrorText(error));
  std::printf("sent %zu bytes to %s\n", bytes.size(), open.endpoint->name.c_str());
  return kOk;
}

int CmdMidiReceive(int argc, char** argv) {
  Options options;
  if (std::string error = SplitOptions(argc, argv, 3, {"--count"}, &options); !error.empty()) return Usage(error);
  if (options.positional.size() != 1) return Usage("midi receive takes ENDPOINT");
  unsigned long count = 0;
  if (!options.count.empty() && !ParseUnsigned(options.count, 1, 1000000, &count))
    return Usage("--count takes 1 to 1000000");
  const std::vector<Endpoint> endpoints = audio::EnumerateEndpoints();
  OpenEndpoint open;
  int exitCode = kOk;
  if (!OpenByName(endpoints, options.positional[0], &open, &exitCode)) return exitCode;
  if (open.endpoint->kind != audio::EndpointKind::Midi || open.flow != ks::kDataFlowOut)
    return Fail(open.endpoint->name + " is not a MIDI input");
  KsPin pin;
  if (!CreateMidiPin(open, &pin, &exitCode)) return exitCode;
  StreamQueue queue(pin.Handle(), false, 8, kMidiFrameBytes);
  while (queue.NextIsFree())
    if (const DWORD error = queue.Send(0); error != ERROR_SUCCESS)
      return Fail(open.endpoint->name + ": " + ErrorText(error));
  std::printf("receiving from %s (Ctrl+C to stop)\n", open.endpoint->name.c_str());
  std::fflush(stdout);
  unsigned long received = 0;
  for (;;) {
    const std::vector<BYTE>* data = nullptr;
    DWORD used = 0, error = ERROR_SUCCESS;
    const DWORD wait = queue.WaitOldest(g_stop, INFINITE, &data, &used, &error);
    if (wait != WAIT_OBJECT_0) break;
    if (error != ERROR_SUCCESS) return Fail(open.endpoint->name + ": " + ErrorText(error));
    ks::MusicFormat event{};
    if (used >= sizeof event) {
      std::memcpy(&event, data->data(), sizeof event);
      const size_t size = std::min<size_t>(event.ByteCount, used - sizeof event);
      if (size > 0) {
        std::printf("%6u ms:", event.TimeDeltaMs);
        for (size_t i = 0; i < size; ++i) std::printf(" %02X", (*data)[sizeof event + i]);
        std::printf("\n");
        std::fflush(stdout);
        if (count != 0 && ++received >= count) break;
      }
    }
    if (const DWORD sendError = queue.Send(0); sendError != ERROR_SUCCESS)
      return Fail(open.endpoint->name + ": " + ErrorText(sendError));
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("a command is needed");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return kOk;
    }
  int result = kUsage;
  if (command == "list") {
    result = argc == 2 ? CmdList(audio::EnumerateEndpoints()) : Usage("list takes no arguments");
  } else if (command == "play") {
    result = CmdPlay(argc, argv);
  } else if (command == "record") {
    result = CmdRecord(argc, argv);
  } else if (command == "volume") {
    result = CmdVolume(argc, argv);
  } else if (command == "mute") {
    result = CmdMute(argc, argv);
  } else if (command == "watch") {
    result = CmdWatch(argc, argv);
  } else if (command == "midi") {
    const std::string what = argc > 2 ? argv[2] : "";
    if (what == "send")
      result = CmdMidiSend(std::vector<std::string>(argv + 3, argv + argc));
    else if (what == "receive")
      result = CmdMidiReceive(argc, argv);
    else
      result = Usage("midi takes send or receive");
  } else {
    result = Usage("unknown command " + command);
  }
  std::fflush(stdout);
  return result;
}
