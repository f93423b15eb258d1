// The filter descriptors of the five endpoint types, built at device start in the factory's own
// memory: pins with their dispatch, framing and data ranges, the topology nodes with their
// controls, and the connections of the chain from the streaming pin to the bridge pin.
#include "EndpointFilterFactory.h"

#include "StreamingDevice.h"
#include "StreamingFilter.h"

namespace {

// The pin flags.
constexpr ULONG kStreamingPinFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
                                     KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_IMPLEMENT_CLOCK;
// MIDI pins keep dispatch-level processing and run-state-only processing but drop the clock and
// the do-not-initiate flag that the streaming pins carry.
constexpr ULONG kMidiPinFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
// Pins the combined values so that a change to either flag set shows up at compile time.
static_assert(kStreamingPinFlags == 0x00410011 && kMidiPinFlags == 0x00010001);
// Set by Attach as the default instance limit; MakePcmStreaming and MakeSpdifStreaming lower it to
// 1, and MakeBridge sets 0.
constexpr ULONG kAnyInstances = 0xFFFFFFFF;

// Frame sizes of the S/PDIF and MIDI pins.
constexpr ULONG kSpdifFrameBytes = 6144;
// The MIDI framing range runs from this minimum to kMidiFrameMaximum, with a stepping of 1.
constexpr ULONG kMidiFrameMinimum = 32;
constexpr ULONG kMidiFrameMaximum = 64;
// Number of frames each pin's single framing item requests.
constexpr ULONG kFramesPerAllocator = 4;
// The AC-3 ranges are fixed at this one rate, so both their minimum and maximum frequencies equal
// it.
constexpr ULONG kAc3Rate = 48000;

// The playback pins' interfaces: standard and looped streaming.
const KSPIN_INTERFACE kRenderInterfaces[] = {
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}},
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_LOOPED_STREAMING, 0}}},
};

// The control-change event of the node controls.
const KSEVENT_ITEM kControlChangeEvent = {
    .EventId = KSEVENT_CONTROL_CHANGE,
    .DataInput = sizeof(KSEVENTDATA),
    .ExtraEntryData = 0,
    .AddHandler = nullptr,
    .RemoveHandler = nullptr,
    .SupportHandler = nullptr,
};
// Shared by the volume table and by each mute table that MuteControl::Initialize builds, so every
// control node reports the same control-change event set.
const KSEVENT_SET kControlChangeEvents[] = {
    {.Set = &KSEVENTSETID_AudioControlChange, .EventsCount = 1, .EventItem = &kControlChangeEvent},
};

// The streaming pins' position property.
const KSPROPERTY_ITEM kPositionProperty = {
    .PropertyId = KSPROPERTY_AUDIO_POSITION,
    .GetPropertyHandler = StreamPin::GetPosition,
    .MinProperty = sizeof(KSPROPERTY),
    .MinData = sizeof(KSAUDIO_POSITION),
    .SetPropertyHandler = nullptr,
    .Values = nullptr,
    .RelationsCount = 0,
    .Relations = nullptr,
    .SupportHandler = nullptr,
    .SerializedSize = 0,
};
// Attach puts this table on every pin, bridge pins included, so each pin answers the audio
// position get through StreamPin::GetPosition.
const KSPROPERTY_SET kPinProperties[] = {
    {.Set = &KSPROPSETID_Audio, .PropertiesCount = 1, .PropertyItem = &kPositionProperty, .FastIoCount = 0,
     .FastIoTable = nullptr},
};
// Only property sets are filled; method and event counts stay 0, so the null pointers beside them
// are never read.
const KSAUTOMATION_TABLE kPinAutomation = {
    .PropertySetsCount = std::size(kPinProperties),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kPinProperties,
    .MethodSetsCount = 0,
    .MethodItemSize = sizeof(KSMETHOD_SET),
    .MethodSets = nullptr,
    .EventSetsCount = 0,
    .EventItemSize = sizeof(KSEVENT_ITEM),
    .EventSets = nullptr,
    .Alignment = nullptr,
};

// The volume node's property: get and set with a basic-support handler, no values.
const KSPROPERTY_ITEM kVolumeProperty = {
    .PropertyId = KSPROPERTY_AUDIO_VOLUMELEVEL,
    .GetPropertyHandler = VolumeGet,
    .MinProperty = sizeof(KSNODEPROPERTY_AUDIO_CHANNEL),
    .MinData = sizeof(LONG),
    .SetPropertyHandler = VolumeSet,
    .Values = nullptr,
    .RelationsCount = 0,
    .Relations = nullptr,
    .SupportHandler = VolumeBasicSupport,
    .SerializedSize = 0,
};
// Single-item set that the static volume table below points to.
const KSPROPERTY_SET kVolumeProperties[] = {
    {.Set = &KSPROPSETID_Audio, .PropertiesCount = 1, .PropertyItem = &kVolumeProperty, .FastIoCount = 0,
     .FastIoTable = nullptr},
};
// One static table serves every volume node of every filter; VolumeControl::Table returns its
// address, so any volume node reports no per-channel values and relies on VolumeBasicSupport.
const KSAUTOMATION_TABLE kVolumeAutomation = {
    .PropertySetsCount = std::size(kVolumeProperties),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kVolumeProperties,
    .MethodSetsCount = 0,
    .MethodItemSize = sizeof(KSMETHOD_SET),
    .MethodSets = nullptr,
    .EventSetsCount = std::size(kControlChangeEvents),
    .EventItemSize = sizeof(KSEVENT_ITEM),
    .EventSets = kControlChangeEvents,
    .Alignment = nullptr,
};

// An audio data range of the given format GUIDs, channels, bits and rates.
KSDATARANGE_AUDIO AudioRange(const GUID& subFormat, const GUID& specifier, ULONG channels, ULONG minimumBits,
                             ULONG maximumBits, ULONG minimumRate, ULONG maximumRate) {
  // Value-initialised so the fields not assigned below, such as Flags and SampleSize, are zero in
  // every range.
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = subFormat;
  range.DataRange.Specifier = specifier;
  range.MaximumChannels = channels;
  range.MinimumBitsPerSample = minimumBits;
  range.MaximumBitsPerSample = maximumBits;
  range.MinimumSampleFrequency = minimumRate;
  range.MaximumSampleFrequency = maximumRate;
  return range;
}

}  // namespace

// Node controls ---------------------------------------------------------------------------------

VOID MuteControl::Initialize(ULONG channels) {
  // The member list gives only a count, one per channel, and no member data; the multichannel flag
  // marks the basic support as per-channel. Because the values, set and table point into this
  // object's own fields, the object must stay in place after this call.
  m_members.MembersHeader = {.MembersFlags = 0, .MembersSize = 0, .MembersCount = channels,
                             .Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
  m_members.Members = nullptr;
  // Mute values are typed as general VT_BOOL.
  m_values.PropTypeSet = {{{KSPROPTYPESETID_General, VT_BOOL, 0}}};
  m_values.MembersListCount = 1;
  m_values.MembersList = &m_members;
  m_item = KSPROPERTY_ITEM{
      .PropertyId = KSPROPERTY_AUDIO_MUTE,
      .GetPropertyHandler = MuteGet,
      .MinProperty = sizeof(KSNODEPROPERTY_AUDIO_CHANNEL),
      .MinData = sizeof(ULONG),
      .SetPropertyHandler = MuteSet,
      .Values = &m_values,
      .RelationsCount = 0,
      .Relations = nullptr,
      .SupportHandler = nullptr,
      .SerializedSize = 0,
  };
  // The set and the table are rebuilt on each call, so Table returns a view that matches the
  // latest channel count.
  m_set = KSPROPERTY_SET{.Set = &KSPROPSETID_Audio, .PropertiesCount = 1, .PropertyItem = &m_item, .FastIoCount = 0,
                         .FastIoTable = nullptr};
  m_table = KSAUTOMATION_TABLE{
      .PropertySetsCount = 1,
      .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
      .PropertySets = &m_set,
      .MethodSetsCount = 0,
      .MethodItemSize = sizeof(KSMETHOD_SET),
      .MethodSets = nullptr,
      .EventSetsCount = std::size(kControlChangeEvents),
      .EventItemSize = sizeof(KSEVENT_ITEM),
      .EventSets = kControlChangeEvents,
      .Alignment = nullptr,
  };
}

// Returns the same static table for every instance, whatever the endpoint's channel count.
const KSAUTOMATION_TABLE* VolumeControl::Table() const { return &kVolumeAutomation; }

// Pin descriptors -------------------------------------------------------------------------------

VOID PinDescriptorBuilder::Attach(KSPIN_DESCRIPTOR_EX* slot, ULONG index, StreamingDevice* device) {
  // Attach must run before any Make call: it records the slot that AddRange and the Make calls
  // write into, and it wipes that slot so DataRangesCount starts at 0.
  m_slot = slot;
  m_index = index;
  m_device = device;
  // Process and SetDeviceState go to every attached pin; each Make call adds Create and
  // SetDataFormat except MakeBridge.
  m_dispatch = KSPIN_DISPATCH{};
  m_dispatch.Process = StreamPin::DispatchProcess;
  m_dispatch.SetDeviceState = StreamPin::DispatchSetDeviceState;
  m_framing = KSALLOCATOR_FRAMING_EX{};
  *slot = KSPIN_DESCRIPTOR_EX{};
  // Dispatch is set on each attached slot, which is what PinClassOf checks to tell built slots
  // from untouched ones.
  slot->Dispatch = &m_dispatch;
  slot->AutomationTable = &kPinAutomation;
  slot->PinDescriptor.Category = &KSCATEGORY_AUDIO;
  // The descriptor reads its ranges through this pointer array, so a range becomes visible only
  // once AddRange or a Make call stores its pointer and raises DataRangesCount.
  slot->PinDescriptor.DataRanges = m_rangePointers;
  // Default flags for a streaming pin; MakeMidiStreaming and MakeBridge overwrite them.
  slot->Flags = kStreamingPinFlags;
  slot->InstancesPossible = kAnyInstances;
  slot->InstancesNecessary = 0;
  // Points at this builder's framing, which stays zeroed until SetFraming fills it.
  slot->AllocatorFraming = &m_framing;
  slot->IntersectHandler = IntersectHandler;
}

VOID PinDescriptorBuilder::SetFraming(ULONG minimum, ULONG maximum) {
  // One framing item, with no compression (ratio 1:1) and no pin weight.
  m_framing.CountItems = 1;
  m_framing.PinFlags = 0;
  m_framing.OutputCompression = {.RatioNumerator = 1, .RatioDenominator = 1, .RatioConstantMargin = 0};
  m_framing.PinWeight = 0;
  KS_FRAMING_ITEM& item = m_framing.FramingItem[0];
  item.MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  item.BusType = GUID{};
  item.MemoryFlags = 0;
  item.BusFlags = 0;
  item.Flags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY;
  // Each allocator asks for kFramesPerAllocator frames in non-paged system memory.
  item.Frames = kFramesPerAllocator;
  item.FileAlignment = 0;
  item.MemoryTypeWeight = 0;
  // Any physical frame size is accepted; only FramingRange below limits the size.
  item.PhysicalRange = {.MinFrameSize = 0, .MaxFrameSize = 0xFFFFFFFF, .Stepping = 1};
  // When minimum equals maximum the pin takes exactly one frame size; for example, the S/PDIF pin
  // allows only 6144 bytes.
  item.FramingRange = {.Range = {.MinFrameSize = minimum, .MaxFrameSize = maximum, .Stepping = 1},
                       .InPlaceWeight = 0,
                       .NotInPlaceWeight = 0};
}

VOID PinDescriptorBuilder::AddRange(const KSDATARANGE_AUDIO& range) {
  // The count lives in the descriptor, so AddRange relies on Attach having zeroed it.
  ULONG& count = m_slot->PinDescriptor.DataRangesCount;
  // Ranges past kMaxDataRanges are dropped without notice.
  if (count >= kMaxDataRanges) return;
  m_ranges[count].Audio = range;
  // The pointer goes to the common KSDATARANGE header of the same union entry, which is the form
  // the descriptor's range array holds.
  m_rangePointers[count] = &m_ranges[count].Analog;
  ++count;
}

VOID PinDescriptorBuilder::MakePcmStreaming(BOOLEAN render, ULONG channels, ULONG bufferFrames,
                                            LowerDeviceInterface* lower) {
  // The class stored here is what PinClassOf later reports, for example when Intersect picks a
  // channel count for a playback pin.
  m_class = render ? PinClassPcmRenderer : PinClassPcmSource;
  m_channels = channels;
  m_dispatch.Create = StreamPin::DispatchCreate;
  m_dispatch.SetDataFormat = StreamPin::DispatchSetDataFormat;
  KSPIN_DESCRIPTOR& pin = m_slot->PinDescriptor;
  pin.DataFlow = render ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  // A playback pin is only a sink; a capture pin may be either side of a connection.
  pin.Communication = render ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_BOTH;
  if (render) {
    // Only playback pins list the standard and looped streaming interfaces; capture pins keep the
    // zeroed, empty interface list.
    pin.InterfacesCount = std::size(kRenderInterfaces);
    pin.Interfaces = kRenderInterfaces;
  }
  // A length the lower driver gives as 0 or beyond reason would make an empty or overflowing
  // frame size.
  if (bufferFrames == 0 || bufferFrames > kMaxBufferFrames) bufferFrames = kDefaultBufferFrames;
  // Each frame holds the whole buffer as 32-bit samples: 512 frames of 2 channels give 512 * 2 * 4
  // = 4096 bytes, used as both the minimum and the maximum frame size.
  const ULONG frameBytes = bufferFrames * channels * sizeof(LONG);
  SetFraming(frameBytes, frameBytes);

  // One range per rate the unit reports, up to 192 kHz, in the unit's order; a failed read or a
  // count beyond the record's room leaves the pin without ranges.
  SampleRateList rates{};
  // Any of these three cases returns before the instance limit is lowered, leaving the pin at the
  // limit Attach set.
  if (lower == nullptr || !lower->GetSampleRates(&rates) || rates.Count > kMaxSampleRates) return;
  for (ULONG i = 0; i < rates.Count; ++i) {
    // Rates above kMaxPcmRate are skipped, not clamped, so a unit reporting 44100, 96000 and
    // 384000 gets two ranges.
    if (rates.Rates[i] > kMaxPcmRate) continue;
    // Each range fixes a single rate (minimum equals maximum) and allows 24 to 32 bits per sample.
    AddRange(AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, channels, 24, 32,
                        rates.Rates[i], rates.Rates[i]));
  }
  // Reached only after the rate list was read, so a pin with ranges takes one instance.
  m_slot->InstancesPossible = 1;
}

VOID PinDescriptorBuilder::MakeSpdifStreaming(const DeviceSettings& settings) {
  m_class = PinClassSpdifRenderer;
  // Always stereo, whatever the endpoint's channel count.
  m_channels = 2;
  m_dispatch.Create = StreamPin::DispatchCreate;
  m_dispatch.SetDataFormat = StreamPin::DispatchSetDataFormat;
  KSPIN_DESCRIPTOR& pin = m_slot->PinDescriptor;
  pin.DataFlow = KSPIN_DATAFLOW_IN;
  pin.Communication = KSPIN_COMMUNICATION_SINK;
  pin.InterfacesCount = std::size(kRenderInterfaces);
  pin.Interfaces = kRenderInterfaces;
  SetFraming(kSpdifFrameBytes, kSpdifFrameBytes);
  // On Vista or later the same pin also offers PCM across the configured rate bounds, in both
  // wave-format and DirectSound form, ahead of the AC-3 ranges.
  if (IsVistaOrLater) {
    AddRange(AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 32,
                        settings.RateBoundLow, settings.RateBoundHigh));
    AddRange(AudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 32, settings.RateBoundLow,
                        settings.RateBoundHigh));
  }
  // AC-3 ranges are always added: 2 channels of 16-bit words at 48 kHz, once per specifier;
  // Intersection.cpp tells these ranges apart by their subformat.
  AddRange(AudioRange(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16,
                      kAc3Rate, kAc3Rate));
  AddRange(AudioRange(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16, kAc3Rate,
                      kAc3Rate));
  // One instance is allowed at a time.
  m_slot->InstancesPossible = 1;
}

VOID PinDescriptorBuilder::MakeMidiStreaming(BOOLEAN render) {
  m_class = render ? PinClassMidiRenderer : PinClassMidiSource;
  m_dispatch.Create = StreamPin::DispatchCreate;
  m_dispatch.SetDataFormat = StreamPin::DispatchSetDataFormat;
  KSPIN_DESCRIPTOR& pin = m_slot->PinDescriptor;
  pin.DataFlow = render ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  pin.Communication = render ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_BOTH;
  // Replaces the streaming flags that Attach set with the MIDI set.
  m_slot->Flags = kMidiPinFlags;
  SetFraming(kMidiFrameMinimum, kMidiFrameMaximum);
  // The single MIDI range is written directly into entry 0 rather than through AddRange, and the
  // count is set to 1 below.
  KSDATARANGE_MUSIC& range = m_ranges[0].Music;
  range = KSDATARANGE_MUSIC{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_MUSIC);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  range.Technology = KSMUSIC_TECHNOLOGY_PORT;
  range.Channels = 0;
  range.Notes = 0;
  // Channels and Notes are 0, and the mask has every bit set.
  range.ChannelMask = 0xFFFFFFFF;
  m_rangePointers[0] = &m_ranges[0].Analog;
  pin.DataRangesCount = 1;
}

VOID PinDescriptorBuilder::MakeBridge(KSPIN_DATAFLOW flow, const GUID* category) {
  // Bridge pins report no class, so PinClassOf returns PinClassNone for them.
  m_class = PinClassNone;
  KSPIN_DESCRIPTOR& pin = m_slot->PinDescriptor;
  pin.DataFlow = flow;
  // A bridge pin takes no connections: communication is none, flags are 0 and no instances are
  // allowed, and its framing is cleared.
  pin.Communication = KSPIN_COMMUNICATION_NONE;
  pin.Category = category;
  // Every bridge pin, speaker, line or S/PDIF, carries the master volume name.
  pin.Name = &KSAUDFNAME_MASTER_VOLUME;
  m_slot->Flags = 0;
  m_slot->InstancesPossible = 0;
  m_framing = KSALLOCATOR_FRAMING_EX{};
  // The single range is a bare analog audio header, written to entry 0 with the count set to 1.
  KSDATARANGE& range = m_ranges[0].Analog;
  range = KSDATARANGE{};
  range.FormatSize = sizeof(KSDATARANGE);
  range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  m_rangePointers[0] = &range;
  pin.DataRangesCount = 1;
}

// Filter descriptors ----------------------------------------------------------------------------

FilterDescriptorBuilder::FilterDescriptorBuilder(StreamingDevice* device, const EndpointDescriptor& endpoint)
    : DriverObjectBase(ObjectKindBuilder), m_endpoint(endpoint), m_device(device) {
  // The copy is read only inside its fields from now on.
  m_endpoint.Name[kEndpointNameChars - 1] = 0;
  // The mute table is sized from the endpoint's channel count here, before any Build call, because
  // AddMute hands m_mute.Table() to the node it adds.
  m_mute.Initialize(m_endpoint.ChannelCount);
}

VOID FilterDescriptorBuilder::BuildCommon(BOOLEAN render, ULONG publishedPins) {
  // Static, so the category pointer stored in the descriptor outlives the call.
  static const GUID kRenderCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
  static const GUID kCaptureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
  // The filter itself has an empty automation table; every control sits on nodes or pins.
  m_automation = KSAUTOMATION_TABLE{.PropertySetsCount = 0,
                                    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                    .PropertySets = nullptr,
                                    .MethodSetsCount = 0,
                                    .MethodItemSize = sizeof(KSMETHOD_SET),
                                    .MethodSets = nullptr,
                                    .EventSetsCount = 0,
                                    .EventItemSize = sizeof(KSEVENT_ITEM),
                                    .EventSets = nullptr,
                                    .Alignment = nullptr};
  m_dispatch = KSFILTER_DISPATCH{.Create = StreamingFilter::DispatchCreate, .Close = nullptr, .Process = nullptr,
                                 .Reset = nullptr};
  // The node and connection counts are copied at this point, so BuildCommon must come after the
  // last AddNode and connection call; publishedPins can be smaller than the number of slots built,
  // which keeps the later slots hidden.
  m_descriptor = KSFILTER_DESCRIPTOR{
      .Dispatch = &m_dispatch,
      .AutomationTable = &m_automation,
      .Version = KSFILTER_DESCRIPTOR_VERSION,
      .Flags = 0,
      .ReferenceGuid = &KSNAME_Filter,
      .PinDescriptorsCount = publishedPins,
      .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
      .PinDescriptors = m_pins,
      .CategoriesCount = 2,
      .Categories = render ? kRenderCategories : kCaptureCategories,
      .NodeDescriptorsCount = m_nodeCount,
      .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
      .NodeDescriptors = m_nodes,
      .ConnectionsCount = m_connectionCount,
      .Connections = m_connections,
      .ComponentId = nullptr,
  };
}

TopologyNode FilterDescriptorBuilder::AddNode(const GUID* type, const GUID* name, const KSAUTOMATION_TABLE* table) {
  // The node's index is its position in m_nodes, and its first free input pin is
  // KSNODEPIN_STANDARD_IN.
  TopologyNode node{type, name, m_nodeCount, KSNODEPIN_STANDARD_IN, table};
  if (m_nodeCount < kMaxNodes) {
    // No descriptor is written once kMaxNodes are stored.
    m_nodes[m_nodeCount] = KSNODE_DESCRIPTOR{};
    m_nodes[m_nodeCount].AutomationTable = table;
    m_nodes[m_nodeCount].Type = type;
    m_nodes[m_nodeCount].Name = name;
    ++m_nodeCount;
  }
  return node;
}

// The node is taken by reference so the caller's copy records the used input pin; a second
// connection into the same node lands on the next input.
VOID FilterDescriptorBuilder::PinToNode(ULONG pin, TopologyNode& node) {
  if (m_connectionCount >= kMaxConnections) return;
  // Connections past kMaxConnections are dropped without notice.
  m_connections[m_connectionCount++] = {KSFILTER_NODE, pin, node.Index, node.NextInputPin++};
}

VOID FilterDescriptorBuilder::NodeToNode(TopologyNode& cursor, TopologyNode& to) {
  if (m_connectionCount >= kMaxConnections) return;
  // The target's next input is used and advanced; for example, in the pre-Vista S/PDIF chain the
  // DAC enters the sum node on its first input and the S/PDIF node on the second.
  m_connections[m_connectionCount++] = {cursor.Index, KSNODEPIN_STANDARD_OUT, to.Index, to.NextInputPin++};
  // The chain goes on from the node just added.
  cursor = to;
}

// Takes the node's standard output to a filter pin; the node copy is not changed.
VOID FilterDescriptorBuilder::NodeToPin(const TopologyNode& node, ULONG pin) {
  if (m_connectionCount >= kMaxConnections) return;
  m_connections[m_connectionCount++] = {node.Index, KSNODEPIN_STANDARD_OUT, KSFILTER_NODE, pin};
}

// Without the mute flag the cursor stays where it was, so the chain goes straight on to the next
// node.
VOID FilterDescriptorBuilder::AddMute(TopologyNode& cursor) {
  if (!(m_endpoint.ControlFlags & kEndpointHasMute)) return;
  TopologyNode mute = AddNode(&KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE, m_mute.Table());
  NodeToNode(cursor, mute);
}

// Without the volume flag the cursor is left unchanged.
VOID FilterDescriptorBuilder::AddVolume(TopologyNode& cursor) {
  if (!(m_endpoint.ControlFlags & kEndpointHasVolume)) return;
  TopologyNode volume = AddNode(&KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME, m_volume.Table());
  NodeToNode(cursor, volume);
}

// Returns a class only for an in-range slot whose builder was attached at that same index, and
// only if the slot has a dispatch table.
PinClass FilterDescriptorBuilder::PinClassOf(ULONG pinId) const {
  // Unpublished slots count too: ks.sys only reaches published ones.
  return pinId < kMaxPins && m_pinBuilders[pinId].Index() == pinId && m_pins[pinId].Dispatch != nullptr
             ? m_pinBuilders[pinId].Class()
             : PinClassNone;
}

VOID PcmFilterBuilder::Build(LowerDeviceInterface* lower, const DeviceSettings& settings) {
  // Any type other than the PCM renderer builds the capture layout.
  const BOOLEAN render = m_endpoint.Type == EndpointTypePcmRenderer;
  // Playback: pin 0 streams in, pin 1 is the speaker jack. Capture: pin 0 is the line jack, pin
  // 1 streams out.
  const ULONG streamingPin = render ? 0 : 1;
  const ULONG bridgePin = render ? 1 : 0;
  // Each pin is attached before its Make call, as the Make calls require.
  m_pinBuilders[streamingPin].Attach(&m_pins[streamingPin], streamingPin, m_device);
  m_pinBuilders[streamingPin].MakePcmStreaming(render, m_endpoint.ChannelCount, settings.BufferFrames, lower);
  m_pinBuilders[bridgePin].Attach(&m_pins[bridgePin], bridgePin, m_device);
  m_pinBuilders[bridgePin].MakeBridge(render ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN,
                                      render ? &KSNODETYPE_SPEAKER : &KSNODETYPE_LINE_CONNECTOR);
  // Playback with both controls gives pin 0 -> DAC -> mute -> volume -> pin 1: three nodes and
  // four connections.
  TopologyNode cursor = AddNode(render ? &KSNODETYPE_DAC : &KSNODETYPE_ADC, nullptr, nullptr);
  PinToNode(render ? streamingPin : bridgePin, cursor);
  AddMute(cursor);
  AddVolume(cursor);
  NodeToPin(cursor, render ? bridgePin : streamingPin);
  // Publishes only the two slots built above.
  BuildCommon(render, 2);
}

VOID SpdifFilterBuilder::Build(LowerDeviceInterface* lower, const DeviceSettings& settings) {
  constexpr ULONG kBridgePin = 1;
  // The bridge pin is slot 1 on both paths.
  m_pinBuilders[kBridgePin].Attach(&m_pins[kBridgePin], kBridgePin, m_device);
  m_pinBuilders[kBridgePin].MakeBridge(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPDIF_INTERFACE);
  if (IsVistaOrLater) {
    // Pin 0 carries PCM and AC-3 alike; a 2-channel PCM pin is built in the third slot but not
    // published.
    m_pinBuilders[kSpdifPinVista].Attach(&m_pins[kSpdifPinVista], kSpdifPinVista, m_device);
    m_pinBuilders[kSpdifPinVista].MakeSpdifStreaming(settings);
    m_pinBuilders[2].Attach(&m_pins[2], 2, m_device);
    m_pinBuilders[2].MakePcmStreaming(TRUE, 2, settings.BufferFrames, lower);
    // The chain is pin -> S/PDIF interface -> sum -> optional mute -> bridge pin; NodeToNode moves
    // the cursor onto the sum node first, so the mute follows the sum.
    TopologyNode cursor = AddNode(&KSNODETYPE_SPDIF_INTERFACE, nullptr, nullptr);
    PinToNode(kSpdifPinVista, cursor);
    TopologyNode sum = AddNode(&KSNODETYPE_SUM, nullptr, nullptr);
    NodeToNode(cursor, sum);
    AddMute(cursor);
    NodeToPin(cursor, kBridgePin);
    // Publishes two pins, so slot 2, although built, stays hidden.
    BuildCommon(TRUE, 2);
    return;
  }
  // Before Vista: PCM through the DAC and AC-3 through the S/PDIF interface meet in a sum node.
  m_pinBuilders[kPcmPinXp].Attach(&m_pins[kPcmPinXp], kPcmPinXp, m_device);
  m_pinBuilders[kPcmPinXp].MakePcmStreaming(TRUE, 2, settings.BufferFrames, lower);
  m_pinBuilders[kSpdifPinXp].Attach(&m_pins[kSpdifPinXp], kSpdifPinXp, m_device);
  m_pinBuilders[kSpdifPinXp].MakeSpdifStreaming(settings);
  // All three nodes are added before they are linked, so their indices are fixed in the order DAC,
  // S/PDIF, sum.
  TopologyNode dac = AddNode(&KSNODETYPE_DAC, nullptr, nullptr);
  TopologyNode spdif = AddNode(&KSNODETYPE_SPDIF_INTERFACE, nullptr, nullptr);
  TopologyNode sum = AddNode(&KSNODETYPE_SUM, nullptr, nullptr);
  PinToNode(kPcmPinXp, dac);
  NodeToNode(dac, sum);
  PinToNode(kSpdifPinXp, spdif);
  NodeToNode(spdif, sum);
  // Starts from the sum as it is after both of its inputs were taken.
  TopologyNode cursor = sum;
  AddMute(cursor);
  NodeToPin(cursor, kBridgePin);
  // Publishes all three slots: the PCM pin, the bridge pin and the S/PDIF pin.
  BuildCommon(TRUE, 3);
}

// The unit interface and settings are not used, so this filter is built without querying the lower
// device.
VOID MidiFilterBuilder::Build(LowerDeviceInterface*, const DeviceSettings&) {
  const BOOLEAN render = m_endpoint.Type == EndpointTypeMidiRenderer;
  const ULONG streamingPin = render ? 0 : 1;
  const ULONG bridgePin = render ? 1 : 0;
  m_pinBuilders[streamingPin].Attach(&m_pins[streamingPin], streamingPin, m_device);
  m_pinBuilders[streamingPin].MakeMidiStreaming(render);
  m_pinBuilders[bridgePin].Attach(&m_pins[bridgePin], bridgePin, m_device);
  m_pinBuilders[bridgePin].MakeBridge(render ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN,
                                      render ? &KSNODETYPE_SPEAKER : &KSNODETYPE_LINE_CONNECTOR);
  // The two pins are joined through a single sum node with no controls, giving two connections.
  TopologyNode sum = AddNode(&KSNODETYPE_SUM, nullptr, nullptr);
  PinToNode(render ? streamingPin : bridgePin, sum);
  NodeToPin(sum, render ? bridgePin : streamingPin);
  BuildCommon(render, 2);
}
