// The whole path through the layer with a driver module: load, add, start (the query of the
// lower interface, the filter factory and its interfaces, the interface's name in the registry),
// open the filter, intersect, create the capture pin, run, frames through, the node's property,
// its event from a DPC, stop, remove and unload with no pool left.
#include <ks/client.h>
#include <ksmedia.h>
#include <kernel/host.h>

#include <w32/winerror.h>
#include <w32/winreg.h>

#include "KernelTest.h"
#include "minidriver/TestLowerInterface.h"

#include <cstring>
#include <thread>
#include <vector>

namespace {

// The byte the lower interface hands the driver; every captured frame is later checked to be
// filled entirely with it, which ties the frame data back to the bus's answer.
constexpr UCHAR kFill = 0x3C;

// The bus below the driver: PnP and power requests succeed; the query for its interface is
// answered from another thread, as a pending request.
NTSTATUS NTAPI BusPnp(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
    // Any other interface type, or a buffer too small for LowerInterface, is completed with
    // whatever status the IRP already carries, so the query is not answered with success.
    if (!(*stack->Parameters.QueryInterface.InterfaceType == kLowerInterface) ||
        stack->Parameters.QueryInterface.Size < sizeof(LowerInterface)) {
      const NTSTATUS status = irp->IoStatus.Status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    // Marked pending before the thread starts, because the thread may complete the IRP before this
    // function returns; the caller then sees STATUS_PENDING and must wait for completion.
    IoMarkIrpPending(irp);
    // The stack pointer lies inside the IRP, which stays valid until IoCompleteRequest runs on the
    // other thread.
    std::thread([irp, stack] {
      auto* lower = reinterpret_cast<LowerInterface*>(stack->Parameters.QueryInterface.Interface);
      lower->Header.Size = sizeof(LowerInterface);
      lower->Header.Version = kLowerVersion;
      lower->Fill = kFill;
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }).detach();
    return STATUS_PENDING;
  }
  // Every other PnP or power request succeeds at once, including start, stop and remove.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Reads a REG_DWORD under HKEY_LOCAL_MACHINE and returns false when the key is missing, the query
// fails or the value has another type. The bytes argument carries the buffer size in and the
// written size out.
bool RegGetValueDword(PCWSTR path, PCWSTR name, DWORD* value, DWORD* bytes) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  const bool read = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), bytes) ==
                        ERROR_SUCCESS &&
                    type == REG_DWORD;
  RegCloseKey(key);
  return read;
}

class MinidriverTest : public KernelTest {};

TEST_F(MinidriverTest, TheWholePathFromLoadToUnloadLeavesNoPool) {
  PDRIVER_OBJECT bus = nt::CreateDriverObject(u"testbus");
  bus->MajorFunction[IRP_MJ_PNP] = BusPnp;
  bus->MajorFunction[IRP_MJ_POWER] = BusPnp;
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
  nt::SetDeviceInstancePath(pdo, u"USB\\VID_1234&PID_0002&MI_01\\8&2&0&0001");

  nt::DriverHost host;
  // A missing module must fail with STATUS_OBJECT_NAME_NOT_FOUND, and the host must still be able
  // to load the real module next.
  ASSERT_EQ(host.Load("/nonexistent/driver.so", u"missing"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(host.Load(TEST_MINIDRIVER, u"kstestmini"), STATUS_SUCCESS);
  ASSERT_EQ(host.AddDevice(pdo), STATUS_SUCCESS);
  ASSERT_EQ(host.Start(pdo), STATUS_SUCCESS);

  // Exactly one enabled capture interface is expected. Its link is built from the PDO's instance
  // path with backslashes turned into '#', followed by the category GUID and the reference string.
  const std::vector<std::u16string> links = nt::EnabledDeviceInterfaces(KSCATEGORY_CAPTURE);
  ASSERT_EQ(links.size(), 1u);
  const std::u16string& link = links[0];
  EXPECT_EQ(link, u"\\??\\USB#VID_1234&PID_0002&MI_01#8&2&0&0001#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\Capture_01");
  // The name the driver gave its interface, read as user mode reads it.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\"
                          u"##?#USB#VID_1234&PID_0002&MI_01#8&2&0&0001#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\"
                          u"#Capture_01\\Device Parameters",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR name[64] = {};
  DWORD size = sizeof name, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Test Capture");
  RegCloseKey(key);
  // The mark of the driver's start work item in the device's hardware key.
  ASSERT_TRUE(WaitUntil([] {
    DWORD started = 0, bytes = sizeof started;
    return RegGetValueDword(u"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_0002&MI_01\\8&2&0&0001\\"
                            u"Device Parameters",
                            u"Started", &started, &bytes) &&
           started == 1;
  }));

  ksclient::Object* filter = nullptr;
  ASSERT_EQ(ksclient::OpenFilter(link, &filter), STATUS_SUCCESS);

  // Ask for a format: first its size, then the format itself.
  KSDATARANGE_AUDIO any{};
  any.DataRange.FormatSize = sizeof any;
  any.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  any.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  any.DataRange.Specifier = KSDATAFORMAT_TYPE_WILDCARD;
  ULONG needed = 0;
  // A null buffer with zero length asks only for the size, and the size reported must be that of a
  // WAVEFORMATEXTENSIBLE format.
  ASSERT_EQ(ksclient::Intersect(filter, 0, {&any.DataRange}, nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(needed, sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
  std::vector<UCHAR> formatBuffer(needed);
  ULONG written = 0;
  ASSERT_EQ(ksclient::Intersect(filter, 0, {&any.DataRange}, formatBuffer.data(), needed, &written), STATUS_SUCCESS);
  auto* format = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(formatBuffer.data());
  EXPECT_EQ(format->WaveFormatExt.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(format->WaveFormatExt.Format.nChannels, 2);
  EXPECT_EQ(format->WaveFormatExt.dwChannelMask, 0x3u);

  ksclient::Object* pin = nullptr;
  // Pin 0 is created with exactly the format the intersection returned.
  ASSERT_EQ(ksclient::CreatePin(filter, 0, &format->DataFormat, &pin), STATUS_SUCCESS);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);

  // Four frames through the capture pin.
  constexpr size_t kFrames = 4;
  constexpr ULONG kExtent = 1920;
  std::vector<std::vector<UCHAR>> memory(kFrames, std::vector<UCHAR>(kExtent, 0));
  std::vector<ksclient::Frame> frames(kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    frames[i].Header = KSSTREAM_HEADER{};
    frames[i].Header.Size = sizeof(KSSTREAM_HEADER);
    frames[i].Header.Data = memory[i].data();
    frames[i].Header.FrameExtent = kExtent;
    // Every flag bit is set so the check below proves the driver writes OptionsFlags back to 0 on
    // each completed frame.
    frames[i].Header.OptionsFlags = 0xFFFF;
    // Each frame must pend; its completion signals frames[i].Done.
    ASSERT_EQ(ksclient::QueueFrame(pin, &frames[i]), STATUS_PENDING);
  }
  for (size_t i = 0; i < kFrames; ++i) {
    LARGE_INTEGER timeout = RelativeMs(10000);
    // Frames are waited on in queue order with a 10 s limit each, and the index is printed on
    // failure.
    ASSERT_EQ(KeWaitForSingleObject(&frames[i].Done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS) << i;
    EXPECT_EQ(frames[i].Status, STATUS_SUCCESS);
    EXPECT_EQ(frames[i].Header.DataUsed, kExtent);
    EXPECT_EQ(frames[i].Header.OptionsFlags, 0u);
    // A count equal to kExtent proves every byte of the frame was written with kFill and none was
    // left at the initial 0.
    EXPECT_EQ(std::count(memory[i].begin(), memory[i].end(), kFill), static_cast<long>(kExtent)) << i;
  }

  // The node's property, and its event when it changes.
  KEVENT changed;
  KeInitializeEvent(&changed, NotificationEvent, FALSE);
  KSEVENTDATA eventData{};
  eventData.NotificationType = KSEVENTF_EVENT_OBJECT;
  eventData.EventObject.Event = &changed;
  KSE_NODE enable{};
  enable.Event.Set = KSEVENTSETID_AudioControlChange;
  enable.Event.Id = KSEVENT_CONTROL_CHANGE;
  enable.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
  enable.NodeId = 0;
  // The event is enabled before the set, so the change the driver raises from its DPC is delivered
  // to changed.
  ASSERT_EQ(ksclient::EnableEvent(filter, &enable, sizeof enable, &eventData), STATUS_SUCCESS);
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property.Set = KSPROPSETID_Audio;
  request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
  request.NodeProperty.NodeId = 0;
  request.Channel = 1;
  // KS volume levels are in 1/65536 dB, so this sets -12 dB on channel 1.
  LONG level = -12 * 65536;
  ASSERT_EQ(ksclient::Property(filter, &request, sizeof request, &level, sizeof level, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER timeout = RelativeMs(10000);
  // The event is signalled from a DPC, so the wait must allow that DPC to run later.
  EXPECT_EQ(KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  LONG read = 0;
  ULONG returned = 0;
  ASSERT_EQ(ksclient::Property(filter, &request, sizeof request, &read, sizeof read, &returned), STATUS_SUCCESS);
  EXPECT_EQ(read, level);
  EXPECT_EQ(returned, sizeof(LONG));
  // The event is disabled before the pin and filter close, so no later notification can target the
  // KEVENT on this stack frame.
  ASSERT_EQ(ksclient::DisableEvent(filter, &eventData), STATUS_SUCCESS);

  // The pin is stopped before it is closed, so streaming ends before the pin object goes away.
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(ksclient::Close(pin), STATUS_SUCCESS);
  EXPECT_EQ(ksclient::Close(filter), STATUS_SUCCESS);
  ASSERT_EQ(host.Stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(host.Remove(pdo), STATUS_SUCCESS);
  // Remove must withdraw the interface that was registered during start.
  EXPECT_TRUE(nt::EnabledDeviceInterfaces(KSCATEGORY_CAPTURE).empty());
  IoDeleteDevice(pdo);
  nt::DeleteDriverObject(bus);
  // Unload returns the count of pool allocations still outstanding, so 0 means every allocation
  // made along the path was freed.
  EXPECT_EQ(host.Unload(), 0u);
}

}  // namespace
