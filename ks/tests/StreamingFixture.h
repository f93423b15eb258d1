// What the tests of tavornks's pins share: a unit with one endpoint of each kind, the formats a
// client builds, and a fixture that loads the driver above a streaming lower driver, opens
// filters and creates pins, and closes them and unloads the driver (with no pool left) after the
// test.
#pragma once

#include <ks/client.h>
#include <ksmedia.h>

#include "KernelTest.h"
#include "StreamingLower.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kstest {

inline constexpr UCHAR kVolumeAndMute = kEndpointHasVolume | kEndpointHasMute;

// The unit of these tests: references and streaming pins of its endpoints.
struct EndpointUse {
  const char16_t* Reference;
  ULONG StreamingPin;
};
inline constexpr EndpointUse kRender8 = {u"PcmRenderer_01_08", 0};
inline constexpr EndpointUse kRender2 = {u"PcmRenderer_02_02", 0};
inline constexpr EndpointUse kCapture8 = {u"PcmSource_01_08", 1};
inline constexpr EndpointUse kSpdif = {u"SPDIFRenderer_01_02", 0};
inline constexpr EndpointUse kMidiOut = {u"MidiRenderer_01_01", 0};
inline constexpr EndpointUse kMidiIn = {u"MidiSource_01_01", 1};

inline std::vector<EndpointDescriptor> TestEndpoints() {
  return {
      MakeEndpoint(EndpointTypePcmRenderer, 8, kRenderKeyA, 0, kVolumeAndMute, u"Out 1-8"),
      MakeEndpoint(EndpointTypePcmRenderer, 2, kRenderKeyA, 1, kVolumeAndMute, u"Out 9/10"),
      MakeEndpoint(EndpointTypePcmSource, 8, kCaptureKeyA, 0, kVolumeAndMute, u"In 1-8"),
      MakeEndpoint(EndpointTypeSPDIFRenderer, 2, kRenderKeyA, 2, kEndpointHasMute, u"SPDIF"),
      MakeEndpoint(EndpointTypeMidiRenderer, 1, kRenderKeyA, 3, 0, u"Midi Out"),
      MakeEndpoint(EndpointTypeMidiSource, 1, kCaptureKeyA, 1, 0, u"Midi In"),
  };
}

// {00000003-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr WORD kWaveFormatIeeeFloat = 3;

// What a client changes in a wave format after it has been built correctly.
enum class Flaw {
  None,
  CutTo82Bytes,     // an extensible format that ends after its WAVEFORMATEX
  NoExtraBytes,     // an extensible format whose cbSize is 0
  FloatSubFormat,   // an extensible format of float samples
};

// A data format with a wave format, as a client builds it: WAVEFORMATEX (82 bytes) or, for
// WAVE_FORMAT_EXTENSIBLE, WAVEFORMATEXTENSIBLE (104 bytes, PCM, valid bits = bits).
inline std::vector<UCHAR> WaveFormat(WORD tag, WORD channels, DWORD rate, WORD bits, WORD blockAlign,
                              Flaw flaw = Flaw::None, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
  const bool extensible = tag == WAVE_FORMAT_EXTENSIBLE;
  std::vector<UCHAR> bytes(extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) : sizeof(KSDATAFORMAT_WAVEFORMATEX));
  KSDATAFORMAT header{};
  header.FormatSize = static_cast<ULONG>(bytes.size());
  header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  header.SubFormat = subFormat;
  header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = tag;
  wave.Format.nChannels = channels;
  wave.Format.nSamplesPerSec = rate;
  wave.Format.wBitsPerSample = bits;
  wave.Format.nBlockAlign = blockAlign;
  wave.Format.nAvgBytesPerSec = blockAlign * rate;
  if (extensible) {
    wave.Format.cbSize = flaw == Flaw::NoExtraBytes ? 0 : 22;
    wave.Samples.wValidBitsPerSample = bits;
    wave.SubFormat = flaw == Flaw::FloatSubFormat ? kSubtypeIeeeFloat : KSDATAFORMAT_SUBTYPE_PCM;
  }
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, &wave, bytes.size() - sizeof header);
  if (flaw == Flaw::CutTo82Bytes) {
    bytes.resize(sizeof(KSDATAFORMAT_WAVEFORMATEX));
    reinterpret_cast<KSDATAFORMAT*>(bytes.data())->FormatSize = static_cast<ULONG>(bytes.size());
  }
  return bytes;
}

// 24-bit samples in 32-bit containers.
inline std::vector<UCHAR> Pcm32(WORD channels, DWORD rate = 48000) {
  return WaveFormat(WAVE_FORMAT_PCM, channels, rate, 24, static_cast<WORD>(channels * 4));
}

inline std::vector<UCHAR> Ac3Format() {
  std::vector<UCHAR> bytes = WaveFormat(WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 16, 4);
  reinterpret_cast<KSDATAFORMAT*>(bytes.data())->SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
  return bytes;
}

inline std::vector<UCHAR> MidiFormat() {
  std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT));
  KSDATAFORMAT header{};
  header.FormatSize = sizeof(KSDATAFORMAT);
  header.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  header.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  header.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

inline const KSDATAFORMAT* AsFormat(const std::vector<UCHAR>& bytes) {
  return reinterpret_cast<const KSDATAFORMAT*>(bytes.data());
}

class StreamingFixture : public KernelTest {
 protected:
  void SetUp() override {
    m_driver = std::make_unique<StreamingDriver>();
    m_driver->Lower.SetEndpoints(TestEndpoints());
    Configure();
    ASSERT_EQ(m_driver->LoadAndStart(TAVORNKS_MODULE), STATUS_SUCCESS);
  }

  // What a test changes before the driver loads.
  virtual void Configure() {}

  void TearDown() override {
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) ksclient::Close(*it);
    m_objects.clear();
    EXPECT_EQ(m_driver->RemoveAndUnload(), 0u);
    m_driver.reset();
    KernelTest::TearDown();
  }

  StreamingLower& Lower() { return m_driver->Lower; }
  DeviceCallbackInterface* Callback() { return m_driver->Bus.Callback(); }

  ksclient::Object* OpenFilter(const EndpointUse& endpoint) {
    ksclient::Object* filter = nullptr;
    const std::u16string link = EnabledLink(KSCATEGORY_AUDIO, endpoint.Reference);
    EXPECT_EQ(ksclient::OpenFilter(link, &filter), STATUS_SUCCESS);
    if (filter != nullptr) m_objects.push_back(filter);
    return filter;
  }

  // A pin of the endpoint's filter with the format; null when refused (with `status`).
  ksclient::Object* CreatePin(const EndpointUse& endpoint, const std::vector<UCHAR>& format,
                              NTSTATUS* status = nullptr) {
    ksclient::Object* filter = OpenFilter(endpoint);
    if (filter == nullptr) return nullptr;
    ksclient::Object* pin = nullptr;
    const NTSTATUS created = ksclient::CreatePin(filter, endpoint.StreamingPin, AsFormat(format), &pin);
    if (status != nullptr) *status = created;
    if (pin != nullptr) m_objects.push_back(pin);
    return pin;
  }

  // The stream the lower driver opened last and the pin object behind it.
  ULONG_PTR Stream() { return Lower().LastStream(); }
  PVOID Context() { return Lower().ContextOf(Stream()); }

  std::unique_ptr<StreamingDriver> m_driver;
  std::vector<ksclient::Object*> m_objects;
};

}  // namespace kstest
