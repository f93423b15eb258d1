// Requests to filters and pins: properties through the automation tables (get, set, basic
// support, node properties), ks.sys's own pin and connection properties, events, and the
// streaming requests.
#include "KsObjects.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ks {
namespace {

constexpr ULONG kVtIllegal = 0xFFFF;

const KSFILTER_DESCRIPTOR* FilterDescriptorOf(Hidden* object) {
  return object->kind == Kind::Filter ? static_cast<Filter*>(object->owner)->shell.object.Descriptor
                                      : static_cast<Pin*>(object->owner)->filter->shell.object.Descriptor;
}

// The automation table a request is addressed to: a node's (with the topology flag), the
// pin's or the filter's. Null when the node does not exist or the object has none.
const KSAUTOMATION_TABLE* TableFor(Hidden* object, const KSIDENTIFIER* request, ULONG requestSize, ULONG topologyFlag,
                                   ULONG* nodeId) {
  *nodeId = KSFILTER_NODE;
  if (request->Flags & topologyFlag) {
    if (requestSize < sizeof(KSP_NODE)) return nullptr;
    const KSFILTER_DESCRIPTOR* filter = FilterDescriptorOf(object);
    *nodeId = reinterpret_cast<const KSP_NODE*>(request)->NodeId;
    if (*nodeId >= filter->NodeDescriptorsCount) return nullptr;
    const auto* node = reinterpret_cast<const KSNODE_DESCRIPTOR*>(
        reinterpret_cast<const UCHAR*>(filter->NodeDescriptors) + size_t(*nodeId) * filter->NodeDescriptorSize);
    return node->AutomationTable;
  }
  if (object->kind == Kind::Pin) return static_cast<Pin*>(object->owner)->shell.object.Descriptor->AutomationTable;
  return FilterDescriptorOf(object)->AutomationTable;
}

// Why no table was found: a node that does not exist (STATUS_INVALID_PARAMETER), or an object
// or node without automation (STATUS_PROPSET_NOT_FOUND).
NTSTATUS BadNode(Hidden* object, const KSIDENTIFIER* request, ULONG topologyFlag, ULONG nodeId) {
  if (!(request->Flags & topologyFlag)) return STATUS_PROPSET_NOT_FOUND;
  return nodeId == KSFILTER_NODE || nodeId >= FilterDescriptorOf(object)->NodeDescriptorsCount
             ? STATUS_INVALID_PARAMETER
             : STATUS_PROPSET_NOT_FOUND;
}

// The default answer to a basic-support request of an item without a support handler.
NTSTATUS DefaultBasicSupport(PIRP irp, const KSPROPERTY_ITEM* item, PVOID data, ULONG dataSize) {
  ULONG access = KSPROPERTY_TYPE_BASICSUPPORT;
  if (item->GetPropertyHandler != nullptr) access |= KSPROPERTY_TYPE_GET;
  if (item->SetPropertyHandler != nullptr) access |= KSPROPERTY_TYPE_SET;
  ULONG size = sizeof(KSPROPERTY_DESCRIPTION);
  const KSPROPERTY_VALUES* values = item->Values;
  if (values != nullptr)
    for (ULONG i = 0; i < values->MembersListCount; ++i) {
      const KSPROPERTY_MEMBERSHEADER& header = values->MembersList[i].MembersHeader;
      size += sizeof(KSPROPERTY_MEMBERSHEADER) + header.MembersSize * header.MembersCount;
    }
  if (dataSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
    auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(data);
    description->AccessFlags = access;
    description->DescriptionSize = size;
    if (values != nullptr) {
      description->PropTypeSet = values->PropTypeSet;
    } else {
      description->PropTypeSet.Set = KSPROPTYPESETID_General;
      description->PropTypeSet.Id = kVtIllegal;
      description->PropTypeSet.Flags = 0;
    }
    description->MembersListCount = values != nullptr ? values->MembersListCount : 0;
    description->Reserved = 0;
    irp->IoStatus.Information = sizeof(KSPROPERTY_DESCRIPTION);
    if (dataSize >= size && values != nullptr) {
      auto* next = reinterpret_cast<UCHAR*>(description + 1);
      for (ULONG i = 0; i < values->MembersListCount; ++i) {
        const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
        std::memcpy(next, &list.MembersHeader, sizeof(KSPROPERTY_MEMBERSHEADER));
        next += sizeof(KSPROPERTY_MEMBERSHEADER);
        const ULONG bytes = list.MembersHeader.MembersSize * list.MembersHeader.MembersCount;
        if (bytes != 0 && list.Members != nullptr) std::memcpy(next, list.Members, bytes);
        next += bytes;
      }
      irp->IoStatus.Information = size;
    }
    return STATUS_SUCCESS;
  }
  if (dataSize >= sizeof(ULONG)) {
    *static_cast<PULONG>(data) = access;
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  irp->IoStatus.Information = size;
  return dataSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS TableProperty(Hidden* object, PIRP irp, PKSPROPERTY request, ULONG requestSize, PVOID data, ULONG dataSize) {
  ULONG nodeId;
  const KSAUTOMATION_TABLE* table = TableFor(object, request, requestSize, KSPROPERTY_TYPE_TOPOLOGY, &nodeId);
  if (table == nullptr) return BadNode(object, request, KSPROPERTY_TYPE_TOPOLOGY, nodeId);
  for (ULONG s = 0; s < table->PropertySetsCount; ++s) {
    const KSPROPERTY_SET& set = table->PropertySets[s];
    if (!(*set.Set == request->Set)) continue;
    const ULONG stride = table->PropertyItemSize != 0 ? table->PropertyItemSize : sizeof(KSPROPERTY_ITEM);
    for (ULONG i = 0; i < set.PropertiesCount; ++i) {
      const auto* item = reinterpret_cast<const KSPROPERTY_ITEM*>(reinterpret_cast<const UCHAR*>(set.PropertyItem) +
                                                                  size_t(i) * stride);
      if (item->PropertyId != request->Id) continue;
      const ULONG verb = request->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
      const ULONG minProperty = item->MinProperty != 0 ? item->MinProperty : sizeof(KSPROPERTY);
      if (requestSize < minProperty) return STATUS_BUFFER_TOO_SMALL;
      if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        if (item->SupportHandler != nullptr) return item->SupportHandler(irp, request, data);
        return DefaultBasicSupport(irp, item, data, dataSize);
      }
      PFNKSHANDLER handler = verb == KSPROPERTY_TYPE_GET   ? item->GetPropertyHandler
                             : verb == KSPROPERTY_TYPE_SET ? item->SetPropertyHandler
                                                           : nullptr;
      if (handler == nullptr) return STATUS_NOT_FOUND;
      if (dataSize < item->MinData) {
        irp->IoStatus.Information = item->MinData;
        return dataSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
      }
      return handler(irp, request, data);
    }
    return STATUS_NOT_FOUND;
  }
  return STATUS_PROPSET_NOT_FOUND;
}

NTSTATUS Property(Hidden* object, PIRP irp, PKSPROPERTY request, ULONG requestSize, PVOID data, ULONG dataSize) {
  if (requestSize < sizeof(KSPROPERTY)) return STATUS_BUFFER_TOO_SMALL;
  const ULONG verb = request->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
  if (object->kind == Kind::Filter && request->Set == KSPROPSETID_Pin &&
      request->Id == KSPROPERTY_PIN_DATAINTERSECTION && verb == KSPROPERTY_TYPE_GET)
    return Intersect(static_cast<Filter*>(object->owner), irp, reinterpret_cast<PKSP_PIN>(request), requestSize, data,
                     dataSize);
  if (object->kind == Kind::Filter && request->Set == KSPROPSETID_Pin && verb == KSPROPERTY_TYPE_GET) {
    NTSTATUS status;
    if (PinFactoryProperty(static_cast<Filter*>(object->owner), irp, request, requestSize, data, dataSize, &status))
      return status;
  }
  if (object->kind == Kind::Filter && request->Set == KSPROPSETID_Topology && verb == KSPROPERTY_TYPE_GET) {
    NTSTATUS status;
    if (TopologyProperty(static_cast<Filter*>(object->owner), irp, request, requestSize, data, dataSize, &status))
      return status;
  }
  if (object->kind == Kind::Pin && request->Set == KSPROPSETID_Connection && verb != 0) {
    Pin* pin = static_cast<Pin*>(object->owner);
    if (request->Id == KSPROPERTY_CONNECTION_STATE) {
      if (dataSize < sizeof(KSSTATE)) {
        irp->IoStatus.Information = sizeof(KSSTATE);
        return dataSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
      }
      if (verb == KSPROPERTY_TYPE_GET) {
        *static_cast<PKSSTATE>(data) = pin->shell.object.DeviceState;
        irp->IoStatus.Information = sizeof(KSSTATE);
        return STATUS_SUCCESS;
      }
      ULONG state;  // read as a number: a client may send any value
      std::memcpy(&state, data, sizeof state);
      if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
      return SetPinState(pin, static_cast<KSSTATE>(state));
    }
    if (request->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX && verb == KSPROPERTY_TYPE_GET) {
      // The framing of the pin's descriptor: the header and each of its framing items.
      const KSALLOCATOR_FRAMING_EX* framing = pin->shell.object.Descriptor->AllocatorFraming;
      if (framing == nullptr) return STATUS_NOT_FOUND;
      const ULONG size = static_cast<ULONG>(offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) +
                                            size_t(framing->CountItems) * sizeof(KS_FRAMING_ITEM));
      return AnswerValue(irp, framing, size, data, dataSize);
    }
    if (request->Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
      if (verb == KSPROPERTY_TYPE_SET) return SetPinFormat(pin, static_cast<const KSDATAFORMAT*>(data), dataSize);
      const ULONG size = static_cast<ULONG>(pin->format.size());
      irp->IoStatus.Information = size;
      if (dataSize < size) return dataSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
      std::memcpy(data, pin->format.data(), size);
      return STATUS_SUCCESS;
    }
  }
  return TableProperty(object, irp, request, requestSize, data, dataSize);
}

std::vector<EventEntry>& EventsOf(Hidden* object) {
  return object->kind == Kind::Filter ? static_cast<Filter*>(object->owner)->events
                                      : static_cast<Pin*>(object->owner)->events;
}

NTSTATUS EnableEvent(Hidden* object, PIRP irp, PKSEVENT request, ULONG requestSize, PKSEVENTDATA data,
                     ULONG dataSize) {
  if (requestSize < sizeof(KSEVENT) || data == nullptr) return STATUS_BUFFER_TOO_SMALL;
  ULONG nodeId;
  const KSAUTOMATION_TABLE* table = TableFor(object, request, requestSize, KSEVENT_TYPE_TOPOLOGY, &nodeId);
  if (table == nullptr) return BadNode(object, request, KSEVENT_TYPE_TOPOLOGY, nodeId);
  for (ULONG s = 0; s < table->EventSetsCount; ++s) {
    const KSEVENT_SET& set = table->EventSets[s];
    if (!(*set.Set == request->Set)) continue;
    const ULONG stride = table->EventItemSize != 0 ? table->EventItemSize : sizeof(KSEVENT_ITEM);
    for (ULONG i = 0; i < set.EventsCount; ++i) {
      const auto* item =
          reinterpret_cast<const KSEVENT_ITEM*>(reinterpret_cast<const UCHAR*>(set.EventItem) + size_t(i) * stride);
      if (item->EventId != request->Id) continue;
      if (dataSize < item->DataInput || dataSize < sizeof(KSEVENTDATA)) return STATUS_BUFFER_TOO_SMALL;
      if (data->NotificationType != KSEVENTF_EVENT_OBJECT) {
        nt::ReportNotImplemented("event notification other than KSEVENTF_EVENT_OBJECT");
        return STATUS_NOT_IMPLEMENTED;
      }
      std::lock_guard<std::mutex> guard(EventsLock());
      EventsOf(object).push_back(
          EventEntry{request->Set, request->Id, nodeId, data, IoGetCurrentIrpStackLocation(irp)->FileObject});
      return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
  }
  return STATUS_PROPSET_NOT_FOUND;
}

NTSTATUS DisableEvent(Hidden* object, PKSEVENTDATA data) {
  std::lock_guard<std::mutex> guard(EventsLock());
  std::vector<EventEntry>& entries = EventsOf(object);
  if (data == nullptr) {
    entries.clear();
    return STATUS_SUCCESS;
  }
  auto found = std::find_if(entries.begin(), entries.end(), [data](const EventEntry& e) { return e.data == data; });
  if (found == entries.end()) return STATUS_UNSUCCESSFUL;
  entries.erase(found);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DeviceControl(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ObjectReference reference(stack->FileObject);
  Hidden* object = reference.Object();
  if (reference.Removing()) return STATUS_DEVICE_NOT_CONNECTED;
  if (object == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  auto& parameters = stack->Parameters.DeviceIoControl;
  irp->IoStatus.Information = 0;
  switch (parameters.IoControlCode) {
    case IOCTL_KS_PROPERTY:
      return Property(object, irp, static_cast<PKSPROPERTY>(parameters.Type3InputBuffer), parameters.InputBufferLength,
                      irp->UserBuffer, parameters.OutputBufferLength);
    case IOCTL_KS_ENABLE_EVENT:
      return EnableEvent(object, irp, static_cast<PKSEVENT>(parameters.Type3InputBuffer), parameters.InputBufferLength,
                         static_cast<PKSEVENTDATA>(irp->UserBuffer), parameters.OutputBufferLength);
    case IOCTL_KS_DISABLE_EVENT:
      return DisableEvent(object, static_cast<PKSEVENTDATA>(parameters.Type3InputBuffer));
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM:
      if (object->kind != Kind::Pin) return STATUS_INVALID_DEVICE_REQUEST;
      return PinStreamRequest(static_cast<Pin*>(object->owner), irp);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace ks
