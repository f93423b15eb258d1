// The streaming pins' objects: creation for a KSPIN, format acceptance with the channel map,
// the KS state machine that opens, starts, stops and closes the stream at the lower driver, the
// buffer protocol on KS stream pointers, the position property, and the MIDI pins' events.
#include "StreamPin.h"

#include "EndpointFilterFactory.h"
#include "StreamingDevice.h"
#include "StreamingFilter.h"

#include <iterator>

namespace {

// Where the wave format of a connection format starts: after the KSDATAFORMAT header, or after
// the KSDSOUND_BUFFERDESC flags and control words for the DirectSound specifier.
constexpr ULONG kWaveFormatOffset = sizeof(KSDATAFORMAT);
constexpr ULONG kDsoundWaveFormatOffset = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG);
// cbSize of a WAVEFORMATEXTENSIBLE: the bytes after its WAVEFORMATEX, up to and with SubFormat.
constexpr ULONG kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The wave format inside a connection format; null when the format is too short to hold one.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format) {
  const ULONG offset =
      format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? kDsoundWaveFormatOffset : kWaveFormatOffset;
  if (format->FormatSize < offset + sizeof(WAVEFORMATEX)) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(format) + offset);
}

// The SubFormat of an extensible wave format. FALSE unless both the format and its cbSize reach
// past the SubFormat, so that nothing beyond the format is read.
BOOLEAN ExtensibleSubFormat(const KSDATAFORMAT* format, const WAVEFORMATEX* wave, GUID* subFormat) {
  const auto offset = static_cast<ULONG>(reinterpret_cast<const UCHAR*>(wave) - reinterpret_cast<const UCHAR*>(format));
  if (format->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE) || wave->cbSize < kExtensibleExtraBytes) return FALSE;
  const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
  RtlCopyMemory(subFormat, reinterpret_cast<const UCHAR*>(extensible) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof(GUID));
  return TRUE;
}

// The SampleFormat of PCM samples of `bits` significant bits in `bytes`-byte containers.
BOOLEAN PcmSampleFormat(ULONG bits, ULONG bytes, ULONG* sampleFormat) {
  if (bits > bytes * 8) return FALSE;
  if (bits == 16 && bytes == 2) {
    *sampleFormat = SampleFormatInt16;
  } else if (bits < 24) {
    return FALSE;
  } else if (bytes == 4) {
    *sampleFormat = SampleFormatInt32Container;
  } else if (bits == 24 && bytes == 3) {
    *sampleFormat = SampleFormatInt24Packed;
  } else {
    return FALSE;
  }
  return TRUE;
}

// The checks every audio format passes against the range it matched: the range's size, the
// specifier, a wave format inside the format, channels and bits within the range, and whole
// samples in each block. Gives the wave format and the container size.
NTSTATUS CheckAudioFormat(const KSDATAFORMAT* format, const KSDATARANGE* range, const WAVEFORMATEX** wave,
                          ULONG* bytesPerSample) {
  if (range->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
  const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
  if (!(format->Specifier == range->Specifier)) return STATUS_NO_MATCH;
  const WAVEFORMATEX* found = WaveFormatOf(format);
  if (found == nullptr) return STATUS_NO_MATCH;
  const ULONG channels = found->nChannels;
  const ULONG bits = found->wBitsPerSample;
  if (bits < audio->MinimumBitsPerSample || bits > audio->MaximumBitsPerSample) return STATUS_NO_MATCH;
  // The channel map has one position per endpoint channel.
  if (channels < 1 || channels > audio->MaximumChannels || channels > kMaxChannels) return STATUS_NO_MATCH;
  if (found->nBlockAlign % channels != 0) return STATUS_NO_MATCH;
  *wave = found;
  *bytesPerSample = found->nBlockAlign / channels;
  return STATUS_SUCCESS;
}

// A MIDI event in a frame takes its header and data, padded to a multiple of 4 bytes.
ULONGLONG PaddedEventBytes(ULONG byteCount) {
  return (static_cast<ULONGLONG>(byteCount) + sizeof(KSMUSICFORMAT) + 3) & ~ULONGLONG(3);
}

ULONG Smaller(ULONGLONG a, ULONG b) { return a < b ? static_cast<ULONG>(a) : b; }

// The pin object of each class, in zero-filled NonPagedPool.
template <class Pin>
StreamPin* NewPin(PKSPIN pin) {
  return new (NonPagedPool, kTagStreaming) Pin(pin);
}
using PinMaker = StreamPin* (*)(PKSPIN pin);
constexpr PinMaker kPinMakers[] = {
    nullptr,                    // PinClassNone: bridge pins have no object
    NewPin<PcmRendererPin>,     // PinClassPcmRenderer
    NewPin<PcmSourcePin>,       // PinClassPcmSource
    NewPin<SPDIFRendererPin>,   // PinClassSpdifRenderer
    NewPin<MidiRendererPin>,    // PinClassMidiRenderer
    NewPin<MidiSourcePin>,      // PinClassMidiSource
};
static_assert(std::size(kPinMakers) == PinClassMidiSource + 1);

}  // namespace

// StreamPin: construction and dispatch -------------------------------------------------------

StreamPin::StreamPin(PKSPIN pin)
    : DriverObjectBase(ObjectKindPin), m_link{}, m_pin(pin), m_state(KSSTATE_STOP), m_buffer{},
      m_outstanding(FALSE), m_keyA(0), m_keyB(0), m_sampleFormat(0), m_layout{}, m_byteTotal(0), m_stream(0),
      m_started(FALSE), m_runStartMs(0), m_filter(StreamingFilter::FromKsFilter(KsPinGetParentFilter(pin))),
      m_pointer(nullptr), m_handedOut(0), m_ended(FALSE), m_streamLock{} {
  InitializeListHead(&m_link);
  RtlFillMemory(m_layout.ChannelMap, sizeof(m_layout.ChannelMap), kNoChannel);
  KeInitializeEvent(&m_streamLock, SynchronizationEvent, TRUE);
  if (m_filter != nullptr) {
    m_keyA = m_filter->Endpoint().KeyA;
    m_keyB = m_filter->Endpoint().KeyB;
    m_filter->Device()->InsertPin(m_filter, this);
  }
}

StreamPin::~StreamPin() {
  LeavePinList();
  m_pin = nullptr;
}

VOID StreamPin::LeavePinList() {
  // Leaving twice is harmless: the link points at itself once out.
  if (m_filter != nullptr) m_filter->Device()->RemovePin(this);
}

StreamingDevice* StreamPin::Device() const {
  return m_filter != nullptr ? m_filter->Device() : StreamingDevice::FromObject(m_pin);
}

BOOLEAN StreamPin::TakesDataIn() const { return m_pin->DataFlow == KSPIN_DATAFLOW_IN; }

StreamPin* StreamPin::FromKsPin(PKSPIN pin) {
  if (pin == nullptr || pin->Context == nullptr) return nullptr;
  auto* object = static_cast<DriverObjectBase*>(pin->Context);
  return object->Kind() == ObjectKindPin ? static_cast<StreamPin*>(object) : nullptr;
}

NTSTATUS NTAPI StreamPin::DispatchCreate(PKSPIN pin, PIRP) {
  PAGED_CODE();
  // SetDataFormat may have made the object already.
  if (FromKsPin(pin) != nullptr) return STATUS_SUCCESS;
  EndpointFilterFactory* factory = EndpointFilterFactory::FromFilter(KsPinGetParentFilter(pin));
  FilterDescriptorBuilder* builder = factory != nullptr ? factory->Builder() : nullptr;
  if (builder == nullptr) return STATUS_UNSUCCESSFUL;
  const PinClass pinClass = builder->PinClassOf(pin->Id);
  if (pinClass >= std::size(kPinMakers) || kPinMakers[pinClass] == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  StreamPin* object = kPinMakers[pinClass](pin);
  if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = object->AddToBag(pin->Bag);
  if (!NT_SUCCESS(status)) {
    delete object;
    return status;
  }
  pin->Context = static_cast<DriverObjectBase*>(object);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI StreamPin::DispatchSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                                                const KSDATARANGE* range,
                                                const struct _KSATTRIBUTE_LIST* attributeRange) {
  PAGED_CODE();
  StreamPin* object = FromKsPin(pin);
  if (object == nullptr) {
    // ks.sys may set the format before the pin's Create dispatch runs.
    const NTSTATUS status = DispatchCreate(pin, nullptr);
    if (!NT_SUCCESS(status)) return status;
    object = FromKsPin(pin);
    if (object == nullptr) return STATUS_UNSUCCESSFUL;
  }
  object->LockStream();
  // An open stream runs with the format it was opened with; a new one would never reach the
  // lower driver.
  const NTSTATUS status = object->m_stream != 0 ? STATUS_INVALID_DEVICE_STATE
                                                : object->SetDataFormat(oldFormat, oldAttributes, range, attributeRange);
  object->UnlockStream();
  return status;
}

NTSTATUS NTAPI StreamPin::DispatchProcess(PKSPIN pin) {
  StreamPin* object = FromKsPin(pin);
  return object != nullptr ? object->Process() : STATUS_SUCCESS;
}

NTSTATUS NTAPI StreamPin::DispatchSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  PAGED_CODE();
  StreamPin* object = FromKsPin(pin);
  return object != nullptr ? object->SetState(to, from) : STATUS_SUCCESS;
}

NTSTATUS NTAPI StreamPin::GetPosition(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PAGED_CODE();
  PKSPIN pin = irp != nullptr ? KsGetPinFromIrp(irp) : nullptr;
  StreamPin* object = FromKsPin(pin);
  if (object == nullptr || data == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  const auto total = static_cast<ULONGLONG>(ReadAcquire64(&object->m_byteTotal));
  LONG inputBytes = 0;
  LONG outputBytes = 0;
  KsPinAcquireProcessingMutex(pin);
  KsPinGetAvailableByteCount(pin, &inputBytes, &outputBytes);
  KsPinReleaseProcessingMutex(pin);
  const LONG queued = object->TakesDataIn() ? inputBytes : outputBytes;
  auto* position = static_cast<PKSAUDIO_POSITION>(data);
  position->PlayOffset = total;
  position->WriteOffset = total + static_cast<ULONGLONG>(static_cast<LONGLONG>(queued));
  irp->IoStatus.Information = sizeof(KSAUDIO_POSITION);
  return STATUS_SUCCESS;
}

// StreamPin: state ------------------------------------------------------------------------------

VOID StreamPin::LockStream() { KeWaitForSingleObject(&m_streamLock, Executive, KernelMode, FALSE, nullptr); }

VOID StreamPin::UnlockStream() { KeSetEvent(&m_streamLock, IO_NO_INCREMENT, FALSE); }

NTSTATUS StreamPin::Process() { return STATUS_PENDING; }

NTSTATUS StreamPin::SetState(KSSTATE to, KSSTATE from) {
  PAGED_CODE();
  // The new state is recorded first, so that a power change in between treats the pin as it is
  // becoming; Open and Start refuse to run for a pin that has left the state they serve.
  LockStream();
  m_state = to;
  if (to == KSSTATE_RUN) m_runStartMs = ClockMilliseconds();
  UnlockStream();
  NTSTATUS status = STATUS_SUCCESS;
  switch (to) {
    case KSSTATE_STOP:
      Stop();
      WriteRelease64(&m_byteTotal, 0);
      WriteRelease(&m_ended, FALSE);
      Close();
      break;
    case KSSTATE_ACQUIRE:
      status = Open();
      break;
    case KSSTATE_PAUSE:
      Stop();
      break;
    case KSSTATE_RUN:
      status = Start();
      break;
  }
  if (!NT_SUCCESS(status)) {
    // ks.sys keeps the pin in the state it came from.
    LockStream();
    m_state = from;
    UnlockStream();
  }
  return status;
}

ULONG StreamPin::ClockMilliseconds() {
  LARGE_INTEGER frequency{};
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  // 100 ns units, split so that the product cannot overflow.
  const LONGLONG ticks = counter.QuadPart;
  const LONGLONG units = (ticks / frequency.QuadPart) * 10000000 + (ticks % frequency.QuadPart) * 10000000 /
                                                                        frequency.QuadPart;
  return static_cast<ULONG>(units / 10000);
}

// StreamPin: buffers ----------------------------------------------------------------------------

PKSSTREAM_POINTER StreamPin::LockLeadingEdge() {
  return KsPinGetLeadingEdgeStreamPointer(m_pin, KSSTREAM_POINTER_STATE_LOCKED);
}

BufferDescriptor* StreamPin::HandOut(PKSSTREAM_POINTER pointer, PVOID data, ULONG bytes) {
  m_buffer.Data = data;
  m_buffer.ByteCount = bytes;
  m_buffer.StreamPointer = pointer;
  m_pointer = pointer;
  m_handedOut = bytes;
  WriteRelease(&m_outstanding, TRUE);
  return &m_buffer;
}

BOOLEAN StreamPin::Holds(const BufferDescriptor* buffer) const {
  return ReadAcquire(&m_outstanding) && buffer == &m_buffer;
}

ULONG StreamPin::ReturnedBytes() const {
  return m_buffer.ByteCount < m_handedOut ? m_buffer.ByteCount : m_handedOut;
}

BufferDescriptor* StreamPin::AcquireBuffer() {
  if (ReadAcquire(&m_outstanding)) return nullptr;
  PKSSTREAM_POINTER pointer = LockLeadingEdge();
  if (pointer == nullptr) {
    // A player that has ended its stream is not starved: the lower driver is told so.
    return TakesDataIn() && ReadAcquire(&m_ended) ? HandOut(nullptr, nullptr, 0) : nullptr;
  }
  // A frame queued after the end starts the stream again.
  WriteRelease(&m_ended, FALSE);
  PKSSTREAM_HEADER header = pointer->StreamHeader;
  // Playback hands out the bytes to play, capture the room to fill; always a whole frame.
  return HandOut(pointer, header->Data, TakesDataIn() ? header->DataUsed : header->FrameExtent);
}

VOID StreamPin::ReleaseBuffer(BufferDescriptor* buffer) {
  if (!Holds(buffer)) return;
  if (m_pointer == nullptr) {
    // The end-of-stream descriptor: no frame behind it.
    WriteRelease(&m_outstanding, FALSE);
    return;
  }
  const ULONG used = ReturnedBytes();
  InterlockedExchangeAdd64(&m_byteTotal, used);
  // The eject completes the frame even when fewer bytes than it held were used.
  if (TakesDataIn()) {
    if (m_pointer->StreamHeader->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) WriteRelease(&m_ended, TRUE);
    KsStreamPointerAdvanceOffsetsAndUnlock(m_pointer, used, 0, TRUE);
  } else {
    m_pointer->StreamHeader->DataUsed = used;
    KsStreamPointerAdvanceOffsetsAndUnlock(m_pointer, 0, used, TRUE);
  }
  WriteRelease(&m_outstanding, FALSE);
}

VOID StreamPin::UnlockBuffer(BufferDescriptor* buffer) {
  if (!Holds(buffer)) return;
  // The frame stays at the leading edge for the next AcquireBuffer.
  if (m_pointer != nullptr) KsStreamPointerUnlock(m_pointer, FALSE);
  WriteRelease(&m_outstanding, FALSE);
}

VOID StreamPin::ReturnHeldBuffer() {
  // Called once the lower driver has stopped the stream: a frame it still held goes back
  // unconsumed, so that the next start (or ks.sys's flush at STOP) finds it unlocked.
  if (!ReadAcquire(&m_outstanding)) return;
  if (m_pointer != nullptr) KsStreamPointerUnlock(m_pointer, FALSE);
  WriteRelease(&m_outstanding, FALSE);
}

// AudioPin ------------------------------------------------------------------------------------

AudioPin::~AudioPin() {
  LeavePinList();
  Stop();
  Close();
}

NTSTATUS AudioPin::AcceptRate(ULONG rate, BOOLEAN setWhenFixed) {
  PAGED_CODE();
  StreamingDevice* device = Device();
  if (device == nullptr) return STATUS_UNSUCCESSFUL;
  device->RefreshSettings();
  SampleRateList rates{};
  BOOLEAN listed;
  {
    StreamingDevice::LowerCall lower(device);
    if (!lower) return STATUS_DEVICE_NOT_READY;
    listed = lower->GetSampleRates(&rates);
  }
  // Without a list the rate is not tested against it.
  if (listed) {
    if (rates.Count == 0 || rate > kMaxPcmRate) return STATUS_NO_MATCH;
    const ULONG count = rates.Count < kMaxSampleRates ? rates.Count : kMaxSampleRates;
    BOOLEAN found = FALSE;
    for (ULONG i = 0; i < count; ++i) found |= rates.Rates[i] == rate;
    if (!found) return STATUS_NO_MATCH;
  }
  DeviceSettings settings;
  device->Settings(&settings);
  if (!settings.RateChangeAllowed) {
    if (rate != settings.SampleRate) return STATUS_NO_MATCH;
    if (!setWhenFixed) return STATUS_SUCCESS;
  }
  StreamingDevice::LowerCall lower(device);
  if (!lower) return STATUS_DEVICE_NOT_READY;
  return lower->SetSampleRate(rate) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS AudioPin::Open() {
  PAGED_CODE();
  LockStream();
  NTSTATUS status = STATUS_SUCCESS;
  StreamingDevice* device = Device();
  if (m_state == KSSTATE_STOP) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (m_stream != 0) {
    status = STATUS_SUCCESS;
  } else if (device == nullptr) {
    status = STATUS_DEVICE_NOT_READY;
  } else {
    device->RefreshSettings();
    DeviceSettings settings;
    device->Settings(&settings);
    StreamingDevice::LowerCall lower(device);
    if (settings.SampleRate != m_rate) {
      // The unit's rate changed after the format was accepted: the stream would run at a rate
      // that the client does not send.
      status = STATUS_INVALID_DEVICE_STATE;
    } else if (!lower) {
      status = STATUS_DEVICE_NOT_READY;
    } else {
      m_stream = lower->OpenAudioStream(m_keyA, m_keyB, this, settings.SampleRate, m_sampleFormat);
      if (m_stream == 0) status = STATUS_DEVICE_BUSY;
    }
  }
  UnlockStream();
  return status;
}

VOID AudioPin::Close() {
  LockStream();
  if (m_stream != 0) {
    StreamingDevice::LowerCall lower(Device());
    // A lower driver that has gone took its streams with it.
    if (lower) lower->CloseAudioStream(m_stream);
    m_stream = 0;
    m_started = FALSE;
  }
  UnlockStream();
}

NTSTATUS AudioPin::Start() {
  PAGED_CODE();
  LockStream();
  NTSTATUS status = STATUS_SUCCESS;
  if (m_state != KSSTATE_RUN || m_stream == 0) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (!m_started) {
    StreamingDevice::LowerCall lower(Device());
    if (!lower) {
      status = STATUS_DEVICE_NOT_READY;
    } else if (lower->StartAudioStream(m_stream, m_sampleFormat, &m_layout)) {
      m_started = TRUE;
    } else {
      status = STATUS_DEVICE_BUSY;
    }
  }
  UnlockStream();
  return status;
}

VOID AudioPin::Stop() {
  LockStream();
  if (m_stream != 0 && m_started) {
    {
      StreamingDevice::LowerCall lower(Device());
      if (lower) lower->StopAudioStream(m_stream);
    }
    m_started = FALSE;
    ReturnHeldBuffer();
  }
  UnlockStream();
}

// PcmPin --------------------------------------------------------------------------------------

NTSTATUS PcmPin::SetDataFormat(PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                               const struct _KSATTRIBUTE_LIST*) {
  PAGED_CODE();
  const KSDATAFORMAT* format = m_pin->ConnectionFormat;
  const WAVEFORMATEX* wave;
  ULONG bytesPerSample;
  NTSTATUS status = CheckAudioFormat(format, range, &wave, &bytesPerSample);
  if (!NT_SUCCESS(status)) return status;
  if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    GUID subFormat;
    if (!ExtensibleSubFormat(format, wave, &subFormat) || !(subFormat == KSDATAFORMAT_SUBTYPE_PCM))
      return STATUS_NO_MATCH;
  } else if (wave->wFormatTag != WAVE_FORMAT_PCM) {
    return STATUS_NO_MATCH;
  }
  ULONG sampleFormat;
  if (!PcmSampleFormat(wave->wBitsPerSample, bytesPerSample, &sampleFormat)) return STATUS_NO_MATCH;

  // The channel map is settled before the unit's rate is touched, and a refused format leaves
  // the map of the format before it.
  const ChannelLayout previous = m_layout;
  const ULONG endpointChannels = reinterpret_cast<const KSDATARANGE_AUDIO*>(range)->MaximumChannels;
  m_layout.EndpointChannels = endpointChannels;
  m_layout.StreamChannels = wave->nChannels;
  RtlFillMemory(m_layout.ChannelMap, sizeof(m_layout.ChannelMap), kNoChannel);
  status = SetChannelMap(wave->nChannels, endpointChannels);
  if (NT_SUCCESS(status)) status = AcceptRate(wave->nSamplesPerSec, TRUE);
  if (!NT_SUCCESS(status)) {
    m_layout = previous;
    return status;
  }
  m_sampleFormat = sampleFormat;
  m_rate = wave->nSamplesPerSec;
  return STATUS_SUCCESS;
}

BOOLEAN PcmRendererPin::MapsChannels(ULONG streamChannels, ULONG endpointChannels) {
  if (streamChannels == 0 || streamChannels > endpointChannels || endpointChannels > kMaxChannels) return FALSE;
  switch (streamChannels) {
    case 1:
    case 2:
    case 6:
    case 8:
      return TRUE;
    case 4:
      // Front and back pairs: positions 0, 1, 4 and 5.
      return endpointChannels == 4 || endpointChannels >= 6;
    default:
      return streamChannels == endpointChannels;
  }
}

NTSTATUS PcmRendererPin::SetChannelMap(ULONG streamChannels, ULONG endpointChannels) {
  if (!MapsChannels(streamChannels, endpointChannels)) return STATUS_NO_MATCH;
  UCHAR* map = m_layout.ChannelMap;
  if (streamChannels == 1 && endpointChannels == 2) {
    // Mono feeds both sides of a stereo endpoint.
    map[0] = map[1] = 0;
  } else if (streamChannels == 1 && endpointChannels > 2) {
    // Mono feeds the centre.
    map[2] = 0;
  } else if (streamChannels == 4 && endpointChannels != 4) {
    map[0] = 0;
    map[1] = 1;
    map[4] = 2;
    map[5] = 3;
  } else {
    for (ULONG i = 0; i < streamChannels; ++i) map[i] = static_cast<UCHAR>(i);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PcmSourcePin::SetChannelMap(ULONG streamChannels, ULONG endpointChannels) {
  if (streamChannels == 0 || streamChannels > endpointChannels || streamChannels > kMaxChannels)
    return STATUS_NO_MATCH;
  for (ULONG i = 0; i < streamChannels; ++i) m_layout.ChannelMap[i] = static_cast<UCHAR>(i);
  return STATUS_SUCCESS;
}

// SPDIFRendererPin ------------------------------------------------------------------------------

NTSTATUS SPDIFRendererPin::SetDataFormat(PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                         const struct _KSATTRIBUTE_LIST*) {
  PAGED_CODE();
  const KSDATAFORMAT* format = m_pin->ConnectionFormat;
  const WAVEFORMATEX* wave;
  ULONG bytesPerSample;
  NTSTATUS status = CheckAudioFormat(format, range, &wave, &bytesPerSample);
  if (!NT_SUCCESS(status)) return status;
  if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    GUID subFormat;
    if (!ExtensibleSubFormat(format, wave, &subFormat) || !(subFormat == range->SubFormat)) return STATUS_NO_MATCH;
  }
  // AC-3 goes through unchanged; PCM takes the container the format names.
  ULONG sampleFormat = SampleFormatIec61937;
  if (!(range->SubFormat == KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL) &&
      !PcmSampleFormat(wave->wBitsPerSample, bytesPerSample, &sampleFormat))
    return STATUS_NO_MATCH;
  status = AcceptRate(wave->nSamplesPerSec, FALSE);
  if (!NT_SUCCESS(status)) return status;
  m_layout.EndpointChannels = reinterpret_cast<const KSDATARANGE_AUDIO*>(range)->MaximumChannels;
  m_layout.StreamChannels = wave->nChannels;
  RtlFillMemory(m_layout.ChannelMap, sizeof(m_layout.ChannelMap), kNoChannel);
  for (ULONG i = 0; i < wave->nChannels; ++i) m_layout.ChannelMap[i] = static_cast<UCHAR>(i);
  m_sampleFormat = sampleFormat;
  m_rate = wave->nSamplesPerSec;
  return STATUS_SUCCESS;
}

// MidiPin ---------------------------------------------------------------------------------------

MidiPin::~MidiPin() {
  LeavePinList();
  Stop();
  Close();
}

NTSTATUS MidiPin::SetDataFormat(PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                const struct _KSATTRIBUTE_LIST*) {
  PAGED_CODE();
  const KSDATAFORMAT* format = m_pin->ConnectionFormat;
  const BOOLEAN matches = format->Specifier == range->Specifier && format->SubFormat == range->SubFormat &&
                          format->MajorFormat == range->MajorFormat;
  return matches ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

NTSTATUS MidiPin::Open() {
  PAGED_CODE();
  LockStream();
  NTSTATUS status = STATUS_SUCCESS;
  if (m_state == KSSTATE_STOP) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (m_stream == 0) {
    StreamingDevice::LowerCall lower(Device());
    if (!lower) {
      status = STATUS_DEVICE_NOT_READY;
    } else {
      m_stream = lower->OpenMidiStream(m_keyA, m_keyB, this);
      if (m_stream == 0) status = STATUS_DEVICE_BUSY;
    }
  }
  UnlockStream();
  return status;
}

VOID MidiPin::Close() {
  LockStream();
  if (m_stream != 0) {
    StreamingDevice::LowerCall lower(Device());
    if (lower) lower->CloseMidiStream(m_stream);
    m_stream = 0;
    m_started = FALSE;
  }
  UnlockStream();
}

NTSTATUS MidiPin::Start() {
  PAGED_CODE();
  LockStream();
  NTSTATUS status = STATUS_SUCCESS;
  if (m_state != KSSTATE_RUN || m_stream == 0) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (!m_started) {
    StreamingDevice::LowerCall lower(Device());
    if (!lower) {
      status = STATUS_DEVICE_NOT_READY;
    } else {
      lower->StartMidiStream(m_stream);
      m_started = TRUE;
    }
  }
  UnlockStream();
  return status;
}

VOID MidiPin::Stop() {
  LockStream();
  if (m_stream != 0 && m_started) {
    {
      StreamingDevice::LowerCall lower(Device());
      if (lower) lower->StopMidiStream(m_stream);
    }
    m_started = FALSE;
    ReturnHeldBuffer();
  }
  UnlockStream();
}

// MidiRendererPin -------------------------------------------------------------------------------

NTSTATUS MidiRendererPin::Process() {
  // The lower driver holds a frame: it asks for the next one when it is done.
  if (ReadAcquire(&m_outstanding)) return STATUS_PENDING;
  const ULONG_PTR stream = m_stream;
  if (stream == 0) return STATUS_PENDING;
  StreamingDevice::LowerCall lower(Device());
  if (!lower) return STATUS_DEVICE_NOT_READY;
  lower->MidiOutDataReady(stream);
  return STATUS_SUCCESS;
}

BufferDescriptor* MidiRendererPin::AcquireBuffer() {
  if (ReadAcquire(&m_outstanding)) return nullptr;
  for (;;) {
    PKSSTREAM_POINTER pointer = LockLeadingEdge();
    if (pointer == nullptr) return nullptr;
    // The events not yet taken: from the leading edge's offset to the end of the frame's data.
    PUCHAR at = pointer->OffsetIn.Data;
    const ULONG remaining = pointer->OffsetIn.Remaining;
    if (remaining < sizeof(KSMUSICFORMAT)) {
      // No room for another event header: what is left is padding.
      KsStreamPointerAdvanceOffsetsAndUnlock(pointer, remaining, 0, TRUE);
      continue;
    }
    KSMUSICFORMAT event;
    RtlCopyMemory(&event, at, sizeof(event));
    const ULONG room = remaining - sizeof(KSMUSICFORMAT);
    const ULONG bytes = event.ByteCount < room ? event.ByteCount : room;
    const ULONG consumed = Smaller(PaddedEventBytes(event.ByteCount), remaining);
    const BOOLEAN last = consumed == remaining;
    if (bytes == 0) {
      // Nothing for the lower driver: the event is skipped, the frame completed after its last.
      KsStreamPointerAdvanceOffsetsAndUnlock(pointer, consumed, 0, last);
      continue;
    }
    m_eventBytes = consumed;
    m_lastEvent = last;
    return HandOut(pointer, at + sizeof(KSMUSICFORMAT), bytes);
  }
}

VOID MidiRendererPin::ReleaseBuffer(BufferDescriptor* buffer) {
  if (!Holds(buffer)) return;
  // The whole event is consumed, so that the next one is read from where it starts; the frame
  // is completed after its last event. MIDI bytes do not count towards the position.
  KsStreamPointerAdvanceOffsetsAndUnlock(m_pointer, m_eventBytes, 0, m_lastEvent);
  WriteRelease(&m_outstanding, FALSE);
}

// MidiSourcePin ---------------------------------------------------------------------------------

NTSTATUS MidiSourcePin::Process() {
  if (ReadAcquire(&m_outstanding)) return STATUS_PENDING;
  const ULONG_PTR stream = m_stream;
  if (stream == 0) return STATUS_PENDING;
  StreamingDevice::LowerCall lower(Device());
  if (!lower) return STATUS_DEVICE_NOT_READY;
  lower->MidiInBufferReady(stream);
  return STATUS_SUCCESS;
}

BufferDescriptor* MidiSourcePin::AcquireBuffer() {
  if (ReadAcquire(&m_outstanding)) return nullptr;
  for (;;) {
    PKSSTREAM_POINTER pointer = LockLeadingEdge();
    if (pointer == nullptr) return nullptr;
    PKSSTREAM_HEADER header = pointer->StreamHeader;
    if (header->FrameExtent <= sizeof(KSMUSICFORMAT)) {
      // No room for an event with data: completed empty.
      header->DataUsed = 0;
      KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, 0, TRUE);
      continue;
    }
    RtlZeroMemory(header->Data, header->FrameExtent);
    return HandOut(pointer, static_cast<PUCHAR>(header->Data) + sizeof(KSMUSICFORMAT),
                   header->FrameExtent - sizeof(KSMUSICFORMAT));
  }
}

VOID MidiSourcePin::ReleaseBuffer(BufferDescriptor* buffer) {
  if (!Holds(buffer)) return;
  // The lower driver's count is bounded by the room it was given, so the event stays inside the
  // frame.
  const ULONG bytes = ReturnedBytes();
  PKSSTREAM_HEADER header = m_pointer->StreamHeader;
  const KSMUSICFORMAT event = {ClockMilliseconds() - m_runStartMs, bytes};
  RtlCopyMemory(header->Data, &event, sizeof(event));
  const ULONG used = Smaller(PaddedEventBytes(bytes), header->FrameExtent);
  header->DataUsed = used;
  header->PresentationTime.Time = 0;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
  header->OptionsFlags = 0;
  KsStreamPointerAdvanceOffsetsAndUnlock(m_pointer, 0, used, TRUE);
  WriteRelease(&m_outstanding, FALSE);
}
