// Data intersection of the three filter kinds: given a caller's range and one of the pin's own
// ranges, the format that the pin's object will accept (PCM: 24 valid bits in 32-bit containers
// at the unit's current rate; S/PDIF: AC-3 over IEC 61937, or PCM for a PCM range; MIDI: the
// MIDI format). PASSIVE_LEVEL, in ks.sys property processing.
#include "EndpointFilterFactory.h"
#include "StreamingDevice.h"

namespace {

constexpr ULONG kPcmFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
// A DirectSound format: the KSDATAFORMAT, the buffer description's flags and control words, then
// the wave format.
constexpr ULONG kDsoundWaveFormatOffset = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG);
constexpr ULONG kDsoundFormatSize = kDsoundWaveFormatOffset + sizeof(WAVEFORMATEXTENSIBLE);
constexpr ULONG kMidiFormatSize = sizeof(KSDATAFORMAT);
static_assert(kDsoundFormatSize == 112 && kPcmFormatSize == 104);

// The PCM formats the pins are offered: 24 significant bits in 32-bit containers.
constexpr WORD kContainerBits = 32;
constexpr WORD kValidBits = 24;
// AC-3 over S/PDIF travels as 16-bit words.
constexpr WORD kIec61937Bits = 16;
// MaximumChannels of a caller's range that accepts any count.
constexpr LONG kAnyChannels = -1;

// Speaker positions of the usual channel counts.
struct SpeakerLayout {
  ULONG Channels;
  DWORD Mask;
};
constexpr SpeakerLayout kSpeakerLayouts[] = {
    {1, 0x4},    // front centre
    {2, 0x3},    // front left, front right
    {4, 0x33},   // front left/right, back left/right
    {6, 0x3F},   // 5.1
    {8, 0x63F},  // 7.1: 5.1 with side left/right
};

DWORD SpeakerMask(ULONG channels) {
  for (const SpeakerLayout& layout : kSpeakerLayouts)
    if (layout.Channels == channels) return layout.Mask;
  return 0;
}

const GUID kNullGuid = {};

// The caller's audio range, or null for a wildcard (any specifier).
const KSDATARANGE_AUDIO* CallerAudioRange(PKSDATARANGE caller) {
  return caller->Specifier == kNullGuid ? nullptr : reinterpret_cast<const KSDATARANGE_AUDIO*>(caller);
}

BOOLEAN BitsOverlap(const KSDATARANGE_AUDIO& caller, const KSDATARANGE_AUDIO& own) {
  return caller.MaximumBitsPerSample >= own.MinimumBitsPerSample &&
         own.MaximumBitsPerSample >= caller.MinimumBitsPerSample;
}

BOOLEAN RatesOverlap(const KSDATARANGE_AUDIO& caller, const KSDATARANGE_AUDIO& own) {
  return caller.MaximumSampleFrequency >= own.MinimumSampleFrequency &&
         own.MaximumSampleFrequency >= caller.MinimumSampleFrequency;
}

// The caller's channel count read signed (-1: any). A caller asking for no channels gets none; a
// stereo range serves only stereo or any-count callers.
BOOLEAN ChannelsFit(const KSDATARANGE_AUDIO& caller, const KSDATARANGE_AUDIO& own) {
  const auto asked = static_cast<LONG>(caller.MaximumChannels);
  if (asked == 0) return FALSE;
  if (static_cast<LONG>(own.MaximumChannels) < asked) return FALSE;
  return own.MaximumChannels != 2 || asked == 2 || asked == kAnyChannels;
}

// The channel count offered: the smaller of the caller's and the range's, brought down to the
// largest count a playback pin maps onto its endpoint.
ULONG OfferedChannels(const KSDATARANGE_AUDIO* caller, const KSDATARANGE_AUDIO& own, BOOLEAN render) {
  ULONG channels = own.MaximumChannels;
  if (caller != nullptr && caller->MaximumChannels < channels) channels = caller->MaximumChannels;
  if (render)
    while (channels > 1 && !PcmRendererPin::MapsChannels(channels, own.MaximumChannels)) --channels;
  return channels;
}

// How a routine answers a size query: STATUS_SUCCESS when the format fits and is to be written.
NTSTATUS SizeQuery(ULONG formatSize, ULONG bufferSize, PULONG dataSize) {
  if (bufferSize == 0) {
    *dataSize = formatSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  return bufferSize < formatSize ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// Writes the header of the pin's range with the format's size and sample size, and zeroes the
// rest of the format.
VOID WriteHeader(PVOID data, const KSDATARANGE& own, ULONG formatSize, ULONG sampleSize) {
  RtlZeroMemory(data, formatSize);
  KSDATAFORMAT header;
  RtlCopyMemory(&header, &own, sizeof(header));
  header.FormatSize = formatSize;
  header.SampleSize = sampleSize;
  RtlCopyMemory(data, &header, sizeof(header));
}

// A PCM format of `channels` channels at `rate`, its wave format at `waveOffset`.
VOID WritePcmFormat(PVOID data, const KSDATARANGE& own, ULONG formatSize, ULONG waveOffset, ULONG channels,
                    ULONG rate) {
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = static_cast<WORD>(channels);
  wave.Format.nSamplesPerSec = rate;
  wave.Format.wBitsPerSample = kContainerBits;
  wave.Format.nBlockAlign = static_cast<WORD>(channels * (kContainerBits / 8));
  wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
  wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wave.Samples.wValidBitsPerSample = kValidBits;
  wave.dwChannelMask = SpeakerMask(channels);
  wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  WriteHeader(data, own, formatSize, wave.Format.nBlockAlign);
  RtlCopyMemory(static_cast<PUCHAR>(data) + waveOffset, &wave, sizeof(wave));
}

// The AC-3 format of the S/PDIF range: its channels at its highest rate.
VOID WriteIec61937Format(PVOID data, const KSDATARANGE_AUDIO& own, ULONG formatSize, ULONG waveOffset) {
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
  wave.nChannels = static_cast<WORD>(own.MaximumChannels);
  wave.nSamplesPerSec = own.MaximumSampleFrequency;
  wave.wBitsPerSample = kIec61937Bits;
  wave.nBlockAlign = static_cast<WORD>(own.MaximumChannels * (kIec61937Bits / 8));
  wave.nAvgBytesPerSec = wave.nBlockAlign * wave.nSamplesPerSec;
  wave.cbSize = 0;
  WriteHeader(data, own.DataRange, formatSize, wave.nBlockAlign);
  RtlCopyMemory(static_cast<PUCHAR>(data) + waveOffset, &wave, sizeof(wave));
}

}  // namespace

NTSTATUS PcmFilterBuilder::Intersect(PIRP, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                                     ULONG bufferSize, PVOID data, PULONG dataSize) {
  PAGED_CODE();
  if (descriptorRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
  const auto& own = *reinterpret_cast<const KSDATARANGE_AUDIO*>(descriptorRange);
  m_device->RefreshSettings();
  DeviceSettings settings;
  m_device->Settings(&settings);

  const KSDATARANGE_AUDIO* caller = CallerAudioRange(callerRange);
  if (caller != nullptr) {
    if (callerRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    // With a fixed rate the caller must take the unit's; otherwise the ranges must overlap.
    const BOOLEAN rates = settings.RateChangeAllowed
                              ? RatesOverlap(*caller, own)
                              : caller->MaximumSampleFrequency >= settings.SampleRate &&
                                    own.MaximumSampleFrequency >= caller->MinimumSampleFrequency;
    if (!rates || !BitsOverlap(*caller, own) || !ChannelsFit(*caller, own)) return STATUS_NO_MATCH;
  }
  if (!(descriptorRange->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NO_MATCH;
  const NTSTATUS status = SizeQuery(kPcmFormatSize, bufferSize, dataSize);
  if (status != STATUS_SUCCESS) return status;

  const BOOLEAN render = pin != nullptr && PinClassOf(pin->PinId) == PinClassPcmRenderer;
  WritePcmFormat(data, own.DataRange, kPcmFormatSize, sizeof(KSDATAFORMAT), OfferedChannels(caller, own, render),
                 settings.SampleRate);
  *dataSize = kPcmFormatSize;
  return STATUS_SUCCESS;
}

NTSTATUS SpdifFilterBuilder::Intersect(PIRP, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                                       ULONG bufferSize, PVOID data, PULONG dataSize) {
  PAGED_CODE();
  if (pin == nullptr || descriptorRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
  const auto& own = *reinterpret_cast<const KSDATARANGE_AUDIO*>(descriptorRange);
  const KSDATARANGE_AUDIO* caller = CallerAudioRange(callerRange);
  if (caller != nullptr && callerRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;

  ULONG formatSize;
  ULONG waveOffset;
  if (descriptorRange->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    formatSize = kPcmFormatSize;
    waveOffset = sizeof(KSDATAFORMAT);
  } else if (descriptorRange->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
    formatSize = kDsoundFormatSize;
    waveOffset = kDsoundWaveFormatOffset;
  } else {
    return STATUS_NO_MATCH;
  }

  // The S/PDIF streaming pin carries AC-3 for its AC-3 ranges and PCM for its PCM ranges; the
  // PCM pin published before Windows Vista carries PCM.
  const ULONG spdifPin = IsVistaOrLater ? kSpdifPinVista : kSpdifPinXp;
  const BOOLEAN pcmPin = !IsVistaOrLater && pin->PinId == kPcmPinXp;
  const BOOLEAN ac3 = descriptorRange->SubFormat == KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
  if (pin->PinId == spdifPin && ac3) {
    if (caller != nullptr &&
        (!RatesOverlap(*caller, own) || !BitsOverlap(*caller, own) || caller->MaximumChannels == 0))
      return STATUS_NO_MATCH;
    const NTSTATUS status = SizeQuery(formatSize, bufferSize, dataSize);
    if (status != STATUS_SUCCESS) return status;
    WriteIec61937Format(data, own, formatSize, waveOffset);
  } else if (pcmPin || (pin->PinId == spdifPin && descriptorRange->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) {
    DeviceSettings settings;
    m_device->Settings(&settings);
    if (caller != nullptr &&
        (caller->MinimumSampleFrequency > settings.SampleRate || caller->MaximumSampleFrequency < settings.SampleRate ||
         !BitsOverlap(*caller, own) || !ChannelsFit(*caller, own)))
      return STATUS_NO_MATCH;
    const NTSTATUS status = SizeQuery(formatSize, bufferSize, dataSize);
    if (status != STATUS_SUCCESS) return status;
    WritePcmFormat(data, own.DataRange, formatSize, waveOffset, OfferedChannels(caller, own, TRUE),
                   settings.SampleRate);
  } else {
    return STATUS_NO_MATCH;
  }
  *dataSize = formatSize;
  return STATUS_SUCCESS;
}

NTSTATUS MidiFilterBuilder::Intersect(PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                                      ULONG bufferSize, PVOID data, PULONG dataSize) {
  PAGED_CODE();
  if (descriptorRange->FormatSize < sizeof(KSDATARANGE_MUSIC)) return STATUS_NO_MATCH;
  const auto& own = *reinterpret_cast<const KSDATARANGE_MUSIC*>(descriptorRange);
  if (!(callerRange->Specifier == kNullGuid)) {
    if (callerRange->FormatSize < sizeof(KSDATARANGE_MUSIC)) return STATUS_NO_MATCH;
    const auto& caller = *reinterpret_cast<const KSDATARANGE_MUSIC*>(callerRange);
    if (!(caller.Technology == own.Technology)) return STATUS_NO_MATCH;
  }
  const NTSTATUS status = SizeQuery(kMidiFormatSize, bufferSize, dataSize);
  if (status != STATUS_SUCCESS) return status;
  KSDATAFORMAT format{};
  format.FormatSize = kMidiFormatSize;
  format.MajorFormat = own.DataRange.MajorFormat;
  format.SubFormat = own.DataRange.SubFormat;
  format.Specifier = own.DataRange.Specifier;
  RtlCopyMemory(data, &format, sizeof(format));
  *dataSize = kMidiFormatSize;
  return STATUS_SUCCESS;
}
