// The unit's audio endpoints in the registry of the system's audio endpoint builder (Windows Vista
// and later): each filter factory gives its endpoint the name the lower driver chose, retrying
// while the endpoint keys are not there yet, and a change of the unit's rate is carried into the
// shared-mode engine's stored formats of the unit's endpoints.
//
// The endpoint builder keeps one key per endpoint under MMDevices\Audio\Render or \Capture, with a
// "Properties" subkey whose values are named by their property keys. A unit's endpoints are those
// whose device-interface path holds the unit's identification strings. Everything here runs at
// PASSIVE_LEVEL.
#include "EndpointFilterFactory.h"
#include "StreamingDevice.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

constexpr WCHAR kRenderRoot[] =
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
constexpr WCHAR kCaptureRoot[] =
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
constexpr WCHAR kPropertiesSuffix[] = u"\\Properties";

// Values of an endpoint key and of its Properties key.
constexpr WCHAR kDeviceState[] = u"DeviceState";
constexpr ULONG kDeviceStateActive = 1;
constexpr WCHAR kInterfacePathKey[] = u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
constexpr WCHAR kFormFactorKey[] = u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0";  // PKEY_AudioEndpoint_FormFactor
constexpr WCHAR kDeviceDescKey[] = u"{a45c254e-df1c-4efd-8020-67d146a850e0},2";  // PKEY_Device_DeviceDesc
constexpr WCHAR kDeviceFormatKey[] = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";  // PKEY_AudioEngine_DeviceFormat
constexpr WCHAR kOemFormatKey[] = u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0";     // PKEY_AudioEngine_OEMFormat

// The form factors of the endpoints a unit names: speakers, line level and S/PDIF.
constexpr ULONG kNamedFormFactors[] = {1, 2, 8};

// The value in the unit's device key that records a named endpoint: this prefix and the
// factory's audio link with its backslashes turned into underscores.
constexpr WCHAR kRecordPrefix[] = u"SoundDevNameAlreadySet";
constexpr SIZE_T kRecordNameChars = 512;

// Scratch sizes: the room for an endpoint key's name (with "\Properties" appended) and for a
// string value.
constexpr SIZE_T kKeyNameChars = 150;
constexpr SIZE_T kValueChars = 400;

// An engine format value: an 8-byte header and a WAVEFORMATEX, of which only the rate fields are
// touched. At most kFormatBytes are read; a shorter one than kFormatMinimumBytes is left alone.
constexpr ULONG kFormatBytes = 64;
constexpr ULONG kFormatScratchBytes = kFormatBytes + 15;
constexpr ULONG kFormatMinimumBytes = 26;
constexpr ULONG kSamplesPerSecOffset = 12;
constexpr ULONG kAvgBytesPerSecOffset = 16;
constexpr ULONG kBlockAlignOffset = 20;

constexpr ULONG kNamingRetryMilliseconds = 500;

WCHAR UpperAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }

// Whole NUL-terminated strings equal with ASCII letters compared without case.
BOOLEAN EqualNoCase(PCWSTR left, PCWSTR right) {
  for (;; ++left, ++right) {
    if (UpperAscii(*left) != UpperAscii(*right)) return FALSE;
    if (*left == 0) return TRUE;
  }
}

// Appends as much of `text` as fits to the terminated string in `buffer` (`chars` characters).
VOID AppendBounded(PWSTR buffer, SIZE_T chars, PCWSTR text, SIZE_T textChars) {
  const SIZE_T length = BoundedLength(buffer, chars);
  if (length < chars) CopyBounded(buffer + length, chars - length, text, textChars);
}

// The endpoint keys below one MMDevices root, one after the other, with the scratch buffers
// that reading them needs.
class EndpointKeys {
 public:
  // Opens the root of the direction and allocates the buffers.
  NTSTATUS Open(BOOLEAN render) {
    const NTSTATUS status = m_root.Open(render ? kRenderRoot : kCaptureRoot, KEY_READ | KEY_WRITE);
    if (!NT_SUCCESS(status)) return status;
    if (!m_info.Allocate(PagedPool, offsetof(KEY_BASIC_INFORMATION, Name) + kKeyNameChars * sizeof(WCHAR),
                         kTagObject) ||
        !m_value.Allocate(PagedPool, kValueChars * sizeof(WCHAR), kTagObject))
      return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
  }

  // Moves to the next endpoint key. A key whose name does not fit the buffer (with the
  // Properties suffix) is no endpoint key of the builder's and is passed over; any other failure
  // ends the walk and is returned, STATUS_NO_MORE_ENTRIES past the last key.
  NTSTATUS Next() {
    auto* info = static_cast<PKEY_BASIC_INFORMATION>(m_info.Data());
    for (;;) {
      ULONG resultLength = 0;
      const NTSTATUS status = ZwEnumerateKey(m_root.Handle(), m_index++, KeyBasicInformation, info,
                                             static_cast<ULONG>(m_info.Bytes()), &resultLength);
      if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;
      if (!NT_SUCCESS(status)) return status;
      const SIZE_T chars = info->NameLength / sizeof(WCHAR);
      if (chars + std::size(kPropertiesSuffix) > kKeyNameChars) continue;
      PWSTR name = info->Name;
      name[chars] = 0;
      return STATUS_SUCCESS;
    }
  }

  // The current endpoint key and its Properties key.
  NTSTATUS OpenEndpoint(KernelRegistryKey* key, ACCESS_MASK access) {
    return key->Open(Name(), access, m_root.Handle());
  }
  NTSTATUS OpenProperties(KernelRegistryKey* key, ACCESS_MASK access) {
    WCHAR path[kKeyNameChars];
    CopyBounded(path, kKeyNameChars, Name(), kKeyNameChars);
    AppendBounded(path, kKeyNameChars, kPropertiesSuffix, std::size(kPropertiesSuffix));
    return key->Open(path, access, m_root.Handle());
  }

  // A string value of a key into the value buffer.
  NTSTATUS QueryString(KernelRegistryKey* key, PCWSTR name) { return key->QueryString(name, Value(), kValueChars); }
  PWSTR Value() const { return m_value.Text(); }

 private:
  PCWSTR Name() const { return static_cast<PKEY_BASIC_INFORMATION>(m_info.Data())->Name; }

  KernelRegistryKey m_root;
  OwnedBuffer m_info;   // KEY_BASIC_INFORMATION with room for kKeyNameChars characters of name
  OwnedBuffer m_value;  // kValueChars characters
  ULONG m_index = 0;
};

// Carries the rate into one engine format value of a Properties key. A value that is longer
// than what is read, shorter than a WAVEFORMATEX, or already at the rate is left as it is.
VOID UpdateEngineFormat(HANDLE properties, PCWSTR name, ULONG rate) {
  OwnedBuffer scratch;
  if (!scratch.Allocate(PagedPool, kFormatScratchBytes, kTagRegistry)) return;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(scratch.Data());
  ULONG resultLength = 0;
  // Written back cut, a longer value would lose its tail: only a whole value is rewritten.
  if (ZwQueryValueKey(properties, &valueName, KeyValuePartialInformation, info,
                      offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + kFormatBytes, &resultLength) != STATUS_SUCCESS)
    return;
  if (info->DataLength < kFormatMinimumBytes) return;
  UCHAR* format = info->Data;
  ULONG samplesPerSec;
  USHORT blockAlign;
  std::memcpy(&samplesPerSec, format + kSamplesPerSecOffset, sizeof samplesPerSec);
  std::memcpy(&blockAlign, format + kBlockAlignOffset, sizeof blockAlign);
  if (samplesPerSec == rate) return;
  const ULONG avgBytesPerSec = rate * blockAlign;
  std::memcpy(format + kSamplesPerSecOffset, &rate, sizeof rate);
  std::memcpy(format + kAvgBytesPerSecOffset, &avgBytesPerSec, sizeof avgBytesPerSec);
  ZwSetValueKey(properties, &valueName, 0, info->Type, format, info->DataLength);
}

}  // namespace

NTSTATUS EndpointFilterFactory::NamingPass() {
  PAGED_CODE();
  FilterDescriptorBuilder* builder = m_builder;
  if (builder == nullptr) return STATUS_UNSUCCESSFUL;
  WCHAR endpointName[kEndpointNameChars];
  CopyBounded(endpointName, kEndpointNameChars, builder->Endpoint().Name, kEndpointNameChars);

  KernelRegistryKey deviceKey;
  NTSTATUS status = deviceKey.OpenDeviceKey(m_device->KsDevice()->PhysicalDeviceObject, KEY_READ | KEY_WRITE);
  if (!NT_SUCCESS(status)) return status;

  // The record's value name: a registry value name holds no backslash.
  OwnedBuffer recordName;
  if (!recordName.Allocate(PagedPool, kRecordNameChars * sizeof(WCHAR), kTagString))
    return STATUS_INSUFFICIENT_RESOURCES;
  PCWSTR link = m_audioLink.Text();
  const SIZE_T linkChars = m_audioLink.Chars();
  CopyBounded(recordName.Text(), kRecordNameChars, kRecordPrefix, std::size(kRecordPrefix));
  if (link != nullptr) AppendBounded(recordName.Text(), kRecordNameChars, link, linkChars);
  for (PWSTR c = recordName.Text(); *c != 0; ++c)
    if (*c == u'\\') *c = u'_';

  // The part of the link from the unit's identification string on names the endpoint; the
  // endpoint builder keeps the same path, in its own letter case, after a prefix of its own.
  DeviceSettings settings;
  m_device->Settings(&settings);
  const LONG linkIndex = link != nullptr ? FindNoCase(link, settings.Identification1) : -1;
  if (linkIndex < 0) return STATUS_INVALID_PARAMETER;

  EndpointKeys endpoints;
  status = endpoints.Open(m_render);
  if (!NT_SUCCESS(status)) return status;
  for (;;) {
    status = endpoints.Next();
    if (!NT_SUCCESS(status)) break;
    ULONG state = 0;
    {
      KernelRegistryKey endpoint;
      if (!NT_SUCCESS(endpoints.OpenEndpoint(&endpoint, KEY_READ)) ||
          !NT_SUCCESS(endpoint.QueryDword(kDeviceState, &state)))
        continue;
    }
    KernelRegistryKey properties;
    if (!NT_SUCCESS(endpoints.OpenProperties(&properties, KEY_READ | KEY_WRITE))) continue;
    if (!NT_SUCCESS(endpoints.QueryString(&properties, kInterfacePathKey))) continue;
    const LONG pathIndex = FindNoCase(endpoints.Value(), settings.Identification1);
    if (pathIndex < 0) continue;
    // A microphone or headphone endpoint of the same interface is not the one named; an
    // endpoint without a form factor is taken.
    ULONG formFactor = 0;
    if (NT_SUCCESS(properties.QueryDword(kFormFactorKey, &formFactor)) &&
        std::find(std::begin(kNamedFormFactors), std::end(kNamedFormFactors), formFactor) ==
            std::end(kNamedFormFactors))
      continue;
    if (!EqualNoCase(link + linkIndex, endpoints.Value() + pathIndex)) continue;
    // The description is written whether the endpoint is active or not; only an active one is
    // recorded and ends the search.
    if (NT_SUCCESS(endpoints.QueryString(&properties, kDeviceDescKey)))
      properties.SetString(kDeviceDescKey, endpointName);
    if (state == kDeviceStateActive) {
      deviceKey.SetString(recordName.Text(), endpointName);
      status = STATUS_SUCCESS;
      break;
    }
  }
  return status;
}

VOID EndpointFilterFactory::NameWithRetry() {
  PAGED_CODE();
  if (NamingPass() != STATUS_NO_MORE_ENTRIES) return;
  // The endpoint keys may not be there yet: look again later, until the retries run out.
  if (--m_namingRetries <= 0) return;
  m_naming.Arm(kNamingRetryMilliseconds, m_device->KsDevice()->FunctionalDeviceObject, NamingRoutine, this, nullptr,
               DelayedWorkQueue);
}

// PASSIVE_LEVEL, in the naming's work item; the context is the factory.
VOID NTAPI EndpointFilterFactory::NamingRoutine(PDEVICE_OBJECT, PVOID context, PVOID) {
  static_cast<EndpointFilterFactory*>(context)->NameWithRetry();
}

VOID StreamingDevice::UpdateEngineFormats(BOOLEAN capture) {
  PAGED_CODE();
  DeviceSettings settings;
  Settings(&settings);
  EndpointKeys endpoints;
  if (!NT_SUCCESS(endpoints.Open(!capture))) return;
  while (NT_SUCCESS(endpoints.Next())) {
    KernelRegistryKey properties;
    if (!NT_SUCCESS(endpoints.OpenProperties(&properties, KEY_READ | KEY_WRITE))) continue;
    if (!NT_SUCCESS(endpoints.QueryString(&properties, kInterfacePathKey))) continue;
    if (FindNoCase(endpoints.Value(), settings.Identification1) < 0 ||
        FindNoCase(endpoints.Value(), settings.Identification2) < 0)
      continue;
    UpdateEngineFormat(properties.Handle(), kDeviceFormatKey, settings.SampleRate);
    UpdateEngineFormat(properties.Handle(), kOemFormatKey, settings.SampleRate);
  }
}
