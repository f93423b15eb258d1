// The kernel side of the device server's tests, apart from the user-mode side because the two
// sides' headers are those of two different worlds: a host that loads the test minidriver above
// a bus of its own and serves its interfaces to other processes, and the KS records a client
// sends, built with the kernel's own definitions.
#include "KernelSide.h"

#include <devhost/DeviceHost.h>
#include <ks/deviceserver.h>
#include <ks.h>
#include <ksmedia.h>
#include <kernel/host.h>
#include <kernel/standin.h>

#include "../minidriver/TestLowerInterface.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(sizeof(KSPROPERTY) == 24);

// The bus below the driver: PnP and power requests succeed, the query for the lower interface
// is answered with a fill byte.
NTSTATUS NTAPI BusPnp(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE && stack->MajorFunction == IRP_MJ_PNP) {
    if (!(*stack->Parameters.QueryInterface.InterfaceType == kLowerInterface) ||
        stack->Parameters.QueryInterface.Size < sizeof(LowerInterface)) {
      const NTSTATUS status = irp->IoStatus.Status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    auto* lower = reinterpret_cast<LowerInterface*>(stack->Parameters.QueryInterface.Interface);
    lower->Header.Size = sizeof(LowerInterface);
    lower->Header.Version = kLowerVersion;
    lower->Fill = 0x3C;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Answers an I/O control with the number of files open on the served interfaces, or removes or
// restarts the device.
class Probe final : public devhost::Device {
 public:
  Probe(devhost::DeviceHost& host, const ks::KernelDeviceServer& server, nt::DriverHost& driver, PDEVICE_OBJECT pdo)
      : host_(host), server_(server), driver_(driver), pdo_(pdo) {}
  ~Probe() override { Join(); }

  void OnIoControl(std::unique_ptr<devhost::Request> request) override {
    const uint32_t code = request->Code();
    if (code != kProbeRemove && code != kProbeRestart) {
      const uint32_t open = static_cast<uint32_t>(server_.OpenFiles());
      request->Complete(ERROR_SUCCESS, &open, sizeof open);
      return;
    }
    Join();
    std::shared_ptr<devhost::Request> pending(std::move(request));
    worker_ = std::thread([this, pending, code] {
      const NTSTATUS status = code == kProbeRemove ? Remove() : Restart();
      host_.Post([pending, status] { pending->Complete(ERROR_SUCCESS, &status, sizeof status); });
    });
  }

  // Waits for a removal or restart in progress.
  void Join() {
    if (worker_.joinable()) worker_.join();
  }
  // The device is added (the host removes it at the end).
  bool Present() const { return present_; }

 private:
  NTSTATUS Remove() {
    if (!present_) return STATUS_INVALID_DEVICE_STATE;
    present_ = false;
    return driver_.Remove(pdo_);
  }
  NTSTATUS Restart() {
    if (present_) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = driver_.AddDevice(pdo_);
    if (!NT_SUCCESS(status)) return status;
    present_ = true;
    return driver_.Start(pdo_);
  }

  devhost::DeviceHost& host_;
  const ks::KernelDeviceServer& server_;
  nt::DriverHost& driver_;
  PDEVICE_OBJECT pdo_;
  bool present_ = true;  // used by the worker while it runs, by the loop between runs
  std::thread worker_;
};

std::vector<uint8_t> Bytes(const void* record, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

int RunKernelHost(const char* minidriver) {
  PDRIVER_OBJECT bus = nt::CreateDriverObject(u"testbus");
  bus->MajorFunction[IRP_MJ_PNP] = BusPnp;
  bus->MajorFunction[IRP_MJ_POWER] = BusPnp;
  PDEVICE_OBJECT pdo = nullptr;
  if (IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo) != STATUS_SUCCESS) return 3;
  nt::SetDeviceInstancePath(pdo, u"USB\\VID_1234&PID_0003&MI_01\\9&1&0&0001");
  int exitCode = 0;
  {
    nt::DriverHost driver;
    devhost::DeviceHost host;
    ks::KernelDeviceServer server(host);
    server.Start();
    Probe probe(host, server, driver, pdo);
    if (host.Serve(kProbeDevice, &probe) != ERROR_SUCCESS) return 3;
    host.StopOnSignals();
    if (driver.Load(minidriver, u"kstestmini") != STATUS_SUCCESS || driver.AddDevice(pdo) != STATUS_SUCCESS ||
        driver.Start(pdo) != STATUS_SUCCESS) {
      std::fprintf(stderr, "host: the driver did not start\n");
      return 4;
    }
    std::printf("started\n");
    std::fflush(stdout);
    host.Run();
    probe.Join();
    if (server.OpenFiles() != 0) {
      std::fprintf(stderr, "host: %zu files still open\n", server.OpenFiles());
      exitCode = 8;
    }
    if (probe.Present() && driver.Remove(pdo) != STATUS_SUCCESS) exitCode = 5;
    IoDeleteDevice(pdo);
    nt::DeleteDriverObject(bus);
    if (driver.Unload() != 0) exitCode = 6;
  }
  for (const std::string& violation : nt::TakeViolations()) {
    std::fprintf(stderr, "host: violation: %s\n", violation.c_str());
    exitCode = 7;
  }
  return exitCode;
}

std::vector<uint8_t> PinCreateParameters(uint32_t pinId, uint32_t rate) {
  struct {
    KSPIN_CONNECT connect;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
  } request{};
  request.connect.Interface.Set = KSINTERFACESETID_Standard;
  request.connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  request.connect.Medium.Set = KSMEDIUMSETID_Standard;
  request.connect.PinId = pinId;
  request.connect.Priority.PriorityClass = 0x00000002;  // KSPRIORITY_NORMAL
  request.connect.Priority.PrioritySubClass = 1;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format = request.format;
  format.DataFormat.FormatSize = sizeof format;
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.WaveFormatExt.Format.nChannels = 2;
  format.WaveFormatExt.Format.nSamplesPerSec = rate;
  format.WaveFormatExt.Format.wBitsPerSample = 32;
  format.WaveFormatExt.Format.nBlockAlign = 8;
  format.WaveFormatExt.Format.nAvgBytesPerSec = rate * 8;
  format.WaveFormatExt.Format.cbSize = 22;
  format.WaveFormatExt.Samples.wValidBitsPerSample = 24;
  format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  static_assert(sizeof request == sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
  return Bytes(&request, sizeof request);
}

std::vector<uint8_t> StateProperty(bool set) {
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
  return Bytes(&request, sizeof request);
}

std::vector<uint8_t> IntersectionProperty(uint32_t pinId) {
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM items;
    KSDATARANGE range;
  } request{};
  request.pin.Property.Set = KSPROPSETID_Pin;
  request.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  request.pin.Property.Flags = KSPROPERTY_TYPE_GET;
  request.pin.PinId = pinId;
  request.items.Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE);
  request.items.Count = 1;
  request.range.FormatSize = sizeof(KSDATARANGE);
  request.range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  request.range.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  request.range.Specifier = KSDATAFORMAT_TYPE_WILDCARD;
  return Bytes(&request, sizeof request);
}

std::vector<uint8_t> VolumeProperty(bool set, int32_t channel) {
  KSNODEPROPERTY_AUDIO_CHANNEL request{};
  request.NodeProperty.Property.Set = KSPROPSETID_Audio;
  request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  request.NodeProperty.Property.Flags = (set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET) | KSPROPERTY_TYPE_TOPOLOGY;
  request.NodeProperty.NodeId = 0;
  request.Channel = channel;
  return Bytes(&request, sizeof request);
}

std::vector<uint8_t> ControlChangeEvent() {
  KSE_NODE request{};
  request.Event.Set = KSEVENTSETID_AudioControlChange;
  request.Event.Id = KSEVENT_CONTROL_CHANGE;
  request.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
  request.NodeId = 0;
  return Bytes(&request, sizeof request);
}

std::vector<uint8_t> EventDataWithHandle(void* event) {
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_HANDLE;
  data.EventHandle.Event = event;
  return Bytes(&data, sizeof data);
}

std::vector<uint8_t> StreamHeader(void* data, uint32_t extent, uint32_t used) {
  KSSTREAM_HEADER header{};
  header.Size = sizeof header;
  header.FrameExtent = extent;
  header.DataUsed = used;
  header.Data = data;
  return Bytes(&header, sizeof header);
}

StreamHeaderView ReadStreamHeader(const std::vector<uint8_t>& bytes) {
  KSSTREAM_HEADER header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return {header.Data, header.FrameExtent, header.DataUsed};
}

uint32_t KsIoctl(KsRequest request) {
  switch (request) {
    case KsRequest::Property: return IOCTL_KS_PROPERTY;
    case KsRequest::EnableEvent: return IOCTL_KS_ENABLE_EVENT;
    case KsRequest::DisableEvent: return IOCTL_KS_DISABLE_EVENT;
    case KsRequest::WriteStream: return IOCTL_KS_WRITE_STREAM;
    case KsRequest::ReadStream: return IOCTL_KS_READ_STREAM;
  }
  return 0;
}

uint32_t IntersectionSize() { return sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE); }
