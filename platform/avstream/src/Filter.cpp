// Filter factories and filters: creation from descriptors, device interfaces of the categories,
// filter create and close, data intersection and event generation.
#include "KsObjects.h"

#include <kernel/registry.h>
#include <w32/guidtext.h>

#include <algorithm>
#include <cstring>

namespace ks {
namespace {

std::u16string FromCounted(const UNICODE_STRING& string) {
  if (string.Buffer == nullptr) return {};
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    WCHAR x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<WCHAR>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<WCHAR>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The null GUID is the wildcard of ranges and formats, for each of the three GUIDs.
bool GuidMatches(const GUID& a, const GUID& b) {
  return a == b || a == KSDATAFORMAT_TYPE_WILDCARD || b == KSDATAFORMAT_TYPE_WILDCARD;
}

}  // namespace

bool GuidsMatch(const KSDATARANGE& a, const KSDATARANGE& b) {
  return GuidMatches(a.MajorFormat, b.MajorFormat) && GuidMatches(a.SubFormat, b.SubFormat) &&
         GuidMatches(a.Specifier, b.Specifier);
}

void DestroyFactory(FilterFactory* factory) {
  std::lock_guard<std::recursive_mutex> guard(TreeLock());
  while (!factory->filters.empty()) CloseFilter(factory->filters.back(), nullptr);
  for (UNICODE_STRING& link : factory->links) {
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
  }
  auto& list = factory->device->factories;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it != factory) continue;
    list.erase(it);
    break;
  }
  FreeBag(static_cast<Bag*>(factory->shell.object.Bag));
  delete factory;
}

NTSTATUS CreateFilter(Device* device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string reference = FromCounted(file->FileName);
  if (!reference.empty() && reference[0] == u'\\') reference.erase(0, 1);
  FilterFactory* factory = nullptr;
  Filter* filter = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    for (FilterFactory* candidate : device->factories)
      if (EqualNoCase(candidate->reference, reference)) factory = candidate;
    if (factory == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    filter = new Filter;
    filter->shell.hidden = Hidden{Kind::Filter, 0, filter};
    filter->factory = factory;
    filter->file = file;
    filter->shell.object.Descriptor = factory->shell.object.FilterDescriptor;
    filter->shell.object.Bag = NewBag();
    filter->shell.object.Context = factory->shell.object.Context;
    factory->filters.push_back(filter);
  }
  file->FsContext = &filter->shell.object;
  const KSFILTER_DISPATCH* dispatch = filter->shell.object.Descriptor->Dispatch;
  NTSTATUS status = STATUS_SUCCESS;
  if (dispatch != nullptr && dispatch->Create != nullptr) status = dispatch->Create(&filter->shell.object, irp);
  if (!NT_SUCCESS(status)) {
    file->FsContext = nullptr;
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    auto& list = factory->filters;
    list.erase(std::find(list.begin(), list.end(), filter));
    FreeBag(static_cast<Bag*>(filter->shell.object.Bag));
    delete filter;
  }
  return status;
}

NTSTATUS CloseFilter(Filter* filter, PIRP irp) {
  std::lock_guard<std::recursive_mutex> guard(TreeLock());
  while (!filter->pins.empty()) ClosePin(filter->pins.back(), nullptr);
  const KSFILTER_DISPATCH* dispatch = filter->shell.object.Descriptor->Dispatch;
  if (dispatch != nullptr && dispatch->Close != nullptr) dispatch->Close(&filter->shell.object, irp);
  filter->file->FsContext = nullptr;
  auto& list = filter->factory->filters;
  list.erase(std::find(list.begin(), list.end(), filter));
  FreeBag(static_cast<Bag*>(filter->shell.object.Bag));
  delete filter;
  return STATUS_SUCCESS;
}

NTSTATUS AnswerValue(PIRP irp, const void* value, ULONG size, PVOID data, ULONG dataSize) {
  irp->IoStatus.Information = size;
  if (dataSize < size) return dataSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
  std::memcpy(data, value, size);
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS Answer(PIRP irp, const void* value, ULONG size, PVOID data, ULONG dataSize) {
  return AnswerValue(irp, value, size, data, dataSize);
}

// The name the system gives a GUID of a pin name, pin category or node: the "Name" string of the
// GUID's key under MediaCategories. The registry's status when there is none.
NTSTATUS MediaCategoryName(const GUID& guid, std::u16string* name) {
  const std::u16string path =
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\" + w32::GuidToString(guid);
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"Name");
  std::vector<UCHAR> buffer(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64 * sizeof(WCHAR));
  ULONG needed = 0;
  status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                           &needed);
  if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
    buffer.resize(needed);
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(),
                             static_cast<ULONG>(buffer.size()), &needed);
  }
  ZwClose(key);
  if (!NT_SUCCESS(status)) return status;
  const auto* value = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  if (value->Type != REG_SZ && value->Type != REG_EXPAND_SZ) return STATUS_OBJECT_NAME_NOT_FOUND;
  name->resize(value->DataLength / sizeof(WCHAR));
  if (!name->empty()) std::memcpy(name->data(), value->Data, name->size() * sizeof(WCHAR));
  while (!name->empty() && name->back() == u'\0') name->pop_back();
  return STATUS_SUCCESS;
}

// A name property: the name of the first GUID the registry names, `first` (a pin's or node's
// own name) before `second` (its category or type), as a null-terminated string. Without
// either GUID, or without a name for either, STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS AnswerName(PIRP irp, const GUID* first, const GUID* second, PVOID data, ULONG dataSize) {
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  std::u16string name;
  for (const GUID* guid : {first, second}) {
    if (guid == nullptr) continue;
    status = MediaCategoryName(*guid, &name);
    if (NT_SUCCESS(status)) break;
  }
  if (!NT_SUCCESS(status)) return status;
  return Answer(irp, name.c_str(), static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR)), data, dataSize);
}

// A KSMULTIPLE_ITEM list: the header, then each item's bytes (each padded to a multiple of 8
// bytes when `pad`, as data ranges are).
struct ItemList {
  std::vector<UCHAR> bytes = std::vector<UCHAR>(sizeof(KSMULTIPLE_ITEM));
  ULONG count = 0;
  void Add(const void* item, ULONG size, bool pad) {
    const size_t at = bytes.size();
    bytes.resize(at + (pad ? (size + 7) & ~ULONG(7) : size), 0);
    std::memcpy(bytes.data() + at, item, size);
    ++count;
  }
  NTSTATUS Answer(PIRP irp, PVOID data, ULONG dataSize) {
    const KSMULTIPLE_ITEM header = {static_cast<ULONG>(bytes.size()), count};
    std::memcpy(bytes.data(), &header, sizeof header);
    return ks::Answer(irp, bytes.data(), static_cast<ULONG>(bytes.size()), data, dataSize);
  }
};

}  // namespace

bool PinFactoryProperty(Filter* filter, PIRP irp, PKSPROPERTY request, ULONG requestSize, PVOID data, ULONG dataSize,
                        NTSTATUS* status) {
  const KSFILTER_DESCRIPTOR* descriptor = filter->shell.object.Descriptor;
  const ULONG id = request->Id;
  if (id == KSPROPERTY_PIN_CTYPES) {
    const ULONG count = descriptor->PinDescriptorsCount;
    *status = Answer(irp, &count, sizeof count, data, dataSize);
    return true;
  }
  if (id != KSPROPERTY_PIN_CINSTANCES && id != KSPROPERTY_PIN_DATAFLOW && id != KSPROPERTY_PIN_DATARANGES &&
      id != KSPROPERTY_PIN_INTERFACES && id != KSPROPERTY_PIN_MEDIUMS && id != KSPROPERTY_PIN_COMMUNICATION &&
      id != KSPROPERTY_PIN_CATEGORY && id != KSPROPERTY_PIN_NAME)
    return false;
  // The others name a pin factory: the request is a KSP_PIN.
  if (requestSize < sizeof(KSP_PIN)) {
    *status = STATUS_BUFFER_TOO_SMALL;
    return true;
  }
  const ULONG pinId = reinterpret_cast<PKSP_PIN>(request)->PinId;
  if (pinId >= descriptor->PinDescriptorsCount) {
    *status = STATUS_INVALID_PARAMETER;
    return true;
  }
  const auto* pin = reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
      reinterpret_cast<const UCHAR*>(descriptor->PinDescriptors) + size_t(pinId) * descriptor->PinDescriptorSize);
  const KSPIN_DESCRIPTOR& factory = pin->PinDescriptor;
  switch (id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      KSPIN_CINSTANCES instances = {pin->InstancesPossible, 0};
      {
        std::lock_guard<std::recursive_mutex> guard(TreeLock());
        for (Pin* open : filter->pins) instances.CurrentCount += open->shell.object.Id == pinId;
      }
      *status = Answer(irp, &instances, sizeof instances, data, dataSize);
      break;
    }
    case KSPROPERTY_PIN_DATAFLOW: {
      const ULONG flow = factory.DataFlow;
      *status = Answer(irp, &flow, sizeof flow, data, dataSize);
      break;
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
      const ULONG communication = factory.Communication;
      *status = Answer(irp, &communication, sizeof communication, data, dataSize);
      break;
    }
    case KSPROPERTY_PIN_CATEGORY:
      *status = factory.Category == nullptr ? STATUS_NOT_FOUND
                                            : Answer(irp, factory.Category, sizeof(GUID), data, dataSize);
      break;
    case KSPROPERTY_PIN_NAME:
      // The pin's name GUID, and when the registry has no name for it, its category's.
      *status = AnswerName(irp, factory.Name, factory.Category, data, dataSize);
      break;
    case KSPROPERTY_PIN_DATARANGES: {
      ItemList list;
      for (ULONG r = 0; r < factory.DataRangesCount; ++r)
        list.Add(factory.DataRanges[r], factory.DataRanges[r]->FormatSize, true);
      *status = list.Answer(irp, data, dataSize);
      break;
    }
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS: {
      // A factory that lists none has the standard streaming interface and the standard medium.
      const bool interfaces = id == KSPROPERTY_PIN_INTERFACES;
      const ULONG count = interfaces ? factory.InterfacesCount : factory.MediumsCount;
      const KSIDENTIFIER* listed = interfaces ? factory.Interfaces : factory.Mediums;
      ItemList list;
      if (count == 0 || listed == nullptr) {
        KSIDENTIFIER standard{};
        standard.Set = interfaces ? KSINTERFACESETID_Standard : KSMEDIUMSETID_Standard;
        standard.Id = interfaces ? KSINTERFACE_STANDARD_STREAMING : 0;
        list.Add(&standard, sizeof standard, false);
      } else {
        for (ULONG i = 0; i < count; ++i) list.Add(&listed[i], sizeof(KSIDENTIFIER), false);
      }
      *status = list.Answer(irp, data, dataSize);
      break;
    }
  }
  return true;
}

bool TopologyProperty(Filter* filter, PIRP irp, PKSPROPERTY request, ULONG requestSize, PVOID data, ULONG dataSize,
                      NTSTATUS* status) {
  const KSFILTER_DESCRIPTOR* descriptor = filter->shell.object.Descriptor;
  ItemList list;
  switch (request->Id) {
    case KSPROPERTY_TOPOLOGY_NAME: {
      // A KSP_NODE: the node's name GUID, and when the registry has no name for it, its type's.
      if (requestSize < sizeof(KSP_NODE)) {
        *status = STATUS_BUFFER_TOO_SMALL;
        return true;
      }
      const ULONG nodeId = reinterpret_cast<PKSP_NODE>(request)->NodeId;
      if (nodeId >= descriptor->NodeDescriptorsCount) {
        *status = STATUS_INVALID_PARAMETER;
        return true;
      }
      const auto* node = reinterpret_cast<const KSNODE_DESCRIPTOR*>(
          reinterpret_cast<const UCHAR*>(descriptor->NodeDescriptors) + size_t(nodeId) * descriptor->NodeDescriptorSize);
      *status = AnswerName(irp, node->Name, node->Type, data, dataSize);
      return true;
    }
    case KSPROPERTY_TOPOLOGY_CATEGORIES:
      for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) list.Add(&descriptor->Categories[i], sizeof(GUID), false);
      break;
    case KSPROPERTY_TOPOLOGY_NODES:
      for (ULONG i = 0; i < descriptor->NodeDescriptorsCount; ++i) {
        const auto* node = reinterpret_cast<const KSNODE_DESCRIPTOR*>(
            reinterpret_cast<const UCHAR*>(descriptor->NodeDescriptors) + size_t(i) * descriptor->NodeDescriptorSize);
        const GUID type = node->Type != nullptr ? *node->Type : GUID{};
        list.Add(&type, sizeof type, false);
      }
      break;
    case KSPROPERTY_TOPOLOGY_CONNECTIONS:
      for (ULONG i = 0; i < descriptor->ConnectionsCount; ++i)
        list.Add(&descriptor->Connections[i], sizeof(KSTOPOLOGY_CONNECTION), false);
      break;
    default:
      return false;
  }
  *status = list.Answer(irp, data, dataSize);
  return true;
}

NTSTATUS Intersect(Filter* filter, PIRP irp, PKSP_PIN request, ULONG requestSize, PVOID data, ULONG dataSize) {
  const KSFILTER_DESCRIPTOR* descriptor = filter->shell.object.Descriptor;
  if (requestSize < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_BUFFER_TOO_SMALL;
  if (request->PinId >= descriptor->PinDescriptorsCount) return STATUS_INVALID_PARAMETER;
  const auto* pin = reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
      reinterpret_cast<const UCHAR*>(descriptor->PinDescriptors) + size_t(request->PinId) * descriptor->PinDescriptorSize);
  if (pin->IntersectHandler == nullptr) {
    nt::ReportNotImplemented("the default data intersection (a pin without an intersect handler)");
    return STATUS_NOT_IMPLEMENTED;
  }
  const auto* items = reinterpret_cast<const KSMULTIPLE_ITEM*>(request + 1);
  if (items->Size < sizeof(KSMULTIPLE_ITEM) || requestSize - sizeof(KSP_PIN) < items->Size) return STATUS_INVALID_PARAMETER;
  const UCHAR* next = reinterpret_cast<const UCHAR*>(items + 1);
  const UCHAR* end = reinterpret_cast<const UCHAR*>(items) + items->Size;
  for (ULONG i = 0; i < items->Count; ++i) {
    auto* caller = reinterpret_cast<PKSDATARANGE>(const_cast<UCHAR*>(next));
    if (next + sizeof(KSDATARANGE) > end || caller->FormatSize < sizeof(KSDATARANGE) ||
        next + caller->FormatSize > end)
      return STATUS_INVALID_PARAMETER;
    for (ULONG r = 0; r < pin->PinDescriptor.DataRangesCount; ++r) {
      PKSDATARANGE own = pin->PinDescriptor.DataRanges[r];
      if (!GuidsMatch(*caller, *own)) continue;
      ULONG size = 0;
      const NTSTATUS status =
          pin->IntersectHandler(&filter->shell.object, irp, request, caller, own, dataSize, data, &size);
      if (status == STATUS_NO_MATCH) continue;
      irp->IoStatus.Information = size;
      return status;
    }
    next += (caller->FormatSize + 7) & ~ULONG(7);
    if (caller->Flags & KSDATAFORMAT_ATTRIBUTES) {
      const auto* attributes = reinterpret_cast<const KSMULTIPLE_ITEM*>(next);
      if (next + sizeof(KSMULTIPLE_ITEM) > end) return STATUS_INVALID_PARAMETER;
      next += (attributes->Size + 7) & ~ULONG(7);
    }
  }
  return STATUS_NO_MATCH;
}

}  // namespace ks

NTSTATUS NTAPI KsCreateFilterFactory(PDEVICE_OBJECT deviceObject, const KSFILTER_DESCRIPTOR* descriptor,
                                     PWSTR referenceString, PVOID, ULONG, PVOID, PVOID,
                                     PKSFILTERFACTORY* filterFactory) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    nt::ReportViolation("KsCreateFilterFactory", "called above PASSIVE_LEVEL");
    return STATUS_UNSUCCESSFUL;
  }
  if (descriptor == nullptr || deviceObject == nullptr || deviceObject->DeviceExtension == nullptr)
    return STATUS_INVALID_PARAMETER;
  ks::Device* device = *static_cast<ks::Device**>(deviceObject->DeviceExtension);
  if (ks::HiddenOf(&device->shell.object) == nullptr) return STATUS_INVALID_PARAMETER;
  auto* factory = new ks::FilterFactory;
  factory->shell.hidden = ks::Hidden{ks::Kind::FilterFactory, 0, factory};
  factory->device = device;
  factory->shell.object.FilterDescriptor = descriptor;
  factory->shell.object.Bag = ks::NewBag();
  factory->shell.object.Context = device->shell.object.Context;
  if (referenceString != nullptr) factory->reference = referenceString;
  // One interface per category of the filter, under the reference string, enabled at once.
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, referenceString);
  for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(device->shell.object.PhysicalDeviceObject, &descriptor->Categories[i],
                                                &reference, &link);
    if (NT_SUCCESS(status)) {
      factory->links.push_back(link);
      status = IoSetDeviceInterfaceState(&link, TRUE);
    }
    if (!NT_SUCCESS(status)) {
      {
        std::lock_guard<std::recursive_mutex> guard(ks::TreeLock());
        device->factories.push_back(factory);
      }
      ks::DestroyFactory(factory);
      return status;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> guard(ks::TreeLock());
    device->factories.push_back(factory);
  }
  if (filterFactory != nullptr) *filterFactory = &factory->shell.object;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI KsFreeObjectCreateItemsByContext(KSDEVICE_HEADER header, PVOID context) {
  auto* device = static_cast<ks::Device*>(header);
  if (device == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(ks::TreeLock());
  for (ks::FilterFactory* factory : device->factories) {
    if (&factory->shell.object != context) continue;
    ks::DestroyFactory(factory);
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

PKSFILTER NTAPI KsPinGetParentFilter(PKSPIN pin) { return &ks::PinOf(pin)->filter->shell.object; }

PKSFILTER NTAPI KsGetFilterFromIrp(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  ks::Hidden* object = file != nullptr ? ks::HiddenOf(file->FsContext) : nullptr;
  if (object == nullptr) return nullptr;
  if (object->kind == ks::Kind::Filter) return &static_cast<ks::Filter*>(object->owner)->shell.object;
  if (object->kind == ks::Kind::Pin) return &static_cast<ks::Pin*>(object->owner)->filter->shell.object;
  return nullptr;
}

PKSPIN NTAPI KsGetPinFromIrp(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  ks::Hidden* object = file != nullptr ? ks::HiddenOf(file->FsContext) : nullptr;
  return object != nullptr && object->kind == ks::Kind::Pin ? &static_cast<ks::Pin*>(object->owner)->shell.object
                                                           : nullptr;
}

VOID NTAPI KsGenerateEvents(PVOID object, const GUID* eventSet, ULONG eventId, ULONG, PVOID,
                            KSGENERATEEVENT_CALLBACK* callBack, PVOID callBackContext) {
  ks::Hidden* hidden = ks::HiddenOf(object);
  if (hidden == nullptr || (hidden->kind != ks::Kind::Filter && hidden->kind != ks::Kind::Pin)) {
    nt::ReportViolation("KsGenerateEvents", "not a filter or a pin");
    return;
  }
  std::vector<PKEVENT> signals;
  {
    std::lock_guard<std::mutex> guard(ks::EventsLock());
    std::vector<ks::EventEntry>& entries = hidden->kind == ks::Kind::Filter
                                               ? static_cast<ks::Filter*>(hidden->owner)->events
                                               : static_cast<ks::Pin*>(hidden->owner)->events;
    for (ks::EventEntry& entry : entries) {
      if (entry.id != eventId || (eventSet != nullptr && !(entry.set == *eventSet))) continue;
      if (callBack != nullptr && !callBack(callBackContext, reinterpret_cast<struct _KSEVENT_ENTRY*>(&entry)))
        continue;
      signals.push_back(static_cast<PKEVENT>(entry.data->EventObject.Event));
    }
  }
  for (PKEVENT event : signals) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}
