// tavornks's data intersections and node controls as an audio program uses them: the size of
// the format each filter kind offers, the PCM format with its channels, speaker mask and rate,
// the S/PDIF pin's AC-3 and PCM formats, the MIDI format, every offered format taken by the pin
// it was offered for; volume and mute by channel, all channels at once, levels kept within the
// node's range, and the volume's basic support.
#include "StreamingFixture.h"

#include <cstring>
#include <vector>

namespace {

using namespace kstest;

// A caller's audio range; a channel count of -1 asks for any.
KSDATARANGE_AUDIO AudioRange(LONG channels, ULONG minimumRate = 44100, ULONG maximumRate = 192000,
                             const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM,
                             const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
  // Starts from an all-zero range so fields not set below (flags, sample size, reserved) go out as
  // zero; bit depths are always 16 to 32 and only channels, rates, subformat and specifier vary by
  // caller.
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = subFormat;
  range.DataRange.Specifier = specifier;
  // A count of -1 becomes 0xFFFFFFFF through the unsigned cast, so "any" is sent as the largest
  // possible channel count.
  range.MaximumChannels = static_cast<ULONG>(channels);
  range.MinimumBitsPerSample = 16;
  range.MaximumBitsPerSample = 32;
  range.MinimumSampleFrequency = minimumRate;
  range.MaximumSampleFrequency = maximumRate;
  return range;
}

// A caller that takes any format of the major type.
KSDATARANGE Wildcard(const GUID& majorFormat) {
  // Only the size and major format are set; the subformat and specifier stay zero, and the pins
  // are expected to answer such a range with their full format.
  KSDATARANGE range{};
  range.FormatSize = sizeof(KSDATARANGE);
  range.MajorFormat = majorFormat;
  return range;
}

// A MIDI range for the given technology; the MIDI test passes a GUID other than the port
// technology to get a refusal.
KSDATARANGE_MUSIC MusicRange(const GUID& technology) {
  KSDATARANGE_MUSIC range{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_MUSIC);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  range.Technology = technology;
  // Every channel bit is set so the channel mask never narrows the match.
  range.ChannelMask = 0xFFFFFFFF;
  return range;
}

// Lets the audio, music and plain ranges all be passed to ksclient::Intersect as one range
// pointer.
const KSDATARANGE* AsRange(const void* range) { return static_cast<const KSDATARANGE*>(range); }

// The parts of an offered wave format.
struct Offer {
  KSDATAFORMAT Header;
  WAVEFORMATEXTENSIBLE Wave;
};

// Precondition: `format` holds at least `waveOffset` bytes, or the size subtraction below wraps.
// The wave part starts at 64 for plain formats and at 72 for DirectSound ones.
Offer ReadOffer(const std::vector<UCHAR>& format, size_t waveOffset = sizeof(KSDATAFORMAT)) {
  Offer offer{};
  std::memcpy(&offer.Header, format.data(), sizeof offer.Header);
  // Copies no more than the format has after the offset, so a short wave format leaves the rest of
  // `offer.Wave` zero from the value-initialisation above.
  std::memcpy(&offer.Wave, format.data() + waveOffset, std::min(sizeof offer.Wave, format.size() - waveOffset));
  return offer;
}

class IntersectionTest : public StreamingFixture {
 protected:
  // Intersects on the endpoint's streaming pin (or `pinId`); the format in `format`.
  NTSTATUS Intersect(const EndpointUse& endpoint, const void* range, std::vector<UCHAR>* format,
                     ULONG bufferSize = 256, ULONG* returned = nullptr) {
    // Each call opens the endpoint's filter through the fixture; a failed open is reported as
    // STATUS_UNSUCCESSFUL, which no case expects.
    ksclient::Object* filter = OpenFilter(endpoint);
    if (filter == nullptr) return STATUS_UNSUCCESSFUL;
    // Fills the buffer with 0xCD so bytes the intersection did not write stay visible.
    format->assign(bufferSize, 0xCD);
    ULONG size = 0;
    // A size of zero passes a null buffer, which makes the call a pure size query; the size
    // answered comes back through `size` either way.
    const NTSTATUS status = ksclient::Intersect(filter, endpoint.StreamingPin, {AsRange(range)},
                                                bufferSize != 0 ? format->data() : nullptr, bufferSize, &size);
    if (returned != nullptr) *returned = size;
    // Only on success is the vector cut to the size written; on failure it keeps `bufferSize`
    // bytes of fill.
    if (status == STATUS_SUCCESS) format->resize(size);
    return status;
  }

  // Whether the pin the format was offered for takes it, and the sample format its stream
  // opens with.
  void ExpectTaken(const EndpointUse& endpoint, const std::vector<UCHAR>& format, ULONG sampleFormat) {
    // Clears earlier calls so the stream open counted below is the one caused by this pin alone.
    Lower().ClearCalls();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ksclient::Object* pin = CreatePin(endpoint, format, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Going to KSSTATE_ACQUIRE is what opens the stream on the lower side, and exactly one
    // OpenAudioStream call is required.
    ASSERT_EQ(ksclient::SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    const std::vector<RecordedCall> opens = Lower().CallsOf("OpenAudioStream");
    ASSERT_EQ(opens.size(), 1u);
    // The fifth argument of the open is the sample format the pin chose from the offered format.
    EXPECT_EQ(opens[0].Arguments[4], sampleFormat);
    // The pin is stopped again so the next case starts with no open stream.
    EXPECT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  }
};

// For each case the size query must answer the full size, one byte less must be refused, and the
// exact size must succeed with the header's FormatSize equal to it.
TEST_F(IntersectionTest, SizeQueriesAnswerTheFormatSize) {
  const KSDATARANGE_AUDIO pcm = AudioRange(2);
  const KSDATARANGE_AUDIO ac3 = AudioRange(2, 48000, 48000, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
  const KSDATARANGE_AUDIO ac3Dsound =
      AudioRange(2, 48000, 48000, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_DSOUND);
  const KSDATARANGE_MUSIC midi = MusicRange(KSMUSIC_TECHNOLOGY_PORT);
  struct Case {
    const char* name;
    EndpointUse endpoint;
    const void* range;
    ULONG size;
  };
  // 104 is the 64-byte KSDATAFORMAT plus a 40-byte WAVEFORMATEXTENSIBLE; the DirectSound form adds
  // 8 bytes of buffer flags and control before the wave format (64 + 8 + 40 = 112); MIDI is the
  // bare 64-byte header.
  const Case cases[] = {
      {"PCM", kRender8, &pcm, 104},
      {"AC-3", kSpdif, &ac3, 104},
      {"AC-3 for DirectSound", kSpdif, &ac3Dsound, 112},
      {"MIDI", kMidiOut, &midi, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UCHAR> format;
    ULONG returned = 0;
    // A zero-size buffer asks only for the size, answered with STATUS_BUFFER_OVERFLOW and the size
    // in `returned`.
    EXPECT_EQ(Intersect(c.endpoint, c.range, &format, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, c.size);
    // A buffer one byte short gets STATUS_BUFFER_TOO_SMALL instead of the overflow answer to a
    // size query.
    EXPECT_EQ(Intersect(c.endpoint, c.range, &format, c.size - 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Intersect(c.endpoint, c.range, &format, c.size, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, c.size);
    EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT*>(format.data())->FormatSize, c.size);
  }
}

// The wildcard on the 8-channel render pin is offered every channel at 48000 Hz, 24 valid bits in
// 32-bit containers.
TEST_F(IntersectionTest, AnyCallerGetsEveryChannelIn32BitContainersAtTheCurrentRate) {
  const KSDATARANGE wildcard = Wildcard(KSDATAFORMAT_TYPE_AUDIO);
  std::vector<UCHAR> format;
  ASSERT_EQ(Intersect(kRender8, &wildcard, &format), STATUS_SUCCESS);
  // 104 bytes: the header plus a full extensible wave format.
  ASSERT_EQ(format.size(), 104u);
  const Offer offer = ReadOffer(format);
  EXPECT_EQ(offer.Header.FormatSize, 104u);
  EXPECT_EQ(offer.Header.SampleSize, 32u);
  EXPECT_TRUE(offer.Header.MajorFormat == KSDATAFORMAT_TYPE_AUDIO);
  EXPECT_TRUE(offer.Header.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_TRUE(offer.Header.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
  EXPECT_EQ(offer.Wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(offer.Wave.Format.nChannels, 8);
  EXPECT_EQ(offer.Wave.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(offer.Wave.Format.wBitsPerSample, 32);
  // The block is 8 channels times 4 bytes = 32, and the byte rate is 32 × 48000 = 1,536,000.
  EXPECT_EQ(offer.Wave.Format.nBlockAlign, 32);
  EXPECT_EQ(offer.Wave.Format.nAvgBytesPerSec, 32u * 48000);
  // 22 extra bytes follow the WAVEFORMATEX, which is what makes the wave part a full
  // WAVEFORMATEXTENSIBLE.
  EXPECT_EQ(offer.Wave.Format.cbSize, 22);
  EXPECT_EQ(offer.Wave.Samples.wValidBitsPerSample, 24);
  EXPECT_EQ(offer.Wave.dwChannelMask, 0x63Fu);
  GUID subFormat;
  // Reads the wave format's SubFormat straight from the bytes, 64 bytes in, without going through
  // ReadOffer.
  std::memcpy(&subFormat, format.data() + 64 + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof subFormat);
  EXPECT_TRUE(subFormat == KSDATAFORMAT_SUBTYPE_PCM);
  // The offer must be taken back by the same pin and open its stream with 32-bit containers.
  ExpectTaken(kRender8, format, SampleFormatInt32Container);
}

// When the pin lacks the count asked for, the largest count it has below it is offered: 3 gets
// stereo, 5 gets 4, 7 gets 6; a count below the pin's smallest, zero, or over 8 is refused.
TEST_F(IntersectionTest, TheCallersChannelCountIsMetWithOneThePinTakes) {
  struct Case {
    const char* name;
    EndpointUse endpoint;
    LONG asked;
    NTSTATUS status;
    WORD channels = 0;  // offered
    DWORD mask = 0;
  };
  // Each case lists the status and, on success, the channel count and mask offered; the capture
  // pin offers 5 channels with a mask of zero.
  const Case cases[] = {
      {"mono on stereo", kRender2, 1, STATUS_NO_MATCH},
      {"stereo on stereo", kRender2, 2, STATUS_SUCCESS, 2, 0x3},
      {"none", kRender8, 0, STATUS_NO_MATCH},
      {"mono on 8", kRender8, 1, STATUS_SUCCESS, 1, 0x4},
      {"3 on 8: stereo", kRender8, 3, STATUS_SUCCESS, 2, 0x3},
      {"5 on 8: quad", kRender8, 5, STATUS_SUCCESS, 4, 0x33},
      {"7 on 8: 5.1", kRender8, 7, STATUS_SUCCESS, 6, 0x3F},
      {"16 on 8", kRender8, 16, STATUS_NO_MATCH},
      {"any on 8", kRender8, -1, STATUS_SUCCESS, 8, 0x63F},
      {"5 captured on 8", kCapture8, 5, STATUS_SUCCESS, 5, 0},
      {"none captured", kCapture8, 0, STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KSDATARANGE_AUDIO range = AudioRange(c.asked);
    std::vector<UCHAR> format;
    ASSERT_EQ(Intersect(c.endpoint, &range, &format), c.status);
    if (c.status != STATUS_SUCCESS) continue;
    const Offer offer = ReadOffer(format);
    EXPECT_EQ(offer.Wave.Format.nChannels, c.channels);
    EXPECT_EQ(offer.Wave.dwChannelMask, c.mask);
    // SampleSize is the block of 4-byte samples, so 6 channels give 24.
    EXPECT_EQ(offer.Header.SampleSize, c.channels * 4u);
    ExpectTaken(c.endpoint, format, SampleFormatInt32Container);
  }
}

// With RateChangeAllowed zero, a 44100-only caller is refused; with changes allowed the offer is
// still made at 48000.
TEST_F(IntersectionTest, AFixedRateMustBeTheCallers) {
  const KSDATARANGE_AUDIO only44k = AudioRange(2, 44100, 44100);
  struct Case {
    const char* name;
    ULONG changeAllowed;
    NTSTATUS status;
  };
  // Each case writes its own settings to the lower side before intersecting, so no case depends on
  // the one before.
  const Case cases[] = {{"fixed at 48000", 0, STATUS_NO_MATCH}, {"changes allowed", 1, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSettings settings = DefaultSettings();
    settings.RateChangeAllowed = c.changeAllowed;
    Lower().SetSettings(settings);
    std::vector<UCHAR> format;
    ASSERT_EQ(Intersect(kRender2, &only44k, &format), c.status);
    if (c.status == STATUS_SUCCESS) {
      // Even when changes are allowed, the offer carries 48000 rather than the caller's 44100.
      EXPECT_EQ(ReadOffer(format).Wave.Format.nSamplesPerSec, 48000u);
    }
  }
}

// The S/PDIF pin answers an AC-3 range with an AC-3 S/PDIF format and a PCM range with extensible
// PCM, in plain and DirectSound forms; a range with zero channels gets no match.
TEST_F(IntersectionTest, TheSpdifPinOffersAc3ForAc3AndPcmForPcm) {
  const KSDATARANGE_AUDIO ac3 = AudioRange(2, 48000, 48000, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
  std::vector<UCHAR> format;
  ASSERT_EQ(Intersect(kSpdif, &ac3, &format), STATUS_SUCCESS);
  Offer offer = ReadOffer(format);
  EXPECT_TRUE(offer.Header.SubFormat == KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
  // SampleSize 4 equals the block of 2 channels of 16 bits, as nBlockAlign below.
  EXPECT_EQ(offer.Header.SampleSize, 4u);
  EXPECT_EQ(offer.Wave.Format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
  EXPECT_EQ(offer.Wave.Format.nChannels, 2);
  EXPECT_EQ(offer.Wave.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(offer.Wave.Format.wBitsPerSample, 16);
  EXPECT_EQ(offer.Wave.Format.nBlockAlign, 4);
  EXPECT_EQ(offer.Wave.Format.cbSize, 0);
  ExpectTaken(kSpdif, format, SampleFormatIec61937);

  // The DirectSound form: the wave format after the buffer description's flags and control.
  const KSDATARANGE_AUDIO ac3Dsound =
      AudioRange(2, 48000, 48000, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_DSOUND);
  ASSERT_EQ(Intersect(kSpdif, &ac3Dsound, &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), 112u);
  // Bytes 64 to 71, the buffer description's flags and control, must be zero.
  EXPECT_EQ(std::vector<UCHAR>(format.begin() + 64, format.begin() + 72), std::vector<UCHAR>(8, 0));
  // In the DirectSound form the wave format starts 72 bytes in.
  offer = ReadOffer(format, 72);
  EXPECT_EQ(offer.Wave.Format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
  EXPECT_EQ(offer.Wave.Format.nChannels, 2);
  ExpectTaken(kSpdif, format, SampleFormatIec61937);

  const KSDATARANGE_AUDIO pcm = AudioRange(2, 48000, 48000);
  ASSERT_EQ(Intersect(kSpdif, &pcm, &format), STATUS_SUCCESS);
  offer = ReadOffer(format);
  EXPECT_TRUE(offer.Header.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(offer.Wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(offer.Wave.Format.nChannels, 2);
  EXPECT_EQ(offer.Wave.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(offer.Wave.dwChannelMask, 0x3u);
  ExpectTaken(kSpdif, format, SampleFormatInt32Container);

  const KSDATARANGE_AUDIO pcmDsound =
      AudioRange(2, 48000, 48000, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND);
  ASSERT_EQ(Intersect(kSpdif, &pcmDsound, &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), 112u);
  offer = ReadOffer(format, 72);
  EXPECT_EQ(offer.Wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(offer.Wave.Format.nChannels, 2);
  EXPECT_TRUE(offer.Wave.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
  ExpectTaken(kSpdif, format, SampleFormatInt32Container);

  // Zero channels fails even on a subformat the pin carries.
  const KSDATARANGE_AUDIO noChannels = AudioRange(0, 48000, 48000, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
  EXPECT_EQ(Intersect(kSpdif, &noChannels, &format), STATUS_NO_MATCH);
}

// MIDI in and out pins answer a port-technology range with the bare 64-byte MIDI header and accept
// it to create a pin; a range of another technology gets no match.
TEST_F(IntersectionTest, MidiPinsOfferTheMidiFormatForTheirTechnology) {
  struct Case {
    const char* name;
    EndpointUse endpoint;
    GUID technology;
    NTSTATUS status;
  };
  // KSCATEGORY_AUDIO stands here as a technology the pin does not carry.
  const Case cases[] = {
      {"out, port", kMidiOut, KSMUSIC_TECHNOLOGY_PORT, STATUS_SUCCESS},
      {"in, port", kMidiIn, KSMUSIC_TECHNOLOGY_PORT, STATUS_SUCCESS},
      {"out, another technology", kMidiOut, KSCATEGORY_AUDIO, STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KSDATARANGE_MUSIC range = MusicRange(c.technology);
    std::vector<UCHAR> format;
    ASSERT_EQ(Intersect(c.endpoint, &range, &format), c.status);
    if (c.status != STATUS_SUCCESS) continue;
    ASSERT_EQ(format.size(), 64u);
    KSDATAFORMAT header;
    std::memcpy(&header, format.data(), sizeof header);
    EXPECT_EQ(header.FormatSize, 64u);
    EXPECT_EQ(header.Flags, 0u);
    EXPECT_EQ(header.SampleSize, 0u);
    EXPECT_TRUE(header.MajorFormat == KSDATAFORMAT_TYPE_MUSIC);
    EXPECT_TRUE(header.SubFormat == KSDATAFORMAT_SUBTYPE_MIDI);
    EXPECT_TRUE(header.Specifier == KSDATAFORMAT_SPECIFIER_NONE);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // MIDI pins are only created, not started, so no stream open is checked.
    EXPECT_NE(CreatePin(c.endpoint, format, &status), nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  // Any caller gets the format too.
  const KSDATARANGE wildcard = Wildcard(KSDATAFORMAT_TYPE_MUSIC);
  std::vector<UCHAR> format;
  // A music wildcard with no technology still matches the MIDI out pin.
  EXPECT_EQ(Intersect(kMidiOut, &wildcard, &format), STATUS_SUCCESS);
}

// Before Windows Vista the S/PDIF filter publishes a 2-channel PCM pin (0) beside the S/PDIF pin
// (2), which carries AC-3 only.
class XpIntersectionTest : public IntersectionTest {
 protected:
  // Runs before the fixture sets up, so the filters are built as they are for Windows XP.
  void Configure() override { SetWindowsVersion(5, 1); }
  // The base teardown runs first, while the version is still set, and the reset afterwards keeps
  // the older version from leaking into later tests.
  void TearDown() override {
    IntersectionTest::TearDown();
    ResetWindowsVersion();
  }
};

// On the older system the PCM pin 0 offers 48000 Hz stereo PCM inside a 44100 to 48000 range, and
// refuses a range that excludes 48000; pin 2 offers AC-3 and refuses PCM.
TEST_F(XpIntersectionTest, TheSpdifFilterOffersPcmOnItsPcmPinAndAc3OnItsSpdifPin) {
  constexpr EndpointUse kPcmPin = {u"SPDIFRenderer_01_02", 0};
  constexpr EndpointUse kSpdifPin = {u"SPDIFRenderer_01_02", 2};
  const KSDATARANGE_AUDIO pcm = AudioRange(2, 44100, 48000);
  std::vector<UCHAR> format;
  ASSERT_EQ(Intersect(kPcmPin, &pcm, &format), STATUS_SUCCESS);
  Offer offer = ReadOffer(format);
  EXPECT_EQ(offer.Wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(offer.Wave.Format.nChannels, 2);
  EXPECT_EQ(offer.Wave.Format.nSamplesPerSec, 48000u);
  ExpectTaken(kPcmPin, format, SampleFormatInt32Container);
  // The unit's rate outside the caller's range.
  const KSDATARANGE_AUDIO only44k = AudioRange(2, 44100, 44100);
  // 48000 is outside 44100..44100, and this pin makes no offer at another rate.
  EXPECT_EQ(Intersect(kPcmPin, &only44k, &format), STATUS_NO_MATCH);

  const KSDATARANGE_AUDIO ac3 = AudioRange(2, 48000, 48000, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL);
  ASSERT_EQ(Intersect(kSpdifPin, &ac3, &format), STATUS_SUCCESS);
  offer = ReadOffer(format);
  EXPECT_EQ(offer.Wave.Format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
  ExpectTaken(kSpdifPin, format, SampleFormatIec61937);
  // The S/PDIF pin carries AC-3 only here, unlike its newer counterpart that also offers PCM.
  EXPECT_EQ(Intersect(kSpdifPin, &pcm, &format), STATUS_NO_MATCH);
}

// Node controls -------------------------------------------------------------------------------

// The nodes of a PCM filter with volume and mute.
constexpr ULONG kMuteNode = 1;
constexpr ULONG kVolumeNode = 2;
// Volume levels are in 1/65536 dB, so -10 * kDecibel is -10 dB.
constexpr LONG kDecibel = 65536;

class NodeControlTest : public StreamingFixture {
 protected:
  // Sends a topology property to the filter with the channel in the request; mute goes to
  // kMuteNode and anything else to kVolumeNode. `value` is sent on set and receives the result on
  // get.
  NTSTATUS Node(ksclient::Object* filter, ULONG id, ULONG verb, LONG channel, LONG* value) {
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = KSPROPSETID_Audio;
    request.NodeProperty.Property.Id = id;
    request.NodeProperty.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = id == KSPROPERTY_AUDIO_MUTE ? kMuteNode : kVolumeNode;
    request.Channel = channel;
    return ksclient::Property(filter, &request, sizeof request, value, sizeof *value, nullptr);
  }
};

// The stereo endpoint: key A kRenderKeyA, key B 1.
TEST_F(NodeControlTest, ControlsAddressTheEndpointsChannelsWithinTheirRange) {
  // One expected lower-side call: its method, channel, and for sets the value passed.
  struct Call {
    std::string method;
    ULONG channel;
    LONG value;
  };
  struct Case {
    const char* name;
    ULONG id;
    ULONG verb;
    LONG channel;
    LONG value;  // set: the value sent; get: the value expected
    NTSTATUS status;
    std::vector<Call> calls;
  };
  // Sets beyond the range are clamped to kVolumeMinimum or kVolumeMaximum; -1 addresses both
  // channels in order; any mute value other than zero is sent as 1; channels past 1 or below -1
  // fail without reaching the lower side.
  const Case cases[] = {
      {"volume set", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 1, -10 * kDecibel, STATUS_SUCCESS,
       {{"SetVolume", 1, -10 * kDecibel}}},
      {"volume above the range", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 6 * kDecibel, STATUS_SUCCESS,
       {{"SetVolume", 0, kVolumeMaximum}}},
      {"volume below the range", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, -200 * kDecibel,
       STATUS_SUCCESS, {{"SetVolume", 0, kVolumeMinimum}}},
      {"volume of every channel", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, -1, -3 * kDecibel,
       STATUS_SUCCESS, {{"SetVolume", 0, -3 * kDecibel}, {"SetVolume", 1, -3 * kDecibel}}},
      {"volume beyond the channels", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 2, 0, STATUS_INVALID_PARAMETER,
       {}},
      {"volume of channel -2", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, -2, 0, STATUS_INVALID_PARAMETER, {}},
      {"volume get", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 1, -30 * kDecibel, STATUS_SUCCESS,
       {{"GetVolume", 1, 0}}},
      {"volume get of every channel reads the first", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, -1,
       -20 * kDecibel, STATUS_SUCCESS, {{"GetVolume", 0, 0}}},
      {"volume get beyond the channels", KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 2, 0,
       STATUS_INVALID_PARAMETER, {}},
      {"mute set", KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, 7, STATUS_SUCCESS, {{"SetMute", 0, 1}}},
      {"mute of every channel", KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, -1, 0, STATUS_SUCCESS,
       {{"SetMute", 0, 0}, {"SetMute", 1, 0}}},
      {"mute beyond the channels", KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 5, 1, STATUS_INVALID_PARAMETER, {}},
      {"mute get", KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 1, 1, STATUS_SUCCESS, {{"GetMute", 1, 0}}},
  };
  ksclient::Object* filter = OpenFilter(kRender2);
  ASSERT_NE(filter, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from channel 0 at -20 dB, channel 1 at -30 dB and channel 1 muted, which
    // gives the values the get cases expect.
    Lower().SetVolumeLevel(kRenderKeyA, 1, 0, -20 * kDecibel);
    Lower().SetVolumeLevel(kRenderKeyA, 1, 1, -30 * kDecibel);
    Lower().SetMuteState(kRenderKeyA, 1, 1, TRUE);
    Lower().ClearCalls();
    // On get the value starts as a fill pattern, so a result that was never written fails the
    // comparison.
    LONG value = c.verb == KSPROPERTY_TYPE_SET ? c.value : 0x5A5A5A5A;
    EXPECT_EQ(Node(filter, c.id, c.verb, c.channel, &value), c.status);
    std::vector<RecordedCall> calls;
    // Only volume and mute calls are counted, so other lower-side traffic does not affect the
    // comparison.
    for (const RecordedCall& call : Lower().Calls())
      if (call.Method.find("Volume") != std::string::npos || call.Method.find("Mute") != std::string::npos)
        calls.push_back(call);
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].Method, c.calls[i].method);
      EXPECT_EQ(calls[i].Arguments[0], kRenderKeyA);
      EXPECT_EQ(calls[i].Arguments[1], 1u);
      EXPECT_EQ(calls[i].Arguments[2], c.calls[i].channel);
      // Get calls carry no value to check; their result is compared through `value` instead.
      if (c.verb == KSPROPERTY_TYPE_SET) {
        EXPECT_EQ(static_cast<LONG>(calls[i].Arguments[3]), c.calls[i].value);
      }
    }
    if (c.verb == KSPROPERTY_TYPE_GET && c.status == STATUS_SUCCESS) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Basic support on the volume node must answer at least the 40-byte description, and the member
// header with one stepped range per channel only when all 88 bytes fit.
TEST_F(NodeControlTest, VolumeBasicSupportDescribesEveryChannelsRange) {
  ksclient::Object* filter = OpenFilter(kRender2);
  ASSERT_NE(filter, nullptr);
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property.Set = KSPROPSETID_Audio;
  request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
  request.NodeProperty.NodeId = kVolumeNode;
  // 40 bytes of description, 16 of members header, and two 16-byte stepped ranges.
  constexpr ULONG kFull = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                          2 * sizeof(KSPROPERTY_STEPPING_LONG);
  static_assert(kFull == 88);
  struct Case {
    ULONG bufferSize;
    NTSTATUS status;
    ULONG returned;
  };
  // 39 is one byte short of the description; 87 still returns only the 40-byte description,
  // because the ranges are written all or not at all.
  const Case cases[] = {{39, STATUS_BUFFER_TOO_SMALL, 0}, {40, STATUS_SUCCESS, 40}, {87, STATUS_SUCCESS, 40},
                        {88, STATUS_SUCCESS, 88}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffer of " << c.bufferSize);
    std::vector<UCHAR> data(c.bufferSize, 0xCD);
    ULONG returned = 0;
    EXPECT_EQ(ksclient::Property(filter, &request, sizeof request, data.data(), c.bufferSize, &returned), c.status);
    EXPECT_EQ(returned, c.returned);
    if (c.status != STATUS_SUCCESS) continue;
    KSPROPERTY_DESCRIPTION description;
    std::memcpy(&description, data.data(), sizeof description);
    EXPECT_EQ(description.AccessFlags, 0x203u);
    // DescriptionSize reports the full 88 even when only 40 bytes came back, which tells the
    // caller the size needed.
    EXPECT_EQ(description.DescriptionSize, kFull);
    EXPECT_TRUE(description.PropTypeSet.Set == KSPROPTYPESETID_General);
    EXPECT_EQ(description.PropTypeSet.Id, static_cast<ULONG>(VT_I4));
    EXPECT_EQ(description.MembersListCount, 1u);
    // With only the description returned, the rest of the buffer is still 0xCD fill and is not
    // read.
    if (c.returned < kFull) continue;
    KSPROPERTY_MEMBERSHEADER members;
    std::memcpy(&members, data.data() + 40, sizeof members);
    EXPECT_EQ(members.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
    EXPECT_EQ(members.MembersSize, sizeof(KSPROPERTY_STEPPING_LONG));
    EXPECT_EQ(members.MembersCount, 2u);
    EXPECT_EQ(members.Flags, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
    for (int channel = 0; channel < 2; ++channel) {
      KSPROPERTY_STEPPING_LONG range;
      // The ranges begin after the description and members header, 40 + 16 = 56 bytes in, one
      // 16-byte range per channel.
      std::memcpy(&range, data.data() + 56 + channel * sizeof range, sizeof range);
      EXPECT_EQ(range.SteppingDelta, 1u);
      EXPECT_EQ(range.Bounds.SignedMinimum, kVolumeMinimum);
      EXPECT_EQ(range.Bounds.SignedMaximum, kVolumeMaximum);
    }
  }
}

}  // namespace
