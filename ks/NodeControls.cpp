// The property handlers of the mute and volume nodes: each resolves the endpoint of the filter
// the request is addressed to and forwards the get or set to the lower driver with the
// endpoint's keys. Channel -1 addresses every channel of the endpoint (a get reads channel 0);
// levels stay within the node's range. PASSIVE_LEVEL, in ks.sys property processing.
#include "EndpointFilterFactory.h"
#include "StreamingDevice.h"
#include "StreamingFilter.h"

namespace {

// The channel number that addresses every channel of a node.
constexpr LONG kAllChannels = -1;

// The endpoint a node request reaches, and the device that serves it.
struct NodeTarget {
  const EndpointDescriptor* Endpoint;  // the filter's copy
  StreamingDevice* Device;
};

NTSTATUS ResolveTarget(PIRP irp, NodeTarget* target) {
  PKSFILTER filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  StreamingFilter* object = StreamingFilter::FromKsFilter(filter);
  StreamingDevice* device = object != nullptr ? object->Device() : nullptr;
  if (device == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  target->Endpoint = &object->Endpoint();
  target->Device = device;
  return STATUS_SUCCESS;
}

LONG ChannelOf(PKSIDENTIFIER request) { return reinterpret_cast<PKSNODEPROPERTY_AUDIO_CHANNEL>(request)->Channel; }

// The channels a request addresses: one of the endpoint's, or all of them for -1.
NTSTATUS ChannelRange(const NodeTarget& target, LONG channel, ULONG* first, ULONG* count) {
  const ULONG channels = target.Endpoint->ChannelCount;
  if (channel == kAllChannels) {
    if (channels == 0) return STATUS_INVALID_PARAMETER;
    *first = 0;
    *count = channels;
    return STATUS_SUCCESS;
  }
  if (channel < 0 || static_cast<ULONG>(channel) >= channels) return STATUS_INVALID_PARAMETER;
  *first = static_cast<ULONG>(channel);
  *count = 1;
  return STATUS_SUCCESS;
}

LONG ClampLevel(const EndpointDescriptor& endpoint, LONG level) {
  if (level > endpoint.VolumeMaximum) level = endpoint.VolumeMaximum;
  if (level < endpoint.VolumeMinimum) level = endpoint.VolumeMinimum;
  return level;
}

// What a get or a set needs before it calls down: the endpoint, the channels the request
// addresses and the lower interface.
NTSTATUS PrepareControl(PIRP irp, PKSIDENTIFIER request, PVOID data, NodeTarget* target, ULONG* first,
                        ULONG* count) {
  if (request == nullptr || data == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = ResolveTarget(irp, target);
  if (!NT_SUCCESS(status)) return status;
  return ChannelRange(*target, ChannelOf(request), first, count);
}

// A get reads the first channel it addresses.
template <class Read>
NTSTATUS GetControl(PIRP irp, PKSIDENTIFIER request, PVOID data, Read read) {
  PAGED_CODE();
  NodeTarget target;
  ULONG first, count;
  const NTSTATUS status = PrepareControl(irp, request, data, &target, &first, &count);
  if (!NT_SUCCESS(status)) return status;
  StreamingDevice::LowerCall lower(target.Device);
  if (!lower) return STATUS_DEVICE_NOT_READY;
  read(lower.Get(), *target.Endpoint, first, static_cast<PULONG>(data));
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// A set writes every channel it addresses.
template <class Write>
NTSTATUS SetControl(PIRP irp, PKSIDENTIFIER request, PVOID data, Write write) {
  PAGED_CODE();
  NodeTarget target;
  ULONG first, count;
  const NTSTATUS status = PrepareControl(irp, request, data, &target, &first, &count);
  if (!NT_SUCCESS(status)) return status;
  StreamingDevice::LowerCall lower(target.Device);
  if (!lower) return STATUS_DEVICE_NOT_READY;
  ULONG value;
  RtlCopyMemory(&value, data, sizeof(value));
  for (ULONG channel = first; channel < first + count; ++channel) write(lower.Get(), *target.Endpoint, channel, value);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NTAPI MuteGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GetControl(irp, request, data,
                    [](LowerDeviceInterface* lower, const EndpointDescriptor& endpoint, ULONG channel, PULONG out) {
                      BOOLEAN mute = FALSE;
                      lower->GetMute(endpoint.KeyA, endpoint.KeyB, channel, &mute);
                      *out = mute != FALSE ? 1 : 0;
                    });
}

NTSTATUS NTAPI MuteSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return SetControl(irp, request, data,
                    [](LowerDeviceInterface* lower, const EndpointDescriptor& endpoint, ULONG channel, ULONG value) {
                      lower->SetMute(endpoint.KeyA, endpoint.KeyB, channel, value != 0 ? 1 : 0);
                    });
}

NTSTATUS NTAPI VolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GetControl(irp, request, data,
                    [](LowerDeviceInterface* lower, const EndpointDescriptor& endpoint, ULONG channel, PULONG out) {
                      LONG level = endpoint.VolumeMinimum;
                      lower->GetVolume(endpoint.KeyA, endpoint.KeyB, channel, &level);
                      const LONG clamped = ClampLevel(endpoint, level);
                      RtlCopyMemory(out, &clamped, sizeof(clamped));
                    });
}

NTSTATUS NTAPI VolumeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return SetControl(irp, request, data,
                    [](LowerDeviceInterface* lower, const EndpointDescriptor& endpoint, ULONG channel, ULONG value) {
                      LONG level;
                      RtlCopyMemory(&level, &value, sizeof(level));
                      lower->SetVolume(endpoint.KeyA, endpoint.KeyB, channel, ClampLevel(endpoint, level));
                    });
}

NTSTATUS NTAPI VolumeBasicSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  PAGED_CODE();
  if (irp == nullptr || request == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  NodeTarget target;
  const NTSTATUS status = ResolveTarget(irp, &target);
  if (!NT_SUCCESS(status)) return status;
  if (!(request->Set == KSPROPSETID_Audio) || request->Id != KSPROPERTY_AUDIO_VOLUMELEVEL || data == nullptr)
    return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG outputBytes = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  if (outputBytes < sizeof(KSPROPERTY_DESCRIPTION)) return STATUS_BUFFER_TOO_SMALL;

  // The description, then one stepped range per channel.
  const ULONG channels = target.Endpoint->ChannelCount;
  const ULONG fullBytes = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                          channels * sizeof(KSPROPERTY_STEPPING_LONG);
  auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(data);
  description->AccessFlags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
  description->DescriptionSize = fullBytes;
  description->PropTypeSet.Set = KSPROPTYPESETID_General;
  description->PropTypeSet.Id = VT_I4;
  description->PropTypeSet.Flags = 0;
  description->MembersListCount = 1;
  description->Reserved = 0;
  if (outputBytes < fullBytes) {
    irp->IoStatus.Information = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  auto* members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
  members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
  members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
  members->MembersCount = channels;
  members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
  auto* ranges = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
  for (ULONG i = 0; i < channels; ++i) {
    ranges[i].SteppingDelta = 1;
    ranges[i].Reserved = 0;
    ranges[i].Bounds.SignedMinimum = target.Endpoint->VolumeMinimum;
    ranges[i].Bounds.SignedMaximum = target.Endpoint->VolumeMaximum;
  }
  irp->IoStatus.Information = fullBytes;
  return STATUS_SUCCESS;
}
