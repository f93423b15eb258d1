// The kernel side of ks_ioctl_bench, apart from the user-mode side because the two sides'
// headers are those of two different worlds: a small AVStream minidriver linked into the program
// (one filter with one capture pin factory, its interface of KSCATEGORY_AUDIO) above a bus of its
// own, served to other processes through the kernel device server of a device host; and the
// property request a client sends it, built with the kernel's own definitions.
#include "KsIoctlBench.h"

#include <devhost/DeviceHost.h>
#include <ks/deviceserver.h>
#include <ks.h>
#include <ksmedia.h>
#include <kernel/host.h>
#include <kernel/standin.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The bus below the driver: every PnP and power request succeeds.
NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

KSDATARANGE MakeRange() {
  KSDATARANGE range{};
  range.FormatSize = sizeof range;
  range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  return range;
}
KSDATARANGE captureRange = MakeRange();
const PKSDATARANGE captureRanges[] = {&captureRange};

KSPIN_DESCRIPTOR_EX MakeCapturePin() {
  KSPIN_DESCRIPTOR_EX pin{};
  pin.PinDescriptor.DataRangesCount = 1;
  pin.PinDescriptor.DataRanges = captureRanges;
  pin.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  pin.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  pin.InstancesPossible = 1;
  return pin;
}
const KSPIN_DESCRIPTOR_EX pins[] = {MakeCapturePin()};
const GUID categories[] = {KSCATEGORY_AUDIO};
const KSFILTER_DESCRIPTOR filterDescriptor = {.Dispatch = nullptr,
                                              .AutomationTable = nullptr,
                                              .Version = KSFILTER_DESCRIPTOR_VERSION,
                                              .Flags = 0,
                                              .ReferenceGuid = &KSNAME_Filter,
                                              .PinDescriptorsCount = std::size(pins),
                                              .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                              .PinDescriptors = pins,
                                              .CategoriesCount = std::size(categories),
                                              .Categories = categories,
                                              .NodeDescriptorsCount = 0,
                                              .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
                                              .NodeDescriptors = nullptr,
                                              .ConnectionsCount = 0,
                                              .Connections = nullptr,
                                              .ComponentId = nullptr};

WCHAR reference[] = u"Bench";

NTSTATUS NTAPI DeviceStart(PKSDEVICE device, PIRP, PVOID, PVOID) {
  KsAcquireDevice(device);
  const NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &filterDescriptor, reference, nullptr,
                                                0, nullptr, nullptr, nullptr);
  KsReleaseDevice(device);
  return status;
}

KSDEVICE_DISPATCH MakeDeviceDispatch() {
  KSDEVICE_DISPATCH dispatch{};
  dispatch.Start = DeviceStart;
  return dispatch;
}
const KSDEVICE_DISPATCH deviceDispatch = MakeDeviceDispatch();
const KSDEVICE_DESCRIPTOR deviceDescriptor = {.Dispatch = &deviceDispatch,
                                              .FilterDescriptorsCount = 0,
                                              .FilterDescriptors = nullptr,
                                              .Version = KSDEVICE_DESCRIPTOR_VERSION,
                                              .Flags = 0,
                                              .Alignment = nullptr};

NTSTATUS NTAPI BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return KsInitializeDriver(driver, registryPath, &deviceDescriptor);
}

}  // namespace

int RunBenchKernelHost(int readyFd) {
  PDRIVER_OBJECT bus = nt::CreateDriverObject(u"benchbus");
  bus->MajorFunction[IRP_MJ_PNP] = BusDispatch;
  bus->MajorFunction[IRP_MJ_POWER] = BusDispatch;
  PDEVICE_OBJECT pdo = nullptr;
  if (IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo) != STATUS_SUCCESS) return 3;
  nt::SetDeviceInstancePath(pdo, kBenchInstance);
  int exitCode = 0;
  {
    nt::DriverHost driver;
    devhost::DeviceHost host;
    ks::KernelDeviceServer server(host);
    server.Start();
    host.StopOnSignals();
    if (driver.Load(BenchDriverEntry, u"ksbench") != STATUS_SUCCESS || driver.AddDevice(pdo) != STATUS_SUCCESS ||
        driver.Start(pdo) != STATUS_SUCCESS) {
      std::fprintf(stderr, "kernel host: the driver did not start\n");
      return 4;
    }
    (void)!write(readyFd, "k", 1);
    host.Run();
    if (driver.Remove(pdo) != STATUS_SUCCESS) exitCode = 5;
    IoDeleteDevice(pdo);
    nt::DeleteDriverObject(bus);
    if (driver.Unload() != 0) exitCode = 6;
  }
  return exitCode;
}

std::vector<uint8_t> PinCountRequest() {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Pin;
  request.Id = KSPROPERTY_PIN_CTYPES;
  request.Flags = KSPROPERTY_TYPE_GET;
  static_assert(sizeof request == 24);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
  return std::vector<uint8_t>(bytes, bytes + sizeof request);
}

uint32_t IoctlKsProperty() { return IOCTL_KS_PROPERTY; }
