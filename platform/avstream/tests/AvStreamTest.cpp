// Conformance of the kernel-streaming layer, driven by a small minidriver defined here whose
// dispatch routines record what they are called with, and by the client side as an audio
// program would use it: bags, filter factories and their interfaces, pin creation with format
// matching, state stepping, intersection, properties and events, frame queues and stream
// pointers, process dispatch.
#include <ks/client.h>
#include <ksmedia.h>
#include <kernel/host.h>
#include <w32/guidtext.h>
#include <w32/winerror.h>
#include <w32/winreg.h>

#include "KernelTest.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What the minidriver saw, in order.
struct Trace {
  std::mutex lock;
  std::vector<std::string> calls;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }
};
Trace trace;

// Knobs of the minidriver for a test.
struct Knobs {
  int failAt = -1;                            // SetDeviceState into this state fails
  bool filterItems = false;                   // the filter's Create puts three items into its bag
  PVOID sharedItem = nullptr;                 // also put into the device's bag and the filter's
};
Knobs knobs;
PKSDEVICE lastDevice = nullptr;
PKSFILTERFACTORY lastFactory = nullptr;
PKSFILTER lastFilter = nullptr;
PKSPIN lastPin = nullptr;
LONG volume[2] = {0, 0};

constexpr ULONG kTag = 0x6E694D54;  // "TMin"
const WCHAR kReference[] = u"Capture_01";

// An item of a bag that says when it is freed.
struct Item {
  char name[8];
};
PVOID NewItem(const char* name) {
  auto* item = static_cast<Item*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Item), kTag));
  std::strncpy(item->name, name, sizeof item->name);
  return item;
}
VOID NTAPI FreeItem(PVOID item) {
  trace.Add(std::string("free ") + static_cast<Item*>(item)->name);
  ExFreePoolWithTag(item, kTag);
}

KSDATARANGE_AUDIO MakeRange(ULONG rate) {
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = 2;
  range.MinimumBitsPerSample = 24;
  range.MaximumBitsPerSample = 32;
  range.MinimumSampleFrequency = rate;
  range.MaximumSampleFrequency = rate;
  return range;
}
KSDATARANGE_AUDIO range48000 = MakeRange(48000);
KSDATARANGE_AUDIO range44100 = MakeRange(44100);
const PKSDATARANGE ranges[] = {&range48000.DataRange, &range44100.DataRange};

KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeFormat(ULONG rate, WORD channels) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
  format.DataFormat.FormatSize = sizeof format;
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.WaveFormatExt.Format.nChannels = channels;
  format.WaveFormatExt.Format.nSamplesPerSec = rate;
  format.WaveFormatExt.Format.wBitsPerSample = 32;
  format.WaveFormatExt.Format.nBlockAlign = static_cast<WORD>(channels * 4);
  format.WaveFormatExt.Format.nAvgBytesPerSec = rate * channels * 4;
  format.WaveFormatExt.Format.cbSize = 22;
  format.WaveFormatExt.Samples.wValidBitsPerSample = 24;
  format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return format;
}

// Pin dispatch.
NTSTATUS NTAPI PinCreate(PKSPIN pin, PIRP) {
  trace.Add("Create " + std::to_string(pin->Id));
  lastPin = pin;
  return STATUS_SUCCESS;
}
NTSTATUS NTAPI PinClose(PKSPIN pin, PIRP) {
  trace.Add("Close " + std::to_string(pin->Id));
  return STATUS_SUCCESS;
}
NTSTATUS NTAPI PinSetDataFormat(PKSPIN pin, PKSDATAFORMAT old, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                const struct _KSATTRIBUTE_LIST*) {
  const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
  const auto* format = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(pin->ConnectionFormat);
  const bool fits = format->WaveFormatEx.nSamplesPerSec == audio->MaximumSampleFrequency;
  trace.Add("SetDataFormat " + std::to_string(audio->MaximumSampleFrequency) + (old != nullptr ? " again" : "") +
            (fits ? "" : " no"));
  return fits ? STATUS_SUCCESS : STATUS_NO_MATCH;
}
NTSTATUS NTAPI PinSetDeviceState(PKSPIN, KSSTATE to, KSSTATE from) {
  trace.Add("State " + std::to_string(from) + ">" + std::to_string(to));
  return static_cast<int>(to) == knobs.failAt ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}
// Capture processing: fills each frame to half its extent and gives it back.
NTSTATUS NTAPI PinProcess(PKSPIN pin) {
  trace.Add("Process at IRQL " + std::to_string(KeGetCurrentIrql()));
  for (PKSSTREAM_POINTER pointer; (pointer = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED));) {
    const ULONG bytes = pointer->OffsetOut.Remaining / 2;
    std::memset(pointer->OffsetOut.Data, 0x5A, bytes);
    KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, bytes, TRUE);
  }
  return STATUS_SUCCESS;
}
NTSTATUS NTAPI Intersect(PVOID context, PIRP, PKSP_PIN, PKSDATARANGE caller, PKSDATARANGE own, ULONG bufferSize,
                         PVOID data, PULONG dataSize) {
  auto* callerAudio = reinterpret_cast<PKSDATARANGE_AUDIO>(caller);
  auto* ownAudio = reinterpret_cast<PKSDATARANGE_AUDIO>(own);
  trace.Add("Intersect " + std::to_string(ownAudio->MaximumSampleFrequency) +
            (context == lastFilter ? " filter" : " other"));
  if (!(caller->Specifier == KSDATAFORMAT_TYPE_WILDCARD) &&
      (caller->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
       callerAudio->MaximumSampleFrequency < ownAudio->MinimumSampleFrequency ||
       callerAudio->MinimumSampleFrequency > ownAudio->MaximumSampleFrequency))
    return STATUS_NO_MATCH;
  *dataSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < *dataSize) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = MakeFormat(ownAudio->MaximumSampleFrequency, 2);
  std::memcpy(data, &format, sizeof format);
  return STATUS_SUCCESS;
}

// Node property and its event.
NTSTATUS NTAPI VolumeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const LONG channel = reinterpret_cast<PKSNODEPROPERTY_AUDIO_CHANNEL>(request)->Channel;
  if (channel < 0 || channel > 1) return STATUS_INVALID_PARAMETER;
  *static_cast<PLONG>(data) = volume[channel];
  irp->IoStatus.Information = sizeof(LONG);
  return STATUS_SUCCESS;
}
NTSTATUS NTAPI VolumeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const LONG channel = reinterpret_cast<PKSNODEPROPERTY_AUDIO_CHANNEL>(request)->Channel;
  if (channel < 0 || channel > 1) return STATUS_INVALID_PARAMETER;
  volume[channel] = *static_cast<PLONG>(data);
  KsGenerateEvents(KsGetFilterFromIrp(irp), &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr,
                   nullptr, nullptr);
  return STATUS_SUCCESS;
}

const KSPROPERTY_MEMBERSLIST volumeMembers[] = {
    {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 0, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL},
     nullptr}};
const KSPROPERTY_VALUES volumeValues = {{{KSPROPTYPESETID_General, VT_I4, 0}}, 1, volumeMembers};
const KSPROPERTY_ITEM volumeItems[] = {
    {KSPROPERTY_AUDIO_VOLUMELEVEL, {VolumeGet}, sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), sizeof(LONG), {VolumeSet},
     &volumeValues, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET volumeSets[] = {{&KSPROPSETID_Audio, 1, volumeItems, 0, nullptr}};
const KSEVENT_ITEM changeItems[] = {{KSEVENT_CONTROL_CHANGE, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET changeSets[] = {{&KSEVENTSETID_AudioControlChange, 1, changeItems}};
const KSAUTOMATION_TABLE volumeTable = {1, sizeof(KSPROPERTY_ITEM), volumeSets, 0, sizeof(KSMETHOD_SET), nullptr,
                                        1, sizeof(KSEVENT_ITEM), changeSets, nullptr};

const KSPIN_DISPATCH pinDispatch = {PinCreate, PinClose, PinProcess, nullptr, PinSetDataFormat, PinSetDeviceState,
                                    nullptr, nullptr, nullptr, nullptr};
const KSPIN_DISPATCH renderDispatch = {PinCreate, PinClose, PinProcess, nullptr, PinSetDataFormat, PinSetDeviceState,
                                       nullptr, nullptr, nullptr, nullptr};

// Name GUIDs of the pins and nodes: the registry names kCaptureName, not kUnnamed.
// {0E2B7A31-5C44-4F0B-9A3D-6B1C2D3E4F50}
constexpr GUID kCaptureName = {0x0E2B7A31, 0x5C44, 0x4F0B, {0x9A, 0x3D, 0x6B, 0x1C, 0x2D, 0x3E, 0x4F, 0x50}};
// {0E2B7A32-5C44-4F0B-9A3D-6B1C2D3E4F50}
constexpr GUID kUnnamed = {0x0E2B7A32, 0x5C44, 0x4F0B, {0x9A, 0x3D, 0x6B, 0x1C, 0x2D, 0x3E, 0x4F, 0x50}};

// The render pin's framing: two items, the second with its own frame sizes.
struct RenderFraming {
  KSALLOCATOR_FRAMING_EX framing;
  KS_FRAMING_ITEM second;
};
RenderFraming MakeRenderFraming() {
  RenderFraming framing{};
  framing.framing.CountItems = 2;
  framing.framing.OutputCompression = {1, 1, 0};
  framing.framing.FramingItem[0].MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  framing.framing.FramingItem[0].Frames = 8;
  framing.framing.FramingItem[0].FramingRange.Range = {256, 4096, 1};
  framing.second = framing.framing.FramingItem[0];
  framing.second.Frames = 3;
  framing.second.FramingRange.Range = {512, 65536, 4};
  return framing;
}
const RenderFraming renderFraming = MakeRenderFraming();
static_assert(offsetof(RenderFraming, second) == offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + sizeof(KS_FRAMING_ITEM));

KSPIN_DESCRIPTOR_EX MakePin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, ULONG flags, ULONG instances,
                            const KSPIN_DISPATCH* dispatch, const GUID* category, const GUID* name,
                            const KSALLOCATOR_FRAMING_EX* framing) {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.Dispatch = dispatch;
  pin.PinDescriptor.DataRangesCount = 2;
  pin.PinDescriptor.DataRanges = ranges;
  pin.PinDescriptor.DataFlow = flow;
  pin.PinDescriptor.Communication = communication;
  pin.PinDescriptor.Category = category;
  pin.PinDescriptor.Name = name;
  pin.Flags = flags;
  pin.InstancesPossible = instances;
  pin.AllocatorFraming = framing;
  pin.IntersectHandler = Intersect;
  return pin;
}
// Pin 0 captures and is processed at DISPATCH_LEVEL in the run state only; pin 1 renders,
// never asks for processing and has a framing; pin 2 is a bridge.
const KSPIN_DESCRIPTOR_EX pins[] = {
    MakePin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
            KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 1, &pinDispatch,
            &KSCATEGORY_AUDIO, &kCaptureName, nullptr),
    MakePin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
            KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 2, &renderDispatch,
            &KSNODETYPE_SPEAKER, &kUnnamed, &renderFraming.framing),
    MakePin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, 0, 0, &pinDispatch, &KSCATEGORY_AUDIO, nullptr, nullptr),
};
KSNODE_DESCRIPTOR MakeNode(const KSAUTOMATION_TABLE* table, const GUID* type, const GUID* name) {
  KSNODE_DESCRIPTOR node{};
  node.AutomationTable = table;
  node.Type = type;
  node.Name = name;
  return node;
}
// Node 0 has a name of its own; node 1 only its type.
const KSNODE_DESCRIPTOR nodes[] = {MakeNode(&volumeTable, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME),
                                   MakeNode(nullptr, &KSNODETYPE_MUTE, nullptr)};
const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};

NTSTATUS NTAPI FilterCreate(PKSFILTER filter, PIRP) {
  lastFilter = filter;
  trace.Add("Filter create");
  if (knobs.filterItems)
    for (const char* name : {"first", "second", "third"}) KsAddItemToObjectBag(filter->Bag, NewItem(name), FreeItem);
  if (knobs.sharedItem != nullptr) KsAddItemToObjectBag(filter->Bag, knobs.sharedItem, FreeItem);
  return STATUS_SUCCESS;
}
const KSFILTER_DISPATCH filterDispatch = {FilterCreate, nullptr, nullptr, nullptr};
const KSFILTER_DESCRIPTOR filterDescriptor = {
    &filterDispatch, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &KSNAME_Filter, 3, sizeof(KSPIN_DESCRIPTOR_EX), pins,
    2, categories, 2, sizeof(KSNODE_DESCRIPTOR), nodes, 0, nullptr, nullptr};

NTSTATUS NTAPI DeviceAdd(PKSDEVICE device) {
  lastDevice = device;
  trace.Add("Add");
  return STATUS_SUCCESS;
}
NTSTATUS NTAPI DeviceStart(PKSDEVICE device, PIRP, PVOID, PVOID) {
  trace.Add("Start");
  KsAcquireDevice(device);
  NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &filterDescriptor,
                                          const_cast<PWSTR>(kReference), nullptr, 0, nullptr, nullptr, &lastFactory);
  if (NT_SUCCESS(status) && knobs.sharedItem != nullptr)
    status = KsAddItemToObjectBag(device->Bag, knobs.sharedItem, FreeItem);
  KsReleaseDevice(device);
  return status;
}
VOID NTAPI DeviceStop(PKSDEVICE, PIRP) { trace.Add("Stop"); }
VOID NTAPI DeviceRemove(PKSDEVICE, PIRP) { trace.Add("Remove"); }
VOID NTAPI DeviceSetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  trace.Add("Power D" + std::to_string(from - 1) + ">D" + std::to_string(to - 1));
}
const KSDEVICE_DISPATCH deviceDispatch = {DeviceAdd, DeviceStart, nullptr, nullptr, nullptr, DeviceStop, nullptr,
                                          nullptr, DeviceRemove, nullptr, nullptr, nullptr, DeviceSetPower, nullptr};
const KSDEVICE_DESCRIPTOR deviceDescriptor = {&deviceDispatch, 0, nullptr, KSDEVICE_DESCRIPTOR_VERSION, 0, nullptr};

NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return KsInitializeDriver(driver, registryPath, &deviceDescriptor);
}

// The bus below: every PnP and power request succeeds.
NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

class AvStreamTest : public KernelTest {
 protected:
  void SetUp() override {
    trace.Take();
    knobs = Knobs{};
    lastDevice = nullptr;
    lastFactory = nullptr;
    lastFilter = nullptr;
    lastPin = nullptr;
    bus_ = nt::CreateDriverObject(u"testbus");
    bus_->MajorFunction[IRP_MJ_PNP] = BusDispatch;
    bus_->MajorFunction[IRP_MJ_POWER] = BusDispatch;
    ASSERT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
    nt::SetDeviceInstancePath(pdo_, u"USB\\VID_1234&PID_0001&MI_01\\7&1&0&0001");
    ASSERT_EQ(host_.Load(TestDriverEntry, u"kstest"), STATUS_SUCCESS);
  }

  void StartDevice() {
    ASSERT_EQ(host_.AddDevice(pdo_), STATUS_SUCCESS);
    ASSERT_EQ(host_.Start(pdo_), STATUS_SUCCESS);
    const std::vector<std::u16string> links = nt::EnabledDeviceInterfaces(KSCATEGORY_CAPTURE);
    ASSERT_EQ(links.size(), 1u);
    link_ = links[0];
  }

  void TearDown() override {
    for (ksclient::Object* object : open_) ksclient::Close(object);
    if (lastDevice != nullptr) {
      EXPECT_EQ(host_.Remove(pdo_), STATUS_SUCCESS);
    }
    IoDeleteDevice(pdo_);
    nt::DeleteDriverObject(bus_);
    EXPECT_EQ(host_.Unload(), 0u);
    KernelTest::TearDown();
  }

  ksclient::Object* OpenFilter() {
    ksclient::Object* filter = nullptr;
    EXPECT_EQ(ksclient::OpenFilter(link_, &filter), STATUS_SUCCESS);
    return filter;
  }

  ksclient::Object* CreatePin(ksclient::Object* filter, ULONG id, ULONG rate = 48000) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = MakeFormat(rate, 2);
    ksclient::Object* pin = nullptr;
    EXPECT_EQ(ksclient::CreatePin(filter, id, &format.DataFormat, &pin), STATUS_SUCCESS);
    return pin;
  }

  PDRIVER_OBJECT bus_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  nt::DriverHost host_;
  std::u16string link_;
  std::vector<ksclient::Object*> open_;  // closed at the end, pins before filters
};

TEST_F(AvStreamTest, DeviceLifeRunsTheDispatchAndPublishesTheFactorysInterfaces) {
  StartDevice();
  EXPECT_EQ(link_, u"\\??\\USB#VID_1234&PID_0001&MI_01#7&1&0&0001#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\Capture_01");
  EXPECT_EQ(nt::EnabledDeviceInterfaces(KSCATEGORY_AUDIO).size(), 1u);
  EXPECT_EQ(lastDevice->PhysicalDeviceObject, pdo_);
  EXPECT_EQ(lastDevice->NextDeviceObject, pdo_);
  EXPECT_EQ(nt::TopOfStack(pdo_), lastDevice->FunctionalDeviceObject);
  EXPECT_TRUE(lastDevice->Started);
  EXPECT_EQ(KsGetParent(lastFactory), lastDevice);
  EXPECT_EQ(KsGetDevice(lastFactory), lastDevice);
  ASSERT_EQ(host_.SetPower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(host_.SetPower(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  ASSERT_EQ(host_.Stop(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"Add", "Start", "Power D0>D3", "Power D3>D0", "Stop"}));
  ASSERT_EQ(host_.Remove(pdo_), STATUS_SUCCESS);
  lastDevice = nullptr;
  EXPECT_EQ(trace.Take(), std::vector<std::string>{"Remove"});  // not started: no second Stop
  EXPECT_TRUE(nt::EnabledDeviceInterfaces(KSCATEGORY_CAPTURE).empty());
}

TEST_F(AvStreamTest, ObjectsKnowTheirParentsAndAFreedFactoryTakesItsFiltersAndInterfaces) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  ASSERT_NE(lastFilter, nullptr);
  ksclient::Object* pin = CreatePin(filter, 0);
  ASSERT_NE(lastPin, nullptr);
  EXPECT_EQ(KsGetParent(lastFilter), lastFactory);
  EXPECT_EQ(KsGetParent(lastPin), lastFilter);
  EXPECT_EQ(KsPinGetParentFilter(lastPin), lastFilter);
  EXPECT_EQ(KsGetDevice(lastPin), lastDevice);
  EXPECT_EQ(KsGetParent(lastDevice), nullptr);
  EXPECT_EQ(KsFreeObjectCreateItemsByContext(*static_cast<KSDEVICE_HEADER*>(lastDevice->FunctionalDeviceObject->DeviceExtension),
                                             lastFactory),
            STATUS_SUCCESS);
  EXPECT_TRUE(nt::EnabledDeviceInterfaces(KSCATEGORY_CAPTURE).empty());
  ksclient::Object* again = nullptr;
  EXPECT_EQ(ksclient::OpenFilter(link_, &again), STATUS_OBJECT_NAME_NOT_FOUND);
  KSSTATE state;
  EXPECT_EQ(ksclient::GetState(pin, &state), STATUS_INVALID_DEVICE_REQUEST);  // its pin went with it
  ksclient::Close(pin);
  ksclient::Close(filter);
}

TEST_F(AvStreamTest, BagItemsAreFreedNewestFirstAndSharedItemsWithTheirLastBag) {
  knobs.filterItems = true;
  knobs.sharedItem = NewItem("shared");
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  trace.Take();
  ksclient::Close(filter);
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"free third", "free second", "free first"}));
  ASSERT_EQ(host_.Remove(pdo_), STATUS_SUCCESS);
  lastDevice = nullptr;
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"Stop", "Remove", "free shared"}));
}

TEST_F(AvStreamTest, IntersectionAnswersTheSizeQueryAndTriesEachRangeInOrder) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  trace.Take();
  KSDATARANGE_AUDIO wildcard = MakeRange(0);
  wildcard.DataRange.Specifier = KSDATAFORMAT_TYPE_WILDCARD;
  KSDATARANGE_AUDIO only44100 = MakeRange(44100);
  KSDATARANGE music{};
  music.FormatSize = sizeof music;
  music.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  music.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  music.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  struct Case {
    const char* what;
    const KSDATARANGE* caller;
    ULONG bufferSize;
    NTSTATUS expected;
    ULONG returned;
    std::vector<std::string> calls;
    ULONG rate;  // of the written format, 0: none written
  } const cases[] = {
      {"size query", &wildcard.DataRange, 0, STATUS_BUFFER_OVERFLOW, 104, {"Intersect 48000 filter"}, 0},
      {"buffer too small", &wildcard.DataRange, 103, STATUS_BUFFER_TOO_SMALL, 104, {"Intersect 48000 filter"}, 0},
      {"the format", &wildcard.DataRange, 104, STATUS_SUCCESS, 104, {"Intersect 48000 filter"}, 48000},
      {"the second range", &only44100.DataRange, 200, STATUS_SUCCESS, 104,
       {"Intersect 48000 filter", "Intersect 44100 filter"}, 44100},
      {"no range of the type", &music, 200, STATUS_NO_MATCH, 0, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> buffer(c.bufferSize + 1, 0xEE);
    ULONG returned = 0;
    EXPECT_EQ(ksclient::Intersect(filter, 0, {c.caller}, buffer.data(), c.bufferSize, &returned), c.expected)
        << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    EXPECT_EQ(trace.Take(), c.calls) << c.what;
    EXPECT_EQ(buffer[c.bufferSize], 0xEE) << c.what;
    if (c.rate != 0) {
      auto* format = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(buffer.data());
      EXPECT_EQ(format->WaveFormatExt.Format.nSamplesPerSec, c.rate) << c.what;
    }
  }
  ULONG returned = 0;
  UCHAR buffer[104];
  EXPECT_EQ(ksclient::Intersect(filter, 7, {&wildcard.DataRange}, buffer, sizeof buffer, &returned),
            STATUS_INVALID_PARAMETER);
}

TEST_F(AvStreamTest, PinCreationMatchesTheFormatAgainstTheRangesBeforeCreate) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  trace.Take();
  ksclient::Object* pin = CreatePin(filter, 0, 44100);
  ASSERT_NE(pin, nullptr);
  open_.insert(open_.begin(), pin);
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"SetDataFormat 48000 no", "SetDataFormat 44100", "Create 0"}));
  // A new format for the open pin: SetDataFormat again, with the old format.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = MakeFormat(48000, 2);
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_DATAFORMAT;
  request.Flags = KSPROPERTY_TYPE_SET;
  EXPECT_EQ(ksclient::Property(pin, &request, sizeof request, &format, sizeof format, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(trace.Take(), std::vector<std::string>{"SetDataFormat 48000 again"});
  EXPECT_EQ(reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(lastPin->ConnectionFormat)->WaveFormatEx.nSamplesPerSec, 48000u);

  struct Case {
    const char* what;
    ULONG pinId;
    ULONG rate;
    GUID subFormat;
    NTSTATUS expected;
  } const cases[] = {
      {"no range of the rate", 1, 96000, KSDATAFORMAT_SUBTYPE_PCM, STATUS_NO_MATCH},
      {"no range of the type", 1, 48000, KSDATAFORMAT_SUBTYPE_MIDI, STATUS_NO_MATCH},
      {"beyond the instances", 0, 48000, KSDATAFORMAT_SUBTYPE_PCM, STATUS_DEVICE_BUSY},
      {"a bridge pin", 2, 48000, KSDATAFORMAT_SUBTYPE_PCM, STATUS_INVALID_DEVICE_REQUEST},
      {"no such pin", 3, 48000, KSDATAFORMAT_SUBTYPE_PCM, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE wanted = MakeFormat(c.rate, 2);
    wanted.DataFormat.SubFormat = c.subFormat;
    ksclient::Object* refused = nullptr;
    EXPECT_EQ(ksclient::CreatePin(filter, c.pinId, &wanted.DataFormat, &refused), c.expected) << c.what;
    EXPECT_EQ(refused, nullptr) << c.what;
  }
}

TEST_F(AvStreamTest, StatesAreSteppedOneAtATimeAndAFailedStepStopsTheWay) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  ksclient::Object* pin = CreatePin(filter, 1);
  open_.insert(open_.begin(), pin);
  trace.Take();
  struct Case {
    KSSTATE target;
    int failAt;  // -1: no step fails
    NTSTATUS expected;
    std::vector<std::string> steps;
    KSSTATE reached;
  } const cases[] = {
      {KSSTATE_RUN, -1, STATUS_SUCCESS, {"State 0>1", "State 1>2", "State 2>3"}, KSSTATE_RUN},
      {KSSTATE_ACQUIRE, -1, STATUS_SUCCESS, {"State 3>2", "State 2>1"}, KSSTATE_ACQUIRE},
      {KSSTATE_STOP, -1, STATUS_SUCCESS, {"State 1>0"}, KSSTATE_STOP},
      {KSSTATE_RUN, KSSTATE_PAUSE, STATUS_DEVICE_BUSY, {"State 0>1", "State 1>2"}, KSSTATE_ACQUIRE},
      {KSSTATE_ACQUIRE, -1, STATUS_SUCCESS, {}, KSSTATE_ACQUIRE},
      {KSSTATE_STOP, -1, STATUS_SUCCESS, {"State 1>0"}, KSSTATE_STOP},
  };
  for (const Case& c : cases) {
    knobs.failAt = c.failAt;
    EXPECT_EQ(ksclient::SetState(pin, c.target), c.expected) << c.target;
    EXPECT_EQ(trace.Take(), c.steps) << c.target;
    KSSTATE state;
    ASSERT_EQ(ksclient::GetState(pin, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, c.reached) << c.target;
  }
  ULONG bad = 7;
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Flags = KSPROPERTY_TYPE_SET;
  EXPECT_EQ(ksclient::Property(pin, &request, sizeof request, &bad, sizeof bad, nullptr), STATUS_INVALID_PARAMETER);
}

// Frames of `size` bytes for a render pin, with `used` bytes of data.
struct Frames {
  std::vector<std::vector<UCHAR>> memory;
  std::vector<ksclient::Frame> frames;
  Frames(size_t count, ULONG extent, ULONG used) : memory(count, std::vector<UCHAR>(extent, 0x11)), frames(count) {
    for (size_t i = 0; i < count; ++i) {
      frames[i] = ksclient::Frame{};
      frames[i].Header.Size = sizeof(KSSTREAM_HEADER);
      frames[i].Header.Data = memory[i].data();
      frames[i].Header.FrameExtent = extent;
      frames[i].Header.DataUsed = used;
    }
  }
  bool Done(size_t i) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return KeWaitForSingleObject(&frames[i].Done, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
  }
};

TEST_F(AvStreamTest, StreamPointersLockUnlockAndEjectFramesAtTheLeadingEdge) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  ksclient::Object* pin = CreatePin(filter, 1);
  open_.insert(open_.begin(), pin);
  PKSPIN ksPin = lastPin;
  Frames frames(3, 512, 400);
  EXPECT_EQ(ksclient::QueueFrame(pin, &frames.frames[0]), STATUS_INVALID_DEVICE_STATE);  // in KSSTATE_STOP
  EXPECT_TRUE(frames.Done(0));
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(ksclient::QueueFrame(pin, &frames.frames[i]), STATUS_PENDING);
  LONG in = -1, out = -1;
  KsPinAcquireProcessingMutex(ksPin);
  EXPECT_EQ(KsPinGetAvailableByteCount(ksPin, &in, &out), STATUS_SUCCESS);
  KsPinReleaseProcessingMutex(ksPin);
  EXPECT_EQ(in, 1200);
  EXPECT_EQ(out, 0);

  // Called as a lower driver would, from a DPC.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->StreamHeader, &frames.frames[0].Header);
  EXPECT_EQ(pointer->Offset, &pointer->OffsetIn);
  EXPECT_EQ(pointer->OffsetIn.Remaining, 400u);
  KsStreamPointerUnlock(pointer, FALSE);  // back unconsumed: the same frame again
  pointer = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  EXPECT_EQ(pointer->StreamHeader, &frames.frames[0].Header);
  EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 100, 0, FALSE), STATUS_SUCCESS);
  EXPECT_FALSE(frames.Done(0));
  pointer = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  EXPECT_EQ(pointer->OffsetIn.Data, frames.memory[0].data() + 100);
  EXPECT_EQ(pointer->OffsetIn.Remaining, 300u);
  EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 300, 0, FALSE), STATUS_SUCCESS);  // all used
  EXPECT_TRUE(frames.Done(0));
  pointer = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  EXPECT_EQ(pointer->StreamHeader, &frames.frames[1].Header);
  EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, 0, TRUE), STATUS_SUCCESS);  // ejected unused
  EXPECT_TRUE(frames.Done(1));
  pointer = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  KsStreamPointerUnlock(pointer, TRUE);
  EXPECT_TRUE(frames.Done(2));
  EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED), nullptr);
  KeLowerIrql(old);
  for (const ksclient::Frame& frame : frames.frames) {
    EXPECT_EQ(frame.Status, STATUS_SUCCESS);
    EXPECT_EQ(frame.Header.DataUsed, 400u);
  }
  KsStreamPointerUnlock(pointer, FALSE);  // no longer locked
  EXPECT_EQ(Violations().size(), 1u);
}

TEST_F(AvStreamTest, StopCancelsQueuedFrames) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  ksclient::Object* pin = CreatePin(filter, 1);
  open_.insert(open_.begin(), pin);
  Frames frames(2, 256, 256);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(ksclient::QueueFrame(pin, &frames.frames[i]), STATUS_PENDING);
  EXPECT_FALSE(frames.Done(0));
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(frames.Done(i));
    EXPECT_EQ(frames.frames[i].Status, STATUS_CANCELLED);
  }
}

TEST_F(AvStreamTest, ProcessRunsOnArrivalOnlyInRunAndAtDispatchLevelWhenThePinAsks) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  ksclient::Object* capture = CreatePin(filter, 0);
  open_.insert(open_.begin(), capture);
  ksclient::Object* render = CreatePin(filter, 1);
  open_.insert(open_.begin(), render);
  Frames captured(2, 64, 0);
  Frames played(1, 64, 64);
  ASSERT_EQ(ksclient::SetState(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
  trace.Take();
  ASSERT_EQ(ksclient::QueueFrame(capture, &captured.frames[0]), STATUS_PENDING);  // paused: no processing
  ASSERT_EQ(ksclient::QueueFrame(render, &played.frames[0]), STATUS_PENDING);     // never initiates processing
  EXPECT_TRUE(trace.Take().empty());
  ASSERT_EQ(ksclient::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);  // entering RUN with a frame queued
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"State 2>3", "Process at IRQL 2"}));
  EXPECT_TRUE(captured.Done(0));
  EXPECT_EQ(captured.frames[0].Header.DataUsed, 32u);
  EXPECT_EQ(captured.memory[0][0], 0x5A);
  EXPECT_EQ(captured.memory[0][32], 0x11);
  ASSERT_EQ(ksclient::QueueFrame(capture, &captured.frames[1]), STATUS_PENDING);
  EXPECT_EQ(trace.Take(), std::vector<std::string>{"Process at IRQL 2"});  // processed on arrival
  EXPECT_TRUE(captured.Done(1));
  EXPECT_EQ(captured.frames[1].Header.DataUsed, 32u);
  EXPECT_FALSE(played.Done(0));
  // The queued frame comes back cancelled before its memory goes.
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_TRUE(played.Done(0));
}

// What an audio program asks ks.sys itself about the pin factories, answered from the descriptors.
TEST_F(AvStreamTest, PinFactoryPropertiesAnswerFromTheDescriptors) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  KSP_PIN request{};
  request.Property.Set = KSPROPSETID_Pin;
  request.Property.Flags = KSPROPERTY_TYPE_GET;
  auto get = [&](ULONG id, ULONG pinId, std::vector<UCHAR>* value, ULONG* returned) {
    request.Property.Id = id;
    request.PinId = pinId;
    value->assign(256, 0);
    return ksclient::Property(filter, &request, sizeof request, value->data(), static_cast<ULONG>(value->size()),
                              returned);
  };
  auto ulongAt = [](const std::vector<UCHAR>& value, size_t offset) {
    ULONG number;
    std::memcpy(&number, value.data() + offset, sizeof number);
    return number;
  };
  constexpr ULONG kPaddedRange = (sizeof(KSDATARANGE_AUDIO) + 7) & ~7u;  // ranges are padded to 8 bytes
  struct Case {
    const char* what;
    ULONG id;
    ULONG pinId;
    NTSTATUS status;
    ULONG size;      // bytes returned
    ULONG first;     // the first ULONG of the value
    ULONG second;    // the second ULONG (a KSMULTIPLE_ITEM's count, an instance count)
  } cases[] = {
      {"CTYPES", KSPROPERTY_PIN_CTYPES, 0, STATUS_SUCCESS, 4, 3, 0},
      {"DATAFLOW of the capture pin", KSPROPERTY_PIN_DATAFLOW, 0, STATUS_SUCCESS, 4, KSPIN_DATAFLOW_OUT, 0},
      {"DATAFLOW of the render pin", KSPROPERTY_PIN_DATAFLOW, 1, STATUS_SUCCESS, 4, KSPIN_DATAFLOW_IN, 0},
      {"COMMUNICATION of the bridge", KSPROPERTY_PIN_COMMUNICATION, 2, STATUS_SUCCESS, 4, KSPIN_COMMUNICATION_NONE, 0},
      {"CINSTANCES of the capture pin", KSPROPERTY_PIN_CINSTANCES, 0, STATUS_SUCCESS, 8, 1, 0},
      {"DATARANGES: two audio ranges", KSPROPERTY_PIN_DATARANGES, 0, STATUS_SUCCESS,
       static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + 2 * kPaddedRange),
       static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + 2 * kPaddedRange), 2},
      {"INTERFACES: the standard one", KSPROPERTY_PIN_INTERFACES, 0, STATUS_SUCCESS,
       static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + sizeof(KSIDENTIFIER)),
       static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + sizeof(KSIDENTIFIER)), 1},
      {"MEDIUMS: the standard one", KSPROPERTY_PIN_MEDIUMS, 0, STATUS_SUCCESS,
       static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + sizeof(KSIDENTIFIER)),
       static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + sizeof(KSIDENTIFIER)), 1},
      {"CATEGORY", KSPROPERTY_PIN_CATEGORY, 0, STATUS_SUCCESS, sizeof(GUID), KSCATEGORY_AUDIO.Data1,
       static_cast<ULONG>(KSCATEGORY_AUDIO.Data2) | static_cast<ULONG>(KSCATEGORY_AUDIO.Data3) << 16},
      {"a pin factory beyond the last", KSPROPERTY_PIN_DATAFLOW, 3, STATUS_INVALID_PARAMETER, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> value;
    ULONG returned = 0;
    EXPECT_EQ(get(c.id, c.pinId, &value, &returned), c.status) << c.what;
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(returned, c.size) << c.what;
    EXPECT_EQ(ulongAt(value, 0), c.first) << c.what;
    if (c.size >= 8) {
      EXPECT_EQ(ulongAt(value, 4), c.second) << c.what;
    }
  }
  // The size query of a list, and the instance count with a pin open.
  request.Property.Id = KSPROPERTY_PIN_DATARANGES;
  request.PinId = 0;
  ULONG needed = 0;
  EXPECT_EQ(ksclient::Property(filter, &request, sizeof request, nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, sizeof(KSMULTIPLE_ITEM) + 2 * kPaddedRange);
  ksclient::Object* pin = CreatePin(filter, 0);
  std::vector<UCHAR> value;
  ULONG returned = 0;
  EXPECT_EQ(get(KSPROPERTY_PIN_CINSTANCES, 0, &value, &returned), STATUS_SUCCESS);
  EXPECT_EQ(ulongAt(value, 4), 1u) << "current instances";
  open_.push_back(pin);
  open_.push_back(filter);
}

TEST_F(AvStreamTest, TopologyPropertiesListTheCategoriesNodesAndConnections) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  struct Case {
    const char* what;
    ULONG id;
    ULONG count;
    ULONG itemSize;
    GUID firstGuid;  // for GUID lists
  } cases[] = {
      {"CATEGORIES", KSPROPERTY_TOPOLOGY_CATEGORIES, 2, sizeof(GUID), KSCATEGORY_AUDIO},
      {"NODES", KSPROPERTY_TOPOLOGY_NODES, 2, sizeof(GUID), KSNODETYPE_VOLUME},
      {"CONNECTIONS (none)", KSPROPERTY_TOPOLOGY_CONNECTIONS, 0, sizeof(KSTOPOLOGY_CONNECTION), GUID{}},
  };
  for (const Case& c : cases) {
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Topology;
    request.Id = c.id;
    request.Flags = KSPROPERTY_TYPE_GET;
    ULONG needed = 0;
    EXPECT_EQ(ksclient::Property(filter, &request, sizeof request, nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW)
        << c.what;
    const ULONG size = static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + c.count * c.itemSize);
    EXPECT_EQ(needed, size) << c.what;
    std::vector<UCHAR> value(size);
    ULONG returned = 0;
    ASSERT_EQ(ksclient::Property(filter, &request, sizeof request, value.data(), size, &returned), STATUS_SUCCESS)
        << c.what;
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, value.data(), sizeof header);
    EXPECT_EQ(header.Size, size) << c.what;
    EXPECT_EQ(header.Count, c.count) << c.what;
    if (c.count > 0 && c.itemSize == sizeof(GUID)) {
      GUID first;
      std::memcpy(&first, value.data() + sizeof header, sizeof first);
      EXPECT_TRUE(first == c.firstGuid) << c.what;
    }
  }
}

// Names in the registry's MediaCategories key, where the system keeps the names of pin, category
// and node GUIDs; the key goes at the end.
class MediaCategoryNames {
 public:
  MediaCategoryNames(std::initializer_list<std::pair<GUID, std::u16string>> names) {
    for (const auto& [guid, name] : names) {
      HKEY key = nullptr;
      const std::u16string path = std::u16string(kKey) + u"\\" + w32::GuidToString(guid);
      EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                static_cast<LONG>(ERROR_SUCCESS));
      RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                     static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)));
      RegCloseKey(key);
    }
  }
  ~MediaCategoryNames() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey); }

 private:
  static constexpr const char16_t* kKey = u"SYSTEM\\CurrentControlSet\\Control\\MediaCategories";
};

// KSPROPERTY_PIN_NAME and KSPROPERTY_TOPOLOGY_NAME: the registry's name of the pin's or node's
// own name GUID, else of its category or type, as a null-terminated string.
TEST_F(AvStreamTest, PinAndNodeNamesComeFromTheRegistryWithTheCategoryOrTypeAfterThem) {
  const MediaCategoryNames names({{kCaptureName, u"Test Capture"},
                                  {KSNODETYPE_SPEAKER, u"Speakers"},
                                  {KSAUDFNAME_MASTER_VOLUME, u"Master Volume"},
                                  {KSNODETYPE_MUTE, u"Mute"}});
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  struct Case {
    const char* what;
    bool node;      // KSPROPERTY_TOPOLOGY_NAME of a node, else KSPROPERTY_PIN_NAME of a pin factory
    ULONG id;       // the pin factory or node
    ULONG bufferSize;
    NTSTATUS status;
    ULONG returned;
    const char16_t* name;  // the string returned, when the status is success
  } const cases[] = {
      {"a pin's own name", false, 0, 64, STATUS_SUCCESS, 26, u"Test Capture"},
      {"its category's name when its own has none", false, 1, 64, STATUS_SUCCESS, 18, u"Speakers"},
      {"no name for its own name nor its category", false, 2, 64, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {"the size query of a pin's name", false, 0, 0, STATUS_BUFFER_OVERFLOW, 26, nullptr},
      {"a buffer one byte short", false, 0, 25, STATUS_BUFFER_TOO_SMALL, 26, nullptr},
      {"a pin factory beyond the last", false, 3, 64, STATUS_INVALID_PARAMETER, 0, nullptr},
      {"a node's own name", true, 0, 64, STATUS_SUCCESS, 28, u"Master Volume"},
      {"its type's name when it has no name", true, 1, 64, STATUS_SUCCESS, 10, u"Mute"},
      {"the size query of a node's name", true, 0, 0, STATUS_BUFFER_OVERFLOW, 28, nullptr},
      {"a node beyond the last", true, 2, 64, STATUS_INVALID_PARAMETER, 0, nullptr},
  };
  for (const Case& c : cases) {
    KSP_PIN pinRequest{};
    pinRequest.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET};
    pinRequest.PinId = c.id;
    KSP_NODE nodeRequest{};
    nodeRequest.Property = {KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET};
    nodeRequest.NodeId = c.id;
    const void* request = c.node ? static_cast<const void*>(&nodeRequest) : &pinRequest;
    std::vector<UCHAR> buffer(c.bufferSize + 2, 0xEE);
    ULONG returned = 99;
    EXPECT_EQ(ksclient::Property(filter, request, sizeof(KSP_PIN), buffer.data(), c.bufferSize, &returned), c.status)
        << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    EXPECT_EQ(buffer[c.bufferSize], 0xEE) << c.what << ": written beyond the buffer";
    if (c.name != nullptr) {
      const std::u16string expected(c.name);
      std::u16string got(returned / sizeof(WCHAR), u'?');
      std::memcpy(got.data(), buffer.data(), got.size() * sizeof(WCHAR));
      EXPECT_TRUE(got == expected + u'\0') << c.what;
    }
  }
  // A short request is refused.
  KSPROPERTY shortRequest = {KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET};
  UCHAR buffer[64];
  EXPECT_EQ(ksclient::Property(filter, &shortRequest, sizeof shortRequest, buffer, sizeof buffer, nullptr),
            STATUS_BUFFER_TOO_SMALL);
}

// KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX of a pin: its descriptor's framing, every item of it.
TEST_F(AvStreamTest, AllocatorFramingOfAPinComesFromItsDescriptor) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  ksclient::Object* render = CreatePin(filter, 1);
  open_.insert(open_.begin(), render);
  ksclient::Object* capture = CreatePin(filter, 0);
  open_.insert(open_.begin(), capture);
  const ULONG size = static_cast<ULONG>(offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + 2 * sizeof(KS_FRAMING_ITEM));
  static_assert(sizeof(RenderFraming) >= offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + 2 * sizeof(KS_FRAMING_ITEM));
  struct Case {
    const char* what;
    ksclient::Object* pin;
    ULONG bufferSize;
    NTSTATUS status;
    ULONG returned;
  } const cases[] = {
      {"the size query", render, 0, STATUS_BUFFER_OVERFLOW, size},
      {"a buffer one byte short", render, size - 1, STATUS_BUFFER_TOO_SMALL, size},
      {"the framing with both items", render, size, STATUS_SUCCESS, size},
      {"a pin without framing", capture, size, STATUS_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    KSPROPERTY request = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, KSPROPERTY_TYPE_GET};
    std::vector<UCHAR> buffer(c.bufferSize + 1, 0xEE);
    ULONG returned = 99;
    EXPECT_EQ(ksclient::Property(c.pin, &request, sizeof request, buffer.data(), c.bufferSize, &returned), c.status)
        << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    EXPECT_EQ(buffer[c.bufferSize], 0xEE) << c.what << ": written beyond the buffer";
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(std::memcmp(buffer.data(), &renderFraming, size), 0) << c.what;
    KS_FRAMING_ITEM second;
    std::memcpy(&second, buffer.data() + offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + sizeof(KS_FRAMING_ITEM),
                sizeof second);
    EXPECT_EQ(second.Frames, 3u) << c.what;
    EXPECT_EQ(second.FramingRange.Range.MaxFrameSize, 65536u) << c.what;
  }
}

// A cleanup while the lower driver holds the leading edge locked (between two of its buffer calls)
// cancels the frames behind it; the held frame completes when the lower driver ejects it.
TEST_F(AvStreamTest, CleanupLeavesTheFrameTheMinidriverHoldsLocked) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  ksclient::Object* pin = CreatePin(filter, 1);
  PKSPIN ksPin = lastPin;
  Frames frames(3, 512, 400);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(ksclient::QueueFrame(pin, &frames.frames[i]), STATUS_PENDING);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(ksPin, KSSTREAM_POINTER_STATE_LOCKED);
  KeLowerIrql(old);
  ASSERT_NE(pointer, nullptr);

  EXPECT_EQ(ksclient::Cleanup(pin), STATUS_SUCCESS);
  EXPECT_FALSE(frames.Done(0));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(frames.Done(i)) << i;
    EXPECT_EQ(frames.frames[i].Status, STATUS_CANCELLED) << i;
  }
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 400, 0, TRUE), STATUS_SUCCESS);
  KeLowerIrql(old);
  EXPECT_TRUE(frames.Done(0));
  EXPECT_EQ(frames.frames[0].Status, STATUS_SUCCESS);
  EXPECT_EQ(ksclient::Close(pin), STATUS_SUCCESS);
  EXPECT_EQ(ksclient::Close(filter), STATUS_SUCCESS);
  EXPECT_TRUE(Violations().empty()) << Violations().front();
}

// IRP_MJ_CLEANUP (the last handle closed): the pin's queued frames come back cancelled and the
// events enabled through the file are disabled; the objects stay open until their close.
TEST_F(AvStreamTest, CleanupCancelsTheFilesQueuedFramesAndDisablesItsEvents) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  PKSFILTER ksFilter = lastFilter;
  ksclient::Object* pin = CreatePin(filter, 1);
  Frames frames(2, 256, 256);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(ksclient::QueueFrame(pin, &frames.frames[i]), STATUS_PENDING);
  KSE_NODE request{};
  request.Event.Set = KSEVENTSETID_AudioControlChange;
  request.Event.Id = KSEVENT_CONTROL_CHANGE;
  request.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
  KEVENT changed;
  KeInitializeEvent(&changed, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &changed;
  ASSERT_EQ(ksclient::EnableEvent(filter, &request, sizeof request, &data), STATUS_SUCCESS);
  trace.Take();

  EXPECT_FALSE(frames.Done(0));
  EXPECT_EQ(ksclient::Cleanup(pin), STATUS_SUCCESS);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(frames.Done(i)) << i;
    EXPECT_EQ(frames.frames[i].Status, STATUS_CANCELLED) << i;
  }
  KSSTATE state = KSSTATE_STOP;
  EXPECT_EQ(ksclient::GetState(pin, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_RUN) << "cleanup leaves the state to the close";
  EXPECT_TRUE(trace.Take().empty());

  EXPECT_EQ(ksclient::Cleanup(filter), STATUS_SUCCESS);
  KsGenerateEvents(ksFilter, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
      << "the filter's event outlived its file's cleanup";

  EXPECT_EQ(ksclient::Close(pin), STATUS_SUCCESS);
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"State 3>2", "State 2>1", "State 1>0", "Close 1"}));
  EXPECT_EQ(ksclient::Close(filter), STATUS_SUCCESS);
}

// A device removed with its files open: as on Windows, where the removal comes after the files
// have closed, each pin steps down and sees its close while the device is still started; then
// the device stops and goes. The files' later closes reach nothing.
TEST_F(AvStreamTest, RemovalWithFilesOpenClosesThePinsBeforeTheDeviceStops) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  ksclient::Object* pin = CreatePin(filter, 1);
  Frames frames(1, 256, 256);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(ksclient::QueueFrame(pin, &frames.frames[0]), STATUS_PENDING);
  trace.Take();
  ASSERT_EQ(host_.Remove(pdo_), STATUS_SUCCESS);
  lastDevice = nullptr;
  EXPECT_EQ(trace.Take(),
            (std::vector<std::string>{"State 3>2", "State 2>1", "State 1>0", "Close 1", "Stop", "Remove"}));
  EXPECT_TRUE(frames.Done(0));
  EXPECT_EQ(frames.frames[0].Status, STATUS_CANCELLED);
  EXPECT_TRUE(nt::EnabledDeviceInterfaces(KSCATEGORY_CAPTURE).empty());
  EXPECT_EQ(ksclient::Close(pin), STATUS_SUCCESS);
  EXPECT_EQ(ksclient::Close(filter), STATUS_SUCCESS);
}

TEST_F(AvStreamTest, PropertiesReachTheNodesHandlersWithTheirSizeRules) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property.Set = KSPROPSETID_Audio;
  request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  request.NodeProperty.NodeId = 0;
  struct Case {
    const char* what;
    ULONG flags;
    GUID set;
    ULONG id;
    ULONG node;
    LONG channel;
    ULONG dataSize;
    LONG value;  // set, or expected from get
    NTSTATUS expected;
    ULONG returned;
  } const cases[] = {
      {"set channel 1", KSPROPERTY_TYPE_SET, KSPROPSETID_Audio, 4, 0, 1, 4, -6 * 65536, STATUS_SUCCESS, 0},
      {"get channel 1", KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, 4, 0, 1, 4, -6 * 65536, STATUS_SUCCESS, 4},
      {"get channel 0", KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, 4, 0, 0, 4, 0, STATUS_SUCCESS, 4},
      {"size query", KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, 4, 0, 0, 0, 0, STATUS_BUFFER_OVERFLOW, 4},
      {"short data", KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, 4, 0, 0, 2, 0, STATUS_BUFFER_TOO_SMALL, 4},
      {"the handler refuses", KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, 4, 0, 5, 4, 0, STATUS_INVALID_PARAMETER, 0},
      {"unknown id", KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, 13, 0, 0, 4, 0, STATUS_NOT_FOUND, 0},
      {"unknown set", KSPROPERTY_TYPE_GET, KSPROPSETID_Connection, 4, 0, 0, 4, 0, STATUS_PROPSET_NOT_FOUND, 0},
      {"no such node", KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, 4, 3, 0, 4, 0, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    request.NodeProperty.Property.Set = c.set;
    request.NodeProperty.Property.Id = c.id;
    request.NodeProperty.Property.Flags = c.flags | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = c.node;
    request.Channel = c.channel;
    LONG data = c.flags == KSPROPERTY_TYPE_SET ? c.value : 12345;
    ULONG returned = 99;
    EXPECT_EQ(ksclient::Property(filter, &request, sizeof request, &data, c.dataSize, &returned), c.expected) << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    if (c.flags == KSPROPERTY_TYPE_GET && c.expected == STATUS_SUCCESS) {
      EXPECT_EQ(data, c.value) << c.what;
    }
  }
  // Basic support from the item's values.
  request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  request.NodeProperty.Property.Set = KSPROPSETID_Audio;
  request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
  request.NodeProperty.NodeId = 0;
  KSPROPERTY_DESCRIPTION description{};
  ULONG returned = 0;
  ASSERT_EQ(ksclient::Property(filter, &request, sizeof request, &description, sizeof description, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof description);
  EXPECT_EQ(description.AccessFlags, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
  EXPECT_EQ(description.PropTypeSet.Id, ULONG(VT_I4));
  EXPECT_EQ(description.MembersListCount, 1u);
  EXPECT_EQ(description.DescriptionSize, sizeof description + sizeof(KSPROPERTY_MEMBERSHEADER));
  ULONG access = 0;
  ASSERT_EQ(ksclient::Property(filter, &request, sizeof request, &access, sizeof access, &returned), STATUS_SUCCESS);
  EXPECT_EQ(access, description.AccessFlags);
}

TEST_F(AvStreamTest, GeneratedEventsReachEveryClientThatEnabledThem) {
  StartDevice();
  ksclient::Object* first = OpenFilter();
  open_.push_back(first);
  PKSFILTER firstFilter = lastFilter;
  KSE_NODE request{};
  request.Event.Set = KSEVENTSETID_AudioControlChange;
  request.Event.Id = KSEVENT_CONTROL_CHANGE;
  request.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
  request.NodeId = 0;
  KEVENT signals[2];
  KSEVENTDATA data[2]{};
  for (int i = 0; i < 2; ++i) {
    KeInitializeEvent(&signals[i], NotificationEvent, FALSE);
    data[i].NotificationType = KSEVENTF_EVENT_OBJECT;
    data[i].EventObject.Event = &signals[i];
    ASSERT_EQ(ksclient::EnableEvent(first, &request, sizeof request, &data[i]), STATUS_SUCCESS);
  }
  auto signalled = [](KEVENT* event) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    const bool set = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
    KeClearEvent(event);
    return set;
  };
  KsGenerateEvents(firstFilter, &KSEVENTSETID_AudioControlChange, 1, 0, nullptr, nullptr, nullptr);  // other id
  EXPECT_FALSE(signalled(&signals[0]));
  KsGenerateEvents(firstFilter, nullptr, KSEVENT_CONTROL_CHANGE, 0, nullptr, nullptr, nullptr);  // any set
  EXPECT_TRUE(signalled(&signals[0]));
  EXPECT_TRUE(signalled(&signals[1]));
  // A volume change made through the property, generated by the minidriver.
  ASSERT_EQ(ksclient::DisableEvent(first, &data[0]), STATUS_SUCCESS);
  EXPECT_EQ(ksclient::DisableEvent(first, &data[0]), STATUS_UNSUCCESSFUL);
  KSNODEPROPERTY_AUDIO_CHANNEL set{};
  set.NodeProperty.Property.Set = KSPROPSETID_Audio;
  set.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  set.NodeProperty.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
  LONG level = 0;
  ASSERT_EQ(ksclient::Property(first, &set, sizeof set, &level, sizeof level, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(signalled(&signals[0]));
  EXPECT_TRUE(signalled(&signals[1]));
  struct Case {
    const char* what;
    GUID set;
    ULONG id;
    ULONG node;
    NTSTATUS expected;
  } const refusals[] = {
      {"unknown set", KSPROPSETID_Audio, 0, 0, STATUS_PROPSET_NOT_FOUND},
      {"unknown id", KSEVENTSETID_AudioControlChange, 5, 0, STATUS_NOT_FOUND},
      {"no such node", KSEVENTSETID_AudioControlChange, 0, 9, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : refusals) {
    KSE_NODE bad = request;
    bad.Event.Set = c.set;
    bad.Event.Id = c.id;
    bad.NodeId = c.node;
    EXPECT_EQ(ksclient::EnableEvent(first, &bad, sizeof bad, &data[0]), c.expected) << c.what;
  }
}

TEST_F(AvStreamTest, PassiveLevelCallsAreRefusedAtDispatchLevel) {
  StartDevice();
  ksclient::Object* filter = OpenFilter();
  open_.push_back(filter);
  ksclient::Object* pin = CreatePin(filter, 1);
  open_.insert(open_.begin(), pin);
  PKSFILTERFACTORY factory = nullptr;
  struct Case {
    const char* routine;
    std::function<void()> call;
  } const cases[] = {
      {"KsAcquireDevice", [] { KsAcquireDevice(lastDevice); }},
      {"KsPinAcquireProcessingMutex", [] { KsPinAcquireProcessingMutex(lastPin); }},
      {"KsCreateFilterFactory",
       [&] {
         EXPECT_EQ(KsCreateFilterFactory(lastDevice->FunctionalDeviceObject, &filterDescriptor,
                                         const_cast<PWSTR>(u"Other"), nullptr, 0, nullptr, nullptr, &factory),
                   STATUS_UNSUCCESSFUL);
       }},
  };
  for (const Case& c : cases) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    c.call();
    KeLowerIrql(old);
    const std::vector<std::string> violations = Violations();
    ASSERT_EQ(violations.size(), 1u) << c.routine;
    EXPECT_EQ(violations[0].rfind(c.routine, 0), 0u) << violations[0];
  }
  EXPECT_EQ(factory, nullptr);
  // Refused, so not taken: taking them now at PASSIVE_LEVEL does not block.
  KsAcquireDevice(lastDevice);
  KsReleaseDevice(lastDevice);
  KsPinAcquireProcessingMutex(lastPin);
  KsPinReleaseProcessingMutex(lastPin);
}

}  // namespace
