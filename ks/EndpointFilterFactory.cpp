// EndpointFilterFactory: one KS filter factory per endpoint, its device interfaces with their
// registry values, and its lifetime in the KS filter factory's bag.
#include "EndpointFilterFactory.h"

#include "StreamingDevice.h"

#include <ntstrsafe.h>

namespace {

// The KS proxy's class, written as each audio interface's "CLSID".
constexpr WCHAR kKsProxyClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

// The name of each endpoint type in the reference string, and the direction it plays.
struct EndpointKind {
  PCWSTR TypeName;
  BOOLEAN Render;
};
constexpr EndpointKind kEndpointKinds[] = {
    {nullptr, FALSE},           // 0: not a type
    {u"PcmSource", FALSE},      // EndpointTypePcmSource
    {u"PcmRenderer", TRUE},     // EndpointTypePcmRenderer
    {u"SPDIFRenderer", TRUE},   // EndpointTypeSPDIFRenderer
    {u"MidiSource", FALSE},     // EndpointTypeMidiSource
    {u"MidiRenderer", TRUE},    // EndpointTypeMidiRenderer
};
static_assert(std::size(kEndpointKinds) == EndpointTypeMidiRenderer + 1);

// The builder of a type, in zero-filled NonPagedPool of the general tag.
FilterDescriptorBuilder* NewBuilder(StreamingDevice* device, const EndpointDescriptor& endpoint) {
  switch (endpoint.Type) {
    case EndpointTypePcmSource:
    case EndpointTypePcmRenderer:
      return new (NonPagedPool, kTagObject) PcmFilterBuilder(device, endpoint);
    case EndpointTypeSPDIFRenderer:
      return new (NonPagedPool, kTagObject) SpdifFilterBuilder(device, endpoint);
    case EndpointTypeMidiSource:
    case EndpointTypeMidiRenderer:
      return new (NonPagedPool, kTagObject) MidiFilterBuilder(device, endpoint);
    default:
      return nullptr;
  }
}

// The functional device object's KS device header, as ks.sys keeps it at the start of the
// extension.
KSDEVICE_HEADER DeviceHeaderOf(PKSDEVICE device) {
  return *static_cast<KSDEVICE_HEADER*>(device->FunctionalDeviceObject->DeviceExtension);
}

}  // namespace

EndpointFilterFactory::EndpointFilterFactory(StreamingDevice* device, PCWSTR typeName, ULONG ordinal, ULONG channels,
                                             BOOLEAN render)
    : DriverObjectBase(ObjectKindFilterFactory), m_ksFactory(nullptr), m_device(device), m_ordinal(ordinal),
      m_reference{}, m_namingRetries(0), m_render(render), m_builder(nullptr) {
  InitializeListHead(&m_deviceLink);
  // A longer result is cut and terminated.
  RtlStringCchPrintfW(m_reference, kReferenceChars, u"%s_%02u_%02u", typeName, ordinal, channels);
}

EndpointFilterFactory* EndpointFilterFactory::Create(StreamingDevice* device, const EndpointDescriptor& endpoint,
                                                     ULONG ordinal, LowerDeviceInterface* lower,
                                                     const DeviceSettings& settings) {
  PAGED_CODE();
  if (endpoint.Type < EndpointTypePcmSource || endpoint.Type > EndpointTypeMidiRenderer) return nullptr;
  const EndpointKind& kind = kEndpointKinds[endpoint.Type];
  auto* factory = new (NonPagedPool, kTagObject)
      EndpointFilterFactory(device, kind.TypeName, ordinal, endpoint.ChannelCount, kind.Render);
  if (factory == nullptr) return nullptr;
  FilterDescriptorBuilder* builder = NewBuilder(device, endpoint);
  if (builder == nullptr) {
    delete factory;
    return nullptr;
  }
  builder->Build(lower, settings);
  factory->m_builder = builder;
  device->InsertFactory(factory);
  return factory;
}

EndpointFilterFactory::~EndpointFilterFactory() {
  // A naming pass still running finishes first (it reads the builder's endpoint name); none can
  // start afterwards. Then the builder goes.
  m_naming.CancelAndWait();
  FilterDescriptorBuilder* builder = m_builder;
  m_builder = nullptr;
  delete builder;
  DeleteKsFilterFactory();
  m_naming.Cancel();
  m_device->RemoveFactory(this);
}

EndpointFilterFactory* EndpointFilterFactory::FromFilter(PKSFILTER filter) {
  PKSDEVICE device = filter != nullptr ? KsGetDevice(filter) : nullptr;
  if (device == nullptr) return nullptr;
  KsAcquireDevice(device);
  auto* ksFactory = static_cast<PKSFILTERFACTORY>(KsGetParent(filter));
  auto* factory = ksFactory != nullptr ? static_cast<EndpointFilterFactory*>(ksFactory->Context) : nullptr;
  KsReleaseDevice(device);
  return factory;
}

NTSTATUS EndpointFilterFactory::RegisterInterfaces() {
  PAGED_CODE();
  if (m_builder == nullptr) return STATUS_UNSUCCESSFUL;
  PDEVICE_OBJECT pdo = m_device->KsDevice()->PhysicalDeviceObject;
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, m_reference);
  WCHAR name[kEndpointNameChars];
  CopyBounded(name, kEndpointNameChars, m_builder->Endpoint().Name, kEndpointNameChars);

  const GUID* categories[] = {&KSCATEGORY_AUDIO, m_render ? &KSCATEGORY_RENDER : &KSCATEGORY_CAPTURE};
  for (const GUID* category : categories) {
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, category, &reference, &link);
    if (!NT_SUCCESS(status)) return status;
    if (category == &KSCATEGORY_AUDIO) {
      // The audio link is kept for the naming of the endpoint.
      if (!m_audioLink.Allocate(PagedPool, link.Length + sizeof(WCHAR), kTagString)) {
        RtlFreeUnicodeString(&link);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      RtlCopyMemory(m_audioLink.Data(), link.Buffer, link.Length);
    }
    KernelRegistryKey key;
    status = key.OpenInterfaceKey(&link, KEY_ALL_ACCESS);
    RtlFreeUnicodeString(&link);
    if (NT_SUCCESS(status)) status = key.SetString(u"CLSID", kKsProxyClsid);
    if (NT_SUCCESS(status)) status = key.SetString(u"FriendlyName", name);
    if (!NT_SUCCESS(status)) return status;
  }
  if (IsVistaOrLater) {
    m_namingRetries = 50;
    NameWithRetry();
  }
  return STATUS_SUCCESS;
}

NTSTATUS EndpointFilterFactory::CreateKsFilterFactory() {
  PAGED_CODE();
  if (m_builder == nullptr) return STATUS_UNSUCCESSFUL;
  PKSDEVICE device = m_device->KsDevice();
  KsAcquireDevice(device);
  NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, m_builder->Descriptor(), m_reference,
                                          nullptr, 0, nullptr, nullptr, &m_ksFactory);
  if (NT_SUCCESS(status)) {
    status = AddToBag(m_ksFactory->Bag);
    if (NT_SUCCESS(status)) {
      m_ksFactory->Context = this;
    } else {
      KsFreeObjectCreateItemsByContext(DeviceHeaderOf(device), m_ksFactory);
      m_ksFactory = nullptr;
    }
  }
  KsReleaseDevice(device);
  return status;
}

VOID EndpointFilterFactory::DeleteKsFilterFactory() {
  PKSFILTERFACTORY ksFactory = m_ksFactory;
  if (ksFactory == nullptr) return;
  m_ksFactory = nullptr;
  // When the KS filter factory goes, its bag lets this object go too: nothing after this line
  // may touch the object when it was in the bag.
  KsFreeObjectCreateItemsByContext(DeviceHeaderOf(m_device->KsDevice()), ksFactory);
}
