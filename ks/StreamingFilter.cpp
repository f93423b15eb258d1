// StreamingFilter: the filter create dispatch, the filter's place in the device's list, and the
// routing of intersections and control-change events.
#include "StreamingFilter.h"

#include "EndpointFilterFactory.h"
#include "StreamingDevice.h"

// Both list heads are set up before InsertFilter makes the filter visible to the device's walks,
// so a walk never meets an uninitialised pin list.
StreamingFilter::StreamingFilter(StreamingDevice* device, PKSFILTER filter, const EndpointDescriptor& endpoint)
    : DriverObjectBase(ObjectKindFilter), m_filter(filter), m_endpoint(endpoint), m_device(device) {
  InitializeListHead(&m_pins);
  InitializeListHead(&m_link);
  device->InsertFilter(this);
}

StreamingFilter::~StreamingFilter() {
  // The filter leaves the device's list before m_filter is cleared, so a walk of that list never
  // reaches a filter whose KS pointer is null.
  m_device->RemoveFilter(this);
  m_filter = nullptr;
}

StreamingFilter* StreamingFilter::FromKsFilter(PKSFILTER filter) {
  if (filter == nullptr) return nullptr;
  // A null Context gives null, and so does a Context of another object kind.
  auto* object = static_cast<DriverObjectBase*>(filter->Context);
  return object != nullptr && object->Kind() == ObjectKindFilter ? static_cast<StreamingFilter*>(object) : nullptr;
}

// Copies the endpoint from the factory's builder while holding the device mutex, and keeps the
// copy so the filter does not depend on the builder afterwards. A filter without a parent factory
// gets STATUS_INVALID_PARAMETER, and one whose factory has no builder gets STATUS_UNSUCCESSFUL.
NTSTATUS NTAPI StreamingFilter::DispatchCreate(PKSFILTER filter, PIRP) {
  PAGED_CODE();
  PKSDEVICE device = KsGetDevice(filter);
  if (device == nullptr) return STATUS_INVALID_PARAMETER;
  auto* streamingDevice = static_cast<StreamingDevice*>(device->Context);
  if (streamingDevice == nullptr) return STATUS_INVALID_PARAMETER;
  EndpointDescriptor endpoint;
  NTSTATUS status = STATUS_SUCCESS;
  KsAcquireDevice(device);
  auto* ksFactory = static_cast<PKSFILTERFACTORY>(KsGetParent(filter));
  auto* factory = ksFactory != nullptr ? static_cast<EndpointFilterFactory*>(ksFactory->Context) : nullptr;
  if (factory == nullptr)
    status = STATUS_INVALID_PARAMETER;
  else if (factory->Builder() == nullptr)
    status = STATUS_UNSUCCESSFUL;
  else
    endpoint = factory->Builder()->Endpoint();
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) return status;

  // The constructor already places the object in the device's list, so deleting it on an AddToBag
  // failure takes it out again.
  auto* object = new (NonPagedPool, kTagStreaming) StreamingFilter(streamingDevice, filter, endpoint);
  if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = object->AddToBag(filter->Bag);
  if (!NT_SUCCESS(status)) {
    delete object;
    return status;
  }
  // Context is set only on success, so FromKsFilter returns null until then.
  filter->Context = object;
  return STATUS_SUCCESS;
}

NTSTATUS StreamingFilter::Intersect(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                                    ULONG bufferSize, PVOID data, PULONG dataSize) {
  // The factory is looked up from the KS filter on each call, so this always uses its current
  // builder.
  EndpointFilterFactory* factory = EndpointFilterFactory::FromFilter(m_filter);
  FilterDescriptorBuilder* builder = factory != nullptr ? factory->Builder() : nullptr;
  if (builder == nullptr) return STATUS_UNSUCCESSFUL;
  return builder->Intersect(irp, pin, callerRange, descriptorRange, bufferSize, data, dataSize);
}

VOID StreamingFilter::GenerateControlChange() {
  // No match callback is passed, so every event enabled for this set and id on the filter is
  // signalled.
  KsGenerateEvents(m_filter, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
}

NTSTATUS NTAPI IntersectHandler(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
  // The context is the KS filter; one without a StreamingFilter yet gets STATUS_UNSUCCESSFUL.
  StreamingFilter* filter = StreamingFilter::FromKsFilter(static_cast<PKSFILTER>(context));
  if (filter == nullptr) return STATUS_UNSUCCESSFUL;
  return filter->Intersect(irp, pin, callerRange, descriptorRange, bufferSize, data, dataSize);
}
