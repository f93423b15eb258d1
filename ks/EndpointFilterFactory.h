// One KS filter factory per endpoint of the unit: the factory object, the descriptor builders that
// make its filter descriptor (pins, data ranges, nodes, connections) in memory of its own, the
// node controls, and the device-interface registration with its registry values.
#pragma once

#include "DeferredCall.h"
#include "DriverObject.h"
#include "StreamPin.h"

#include <LowerDeviceInterface.h>

class StreamingDevice;

// Room for the largest filter.
inline constexpr ULONG kMaxPins = 3;
inline constexpr ULONG kMaxNodes = 9;
inline constexpr ULONG kMaxConnections = 10;
inline constexpr ULONG kMaxDataRanges = 16;
inline constexpr ULONG kReferenceChars = 80;
// PCM pins offer no rate above this.
inline constexpr ULONG kMaxPcmRate = 192000;
// The buffer length in sample frames that sizes the PCM framing: a length of 0 or above the
// largest one gets the default.
inline constexpr ULONG kDefaultBufferFrames = 512;
inline constexpr ULONG kMaxBufferFrames = 8192;

// A node of the filter's topology, with the next free input pin of the node.
struct TopologyNode {
  const GUID* Type;
  const GUID* Name;
  ULONG Index;
  ULONG NextInputPin;
  const KSAUTOMATION_TABLE* AutomationTable;
};

// The property handlers of the mute and volume nodes; they forward to the lower driver with the
// keys of the filter's endpoint.
NTSTATUS NTAPI MuteGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS NTAPI MuteSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS NTAPI VolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS NTAPI VolumeSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS NTAPI VolumeBasicSupport(PIRP irp, PKSIDENTIFIER request, PVOID data);

// The mute node's control: its automation table (the mute property with one member list of the
// endpoint's channel count, and the control-change event).
class MuteControl {
 public:
  MuteControl() = default;
  VOID Initialize(ULONG channels);
  const KSAUTOMATION_TABLE* Table() const { return &m_table; }

 private:
  KSPROPERTY_MEMBERSLIST m_members{};
  KSPROPERTY_VALUES m_values{};
  KSPROPERTY_ITEM m_item{};
  KSPROPERTY_SET m_set{};
  KSAUTOMATION_TABLE m_table{};
};

// The volume node's control: the volume property with its basic-support handler and the
// control-change event. The table is the same for every endpoint.
class VolumeControl {
 public:
  const KSAUTOMATION_TABLE* Table() const;
};

// The builder of one streaming or bridge pin's descriptor: its dispatch, framing and data ranges.
class PinDescriptorBuilder {
 public:
  PinDescriptorBuilder() = default;
  PinDescriptorBuilder(const PinDescriptorBuilder&) = delete;
  PinDescriptorBuilder& operator=(const PinDescriptorBuilder&) = delete;

  // Binds the builder to its descriptor slot and fills the common values.
  VOID Attach(KSPIN_DESCRIPTOR_EX* slot, ULONG index, StreamingDevice* device);
  // The kinds of pin.
  VOID MakePcmStreaming(BOOLEAN render, ULONG channels, ULONG bufferFrames, LowerDeviceInterface* lower);
  VOID MakeSpdifStreaming(const DeviceSettings& settings);
  VOID MakeMidiStreaming(BOOLEAN render);
  VOID MakeBridge(KSPIN_DATAFLOW flow, const GUID* category);

  ULONG Index() const { return m_index; }
  ULONG Channels() const { return m_channels; }
  PinClass Class() const { return m_class; }

 private:
  VOID SetFraming(ULONG minimum, ULONG maximum);
  VOID AddRange(const KSDATARANGE_AUDIO& range);

  KSPIN_DESCRIPTOR_EX* m_slot = nullptr;
  KSPIN_DISPATCH m_dispatch{};
  KSALLOCATOR_FRAMING_EX m_framing{};
  StreamingDevice* m_device = nullptr;
  ULONG m_index = 0;
  PKSDATARANGE m_rangePointers[kMaxDataRanges]{};
  union RangeStorage {
    KSDATARANGE_AUDIO Audio;
    KSDATARANGE_MUSIC Music;
    KSDATARANGE Analog;
  } m_ranges[kMaxDataRanges]{};
  ULONG m_channels = 0;  // of a PCM streaming pin
  PinClass m_class = PinClassNone;
};

// The builder of a filter descriptor and its topology. Its kind (PCM, S/PDIF or MIDI) decides the
// pins and nodes it builds and how it intersects formats.
class FilterDescriptorBuilder : public DriverObjectBase {
 public:
  FilterDescriptorBuilder(StreamingDevice* device, const EndpointDescriptor& endpoint);
  // Slot 1: the data intersection of a pin of this filter.
  virtual NTSTATUS Intersect(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                             ULONG bufferSize, PVOID data, PULONG dataSize) = 0;

  // Builds the descriptor; the lower interface gives the rates of PCM pins.
  virtual VOID Build(LowerDeviceInterface* lower, const DeviceSettings& settings) = 0;

  // The class of the pin object behind a streaming pin; PinClassNone for a bridge or unknown pin.
  PinClass PinClassOf(ULONG pinId) const;

  const KSFILTER_DESCRIPTOR* Descriptor() const { return &m_descriptor; }
  const EndpointDescriptor& Endpoint() const { return m_endpoint; }
  StreamingDevice* Device() const { return m_device; }

 protected:
  // The common descriptor values, with the categories of a render or capture filter.
  VOID BuildCommon(BOOLEAN render, ULONG publishedPins);
  TopologyNode AddNode(const GUID* type, const GUID* name, const KSAUTOMATION_TABLE* table);
  // Connections; each into a node takes the node's next input pin.
  VOID PinToNode(ULONG pin, TopologyNode& node);
  VOID NodeToNode(TopologyNode& cursor, TopologyNode& to);
  VOID NodeToPin(const TopologyNode& node, ULONG pin);
  // The optional mute and volume nodes of the endpoint, each connected from the cursor.
  VOID AddMute(TopologyNode& cursor);
  VOID AddVolume(TopologyNode& cursor);

  KSAUTOMATION_TABLE m_automation{};
  KSFILTER_DISPATCH m_dispatch{};
  KSFILTER_DESCRIPTOR m_descriptor{};
  KSNODE_DESCRIPTOR m_nodes[kMaxNodes]{};
  ULONG m_nodeCount = 0;
  KSTOPOLOGY_CONNECTION m_connections[kMaxConnections]{};
  ULONG m_connectionCount = 0;
  EndpointDescriptor m_endpoint;  // this factory's own copy
  StreamingDevice* m_device;
  KSPIN_DESCRIPTOR_EX m_pins[kMaxPins]{};
  PinDescriptorBuilder m_pinBuilders[kMaxPins];
  MuteControl m_mute;
  VolumeControl m_volume;
};

// Types 1 and 2: a PCM streaming pin and a bridge pin, converter, mute and volume.
class PcmFilterBuilder : public FilterDescriptorBuilder {
 public:
  using FilterDescriptorBuilder::FilterDescriptorBuilder;
  NTSTATUS Intersect(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                     ULONG bufferSize, PVOID data, PULONG dataSize) override;
  VOID Build(LowerDeviceInterface* lower, const DeviceSettings& settings) override;
};

// Type 3: the S/PDIF streaming pin (and before Windows Vista a published 2-channel PCM pin).
class SpdifFilterBuilder : public FilterDescriptorBuilder {
 public:
  using FilterDescriptorBuilder::FilterDescriptorBuilder;
  NTSTATUS Intersect(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                     ULONG bufferSize, PVOID data, PULONG dataSize) override;
  VOID Build(LowerDeviceInterface* lower, const DeviceSettings& settings) override;

  // The pin indices of this filter.
  static constexpr ULONG kSpdifPinVista = 0;
  static constexpr ULONG kPcmPinXp = 0;
  static constexpr ULONG kSpdifPinXp = 2;
};

// Types 4 and 5: a MIDI streaming pin and a bridge pin joined by a sum node.
class MidiFilterBuilder : public FilterDescriptorBuilder {
 public:
  using FilterDescriptorBuilder::FilterDescriptorBuilder;
  NTSTATUS Intersect(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                     ULONG bufferSize, PVOID data, PULONG dataSize) override;
  VOID Build(LowerDeviceInterface* lower, const DeviceSettings& settings) override;
};

// The factory of one endpoint's filter; lives in its KSFILTERFACTORY's bag.
class EndpointFilterFactory : public DriverObjectBase {
 public:
  // Makes the factory of the endpoint with its builder and descriptor; null for an unknown type
  // or no memory. `ordinal` counts the endpoints of the type from 1.
  static EndpointFilterFactory* Create(StreamingDevice* device, const EndpointDescriptor& endpoint, ULONG ordinal,
                                       LowerDeviceInterface* lower, const DeviceSettings& settings);
  ~EndpointFilterFactory() override;

  // Registers the factory's interfaces with their registry values and, on Windows Vista and
  // later, starts naming the endpoint.
  NTSTATUS RegisterInterfaces();
  // Slot 1: creates the KS filter factory and takes its place in the factory's bag.
  virtual NTSTATUS CreateKsFilterFactory();
  // Deletes the KS filter factory (with its filters); the object goes with its bag.
  VOID DeleteKsFilterFactory();

  // The factory of a KS filter (looked up under the device mutex); null when there is none.
  static EndpointFilterFactory* FromFilter(PKSFILTER filter);

  // The builder, null once detached; the endpoint copy of the builder.
  FilterDescriptorBuilder* Builder() const { return m_builder; }
  PCWSTR ReferenceString() const { return m_reference; }

  // Endpoint naming (PASSIVE_LEVEL): one pass over the audio endpoints of the direction, and the
  // pass with its retries every 500 ms while the endpoints are not there yet.
  NTSTATUS NamingPass();
  VOID NameWithRetry();

  LIST_ENTRY m_deviceLink;  // in the device's factory list

 private:
  EndpointFilterFactory(StreamingDevice* device, PCWSTR typeName, ULONG ordinal, ULONG channels, BOOLEAN render);
  static VOID NTAPI NamingRoutine(PDEVICE_OBJECT deviceObject, PVOID context, PVOID argument);

  PKSFILTERFACTORY m_ksFactory;
  StreamingDevice* m_device;
  ULONG m_ordinal;
  WCHAR m_reference[kReferenceChars];
  OwnedBuffer m_audioLink;  // the KSCATEGORY_AUDIO symbolic link
  DeferredCall m_naming;
  LONG m_namingRetries;
  BOOLEAN m_render;
  FilterDescriptorBuilder* m_builder;
};

// The pin descriptors' intersection entry: routes to the filter's builder.
NTSTATUS NTAPI IntersectHandler(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);
