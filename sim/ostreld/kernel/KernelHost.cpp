// The kernel host of the simulated USB driver: the bus of unit devices below tavornks.
#include "KernelHost.h"

#include <UsbDriverModel.h>
#include <kernel/standin.h>
#include <ksmedia.h>
#include <w32/utf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ostreld {
namespace {

// What the bus keeps in a unit device's extension.
struct PdoExtension {
  // Raw pointer to the stack's lower interface; the stack's shared_ptr owns it. StartStack sets it
  // and DispatchPnp reads it back from the device object.
  UnitLowerInterface* Lower;
};

// Builds the unit's device instance path. For example, vendor 0x1234, product 0x0005 and serial
// "A1" give "USB\VID_1234&PID_0005&MI_01\A1". snprintf cuts anything past 95 characters.
std::u16string InstanceOf(const Unit& unit) {
  char text[96];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&MI_01\\%s", unit.Desc().vendorId, unit.Desc().productId,
                unit.Serial().c_str());
  return w32::Utf8ToUtf16(text);
}

// Widens each byte to one WCHAR without decoding UTF-8. It copies at most N-1 characters and
// always ends with a terminator; for N = 4, "abcdef" becomes "abc".
template <size_t N>
void CopyText(WCHAR (&to)[N], const std::string& from) {
  size_t i = 0;
  for (; i + 1 < N && i < from.size(); ++i) to[i] = static_cast<WCHAR>(from[i]);
  to[i] = 0;
}

// Compares the two volume records byte by byte, padding included, so any difference at all counts
// as a change.
bool SameMirror(const OstrelWdmVolume& a, const OstrelWdmVolume& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The kernel thread starts at once. Everything done on the kernel side goes through Queue and runs
// on that one thread, in the order it was queued.
KernelHost::KernelHost(UsbDriverModel& model, PostToModel post) : model_(model), post_(std::move(post)) {
  kernelThread_ = std::thread([this] { RunKernelThread(); });
}

KernelHost::~KernelHost() {
  // Shutdown comes first, while the thread still runs, because it queues work of its own and waits
  // for it with Flush.
  Shutdown();
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    quit_ = true;
  }
  queueChanged_.notify_all();
  kernelThread_.join();
}

// The loop returns only once the queue is empty, so work queued before quit_ is still run. The
// lock is dropped around each item so the item can Queue more work, and notify_all after ++ran_
// wakes any Flush.
void KernelHost::RunKernelThread() {
  std::unique_lock<std::mutex> guard(queueLock_);
  for (;;) {
    queueChanged_.wait(guard, [this] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    work();
    guard.lock();
    ++ran_;
    queueChanged_.notify_all();
  }
}

void KernelHost::Queue(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    queue_.push_back(std::move(work));
    // queued_ counts every item ever queued; Flush compares it with ran_.
    ++queued_;
  }
  queueChanged_.notify_all();
}

// Waits only for the items queued before the call. If queued_ is 5 on entry, it returns once ran_
// reaches 5, even if more items arrive in the meantime. It also returns on quit. Called on the
// kernel thread itself, it would wait for its own item.
void KernelHost::Flush() {
  std::unique_lock<std::mutex> guard(queueLock_);
  const size_t target = queued_;
  queueChanged_.wait(guard, [&] { return ran_ >= target || quit_; });
}

NTSTATUS KernelHost::Load(const std::string& modulePath, std::chrono::milliseconds builderDelay) {
  // The kernel thread writes status through the lambda's reference, and it is read only after
  // Flush has returned.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Queue([&] {
    bus_ = nt::CreateDriverObject(u"ostrelusb");
    if (bus_ == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    bus_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    bus_->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    status = driverHost_.Load(modulePath, u"tavornks");
    if (!NT_SUCCESS(status)) {
      // A failed load of tavornks deletes the bus driver object again, so bus_ is non-null only
      // after a successful load.
      nt::DeleteDriverObject(bus_);
      bus_ = nullptr;
    }
  });
  Flush();
  loaded_ = NT_SUCCESS(status);
  // The endpoint builder exists only while loaded. It asks for rates through RateOfDevice on its
  // own thread.
  if (loaded_)
    builder_ = std::make_unique<EndpointBuilder>(builderDelay, [this](PDEVICE_OBJECT device) {
      return RateOfDevice(device);
    });
  return status;
}

// Every field comes from the model's current state, which is why Sync can skip its pass while the
// model's generation is unchanged.
UnitMirror KernelHost::MirrorOf(const Unit& unit) const {
  UnitMirror mirror;
  mirror.Serial = unit.Serial();
  if (const OstrelSoundDeviceNameTable* table = unit.SoundDevices())
    BuildEndpoints(*table, mirror.Endpoints, mirror.Routes);
  const StreamingSettings& streaming = model_.Streaming();
  const std::span<const DWORD> rates = UsbDriverModel::SampleRates();
  mirror.Rates.assign(rates.begin(), rates.end());
  DeviceSettings& settings = mirror.Settings;
  settings.RateBoundLow = *std::min_element(rates.begin(), rates.end());
  settings.RateBoundHigh = *std::max_element(rates.begin(), rates.end());
  settings.SampleRate = streaming.sampleRate;
  const OstrelBufferSizeInfo sizes = model_.BufferSizes();
  // Turns the first latency into frames at the current rate; for example, 2000 us at 48000 Hz
  // gives 96 frames. The 64-bit product keeps large values from overflowing.
  settings.BufferFrames = static_cast<ULONG>(static_cast<ULONGLONG>(sizes.LatencyFirstUs) * streaming.sampleRate / 1000000);
  settings.RateChangeAllowed = (streaming.policy & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) == 0 ? 1 : 0;
  // Both strings are parts of the unit's interface paths: "USB#VID_xxxx&PID_yyyy&MI_01#<serial>#...".
  char first[40];
  std::snprintf(first, sizeof first, "VID_%04X&PID_%04X&MI_01", unit.Desc().vendorId, unit.Desc().productId);
  CopyText(settings.Identification1, first);
  CopyText(settings.Identification2, "#" + unit.Serial() + "#");
  mirror.RenderVolumes = unit.WdmVolumes(OSTREL_WDM_NODE_RENDER);
  mirror.CaptureVolumes = unit.WdmVolumes(OSTREL_WDM_NODE_CAPTURE);
  // The kernel side sees the unit as streaming only when the unit takes part and the driver-wide
  // state is running.
  mirror.Streaming = unit.Streaming() && streaming.state == OSTREL_STREAMING_STATE_RUNNING;
  mirror.RateChangeLocked = streaming.state == OSTREL_STREAMING_STATE_READY ||
                            streaming.state == OSTREL_STREAMING_STATE_PREPARED ||
                            streaming.state == OSTREL_STREAMING_STATE_RUNNING;
  return mirror;
}

void KernelHost::Sync() {
  if (!loaded_) return;
  // Everything the stacks and mirrors are made of comes from the model: while it has not changed
  // since the last pass, neither has anything this pass would hand over.
  const ULONGLONG generation = model_.Generation();
  // If nothing in the model has changed since the last pass, nothing this pass hands over can have
  // changed either.
  if (synced_ && generation == syncedGeneration_) return;
  synced_ = true;
  syncedGeneration_ = generation;
  std::vector<std::string> present;
  for (const auto& unit : model_.Units()) {
    const OstrelSoundDeviceNameTable* table = unit->SoundDevices();
    // A unit without a sound device table gets no stack. Because it stays out of `present`, a
    // stack it already had is removed below.
    if (table == nullptr) continue;
    present.push_back(unit->Serial());
    const auto* bytes = reinterpret_cast<const BYTE*>(table);
    // The raw bytes of the table are kept; a later difference in them restarts the stack.
    std::vector<BYTE> tableBytes(bytes, bytes + sizeof *table);
    UnitMirror mirror = MirrorOf(*unit);

    std::shared_ptr<UnitStack> stack;
    {
      std::lock_guard<std::mutex> guard(stacksLock_);
      auto found = stacks_.find(unit->Serial());
      if (found != stacks_.end()) stack = found->second;
    }
    if (stack == nullptr) {
      stack = std::make_shared<UnitStack>();
      // A rate a pin asks for: the model decides, then the kernel side learns what it decided.
      std::weak_ptr<UnitStack> weak = stack;
      stack->Lower = std::make_shared<UnitLowerInterface>(mirror, post_, [this, weak](ULONG rate) {
        // The model decides the requested rate. Then the requester learns that its request is
        // done, and Sync hands the decided settings over.
        post_([this, weak, rate](UsbDriverModel& model) {
          model.SetSampleRateFromStream(rate);
          if (std::shared_ptr<UnitStack> requester = weak.lock()) requester->Lower->RateRequestDone();
          Sync();
        });
      });
      // A tap set before the unit had a stack is attached now.
      if (auto tap = taps_.find(unit->Serial()); tap != taps_.end()) AttachTap(*stack->Lower, tap->second);
      stack->Table = std::move(tableBytes);
      stack->Mirror = mirror;
      {
        std::lock_guard<std::mutex> guard(stacksLock_);
        stacks_[unit->Serial()] = stack;
      }
      // A new stack starts with the current mirror, so this pass sends it no settings or volume
      // notices.
      StartStack(stack, InstanceOf(*unit));
      continue;
    }

    // A copy of the previous mirror, kept for the comparisons below because the mirror is replaced
    // next.
    const UnitMirror old = stack->Mirror;
    // The settings the kernel side holds now: a rate it was granted may differ from both.
    DeviceSettings seen{};
    stack->Lower->GetSettings(&seen);
    // While a rate request is pending, SettingsChanged is held back; the Sync that follows
    // RateRequestDone sends it.
    const bool ratePending = stack->Lower->RateRequestPending();
    {
      // The endpoint builder's thread reads the mirror's rate (RateOfDevice) under this lock.
      std::lock_guard<std::mutex> guard(stacksLock_);
      stack->Mirror = mirror;
    }
    stack->Lower->Mirror(mirror);
    // A changed table restarts the whole stack instead of sending settings or volume notices.
    if (tableBytes != stack->Table) {
      stack->Table = std::move(tableBytes);
      RestartStack(stack);
      continue;
    }
    const DeviceSettings& b = mirror.Settings;
    auto differ = [&b](const DeviceSettings& a) {
      return a.SampleRate != b.SampleRate || a.BufferFrames != b.BufferFrames || a.RateChangeAllowed != b.RateChangeAllowed;
    };
    // Checks against both the old mirror and what the kernel side holds. A rate granted there, say
    // 44100 Hz while the model keeps 48000 Hz, is corrected even when the mirror itself did not
    // change.
    if (!ratePending && (differ(old.Settings) || differ(seen))) {
      // The settings are captured by value because the mirror may change again before the kernel
      // thread runs this item.
      Queue([stack, settings = b] {
        if (DeviceCallbackInterface* callback = stack->Lower->Callback()) callback->SettingsChanged(&settings);
      });
    }
    // A volume node that changed outside the kernel side: its filters' clients re-read it.
    auto changed = [&](const std::vector<OstrelWdmVolume>& before, const std::vector<OstrelWdmVolume>& now,
                       ULONG kind) {
      // Each index that is new or differs by any byte queues one ControlChanged. Nodes that
      // disappeared from the end get nothing.
      for (size_t i = 0; i < now.size(); ++i)
        if (i >= before.size() || !SameMirror(before[i], now[i]))
          Queue([stack, kind, index = static_cast<ULONG>(i)] {
            if (DeviceCallbackInterface* callback = stack->Lower->Callback()) callback->ControlChanged(kind, index);
          });
    };
    changed(old.RenderVolumes, mirror.RenderVolumes, OSTREL_WDM_NODE_RENDER);
    changed(old.CaptureVolumes, mirror.CaptureVolumes, OSTREL_WDM_NODE_CAPTURE);
  }

  // Stacks are collected under the lock and removed outside it, because RemoveStack takes no lock
  // itself but queues work.
  std::vector<std::shared_ptr<UnitStack>> gone;
  {
    std::lock_guard<std::mutex> guard(stacksLock_);
    for (auto it = stacks_.begin(); it != stacks_.end();) {
      if (std::find(present.begin(), present.end(), it->first) == present.end()) {
        gone.push_back(it->second);
        it = stacks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& stack : gone) RemoveStack(stack);
}

void KernelHost::StartStack(const std::shared_ptr<UnitStack>& stack, const std::u16string& instance) {
  Queue([this, stack, instance] {
    PDEVICE_OBJECT pdo = nullptr;
    // If no device object can be made, Pdo stays null, and RestartStack and RemoveStack then do
    // nothing for this stack.
    if (!NT_SUCCESS(IoCreateDevice(bus_, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo))) {
      std::fprintf(stderr, "ostreld: no device object for unit %s\n", stack->Lower->CurrentMirror().Serial.c_str());
      return;
    }
    static_cast<PdoExtension*>(pdo->DeviceExtension)->Lower = stack->Lower.get();
    nt::SetDeviceInstancePath(pdo, instance.c_str());
    {
      // The endpoint builder's thread looks the device up among the stacks (RateOfDevice).
      std::lock_guard<std::mutex> guard(stacksLock_);
      stack->Pdo = pdo;
    }
    NTSTATUS status = driverHost_.AddDevice(pdo);
    // Added records whether AddDevice succeeded, so Remove is sent only to a device tavornks took.
    // A failed Start still leaves Added true.
    stack->Added = NT_SUCCESS(status);
    if (NT_SUCCESS(status)) status = driverHost_.Start(pdo);
    if (!NT_SUCCESS(status))
      std::fprintf(stderr, "ostreld: tavornks did not start on unit %s (0x%08X)\n",
                   stack->Lower->CurrentMirror().Serial.c_str(), static_cast<unsigned>(status));
  });
}

void KernelHost::RestartStack(const std::shared_ptr<UnitStack>& stack) {
  Queue([this, stack] {
    // A stack whose device never came up is not restarted.
    if (stack->Pdo == nullptr || !stack->Added) return;
    driverHost_.Stop(stack->Pdo);
    const NTSTATUS status = driverHost_.Start(stack->Pdo);
    if (!NT_SUCCESS(status))
      std::fprintf(stderr, "ostreld: tavornks did not start again on unit %s (0x%08X)\n",
                   stack->Lower->CurrentMirror().Serial.c_str(), static_cast<unsigned>(status));
  });
}

void KernelHost::RemoveStack(const std::shared_ptr<UnitStack>& stack) {
  Queue([this, stack] {
    if (stack->Pdo == nullptr) return;
    if (stack->Added) driverHost_.Remove(stack->Pdo);
    IoDeleteDevice(stack->Pdo);
    stack->Pdo = nullptr;
    // The binding is cleared after the device is deleted, so the lower interface no longer holds
    // tavornks's callback.
    stack->Lower->Bind(nullptr);
  });
}

// Returns what driverHost_.Unload returns, or 0 when nothing is loaded.
size_t KernelHost::Shutdown() {
  if (!loaded_) return 0;
  std::map<std::string, std::shared_ptr<UnitStack>> stacks;
  {
    std::lock_guard<std::mutex> guard(stacksLock_);
    // The stacks are swapped out under the lock, so Sync and the other lookups find none while
    // they are being removed.
    stacks.swap(stacks_);
  }
  for (const auto& [serial, stack] : stacks) RemoveStack(stack);
  Flush();
  // The builder is destroyed after the stacks are removed. Its destructor's last scan marks the
  // endpoints of the gone interfaces as not present.
  builder_.reset();
  size_t left = 0;
  Queue([&] {
    if (bus_ != nullptr) nt::DeleteDriverObject(bus_);
    bus_ = nullptr;
    // Unloading runs on the kernel thread, like every other call into tavornks.
    left = driverHost_.Unload();
  });
  Flush();
  loaded_ = false;
  return left;
}

// Returns a shared_ptr, so the caller keeps the interface alive after the lock is released.
std::shared_ptr<UnitLowerInterface> KernelHost::LowerOf(const std::string& serial) const {
  std::lock_guard<std::mutex> guard(stacksLock_);
  auto found = stacks_.find(serial);
  return found != stacks_.end() ? found->second->Lower : nullptr;
}

std::vector<KernelUnitReport> KernelHost::Report() const {
  std::vector<KernelUnitReport> reports;
  std::lock_guard<std::mutex> guard(stacksLock_);
  for (const auto& [serial, stack] : stacks_) {
    KernelUnitReport report;
    report.Serial = serial;
    report.Bound = stack->Lower->Bound();
    report.Endpoints = stack->Mirror.Endpoints;
    report.Engine = stack->Lower->Report();
    reports.push_back(std::move(report));
  }
  return reports;
}

std::u16string KernelHost::EndpointKeyOf(const std::u16string& link) const {
  return builder_ != nullptr ? builder_->KeyOf(link) : std::u16string();
}

nlohmann::json KernelHost::UnitStatus(const std::string& serial) const {
  using json = nlohmann::json;
  std::shared_ptr<UnitStack> stack;
  {
    std::lock_guard<std::mutex> guard(stacksLock_);
    auto found = stacks_.find(serial);
    // A unit without a stack reports JSON null.
    if (found == stacks_.end()) return nullptr;
    stack = found->second;
  }
  static const char* const kTypeNames[] = {"", "PcmSource", "PcmRenderer", "SPDIFRenderer", "MidiSource",
                                           "MidiRenderer"};
  const EngineReport engine = stack->Lower->Report();
  const std::u16string unit = u"#" + w32::Utf8ToUtf16(serial) + u"#";
  std::vector<std::u16string> links;
  for (const std::u16string& link : nt::EnabledDeviceInterfaces(KSCATEGORY_AUDIO))
    if (link.find(unit) != std::u16string::npos) links.push_back(link);
  json endpoints = json::array();
  ULONG perType[std::size(kTypeNames)] = {};
  const EndpointTable& table = stack->Mirror.Endpoints;
  // The loop is capped at kMaxEndpoints even if Count claims more entries.
  for (ULONG i = 0; i < table.Count && i < kMaxEndpoints; ++i) {
    const EndpointDescriptor& e = table.Entries[i];
    const char* type = e.Type < std::size(kTypeNames) ? kTypeNames[e.Type] : "";
    // The filter's reference string: its type, its number among the endpoints of that type, its channels.
    char reference[48];
    // For example, the second PcmRenderer endpoint with 2 channels gives "PcmRenderer_02_02". An
    // unknown type gives an empty name and number 00.
    std::snprintf(reference, sizeof reference, "%s_%02u_%02u", type,
                  e.Type < std::size(kTypeNames) ? static_cast<unsigned>(++perType[e.Type]) : 0u,
                  static_cast<unsigned>(e.ChannelCount));
    const std::u16string tail = u"\\" + w32::Utf8ToUtf16(reference);
    json link = nullptr;
    for (const std::u16string& candidate : links)
      if (candidate.size() > tail.size() && candidate.compare(candidate.size() - tail.size(), tail.size(), tail) == 0)
        link = w32::Utf16ToUtf8(candidate);
    json streams = json::array();
    for (const StreamReport& stream : engine.Streams)
      if (stream.Endpoint == i)
        streams.push_back({{"running", stream.Running}, {"format", stream.SampleFormat}, {"moved", stream.Frames}});
    // The name runs up to its first NUL, or over all kEndpointNameChars characters when there is
    // none.
    std::u16string name(e.Name, std::find(e.Name, e.Name + kEndpointNameChars, u'\0'));
    endpoints.push_back({{"name", w32::Utf16ToUtf8(name)},
                         {"type", type},
                         {"keyA", e.KeyA},
                         {"keyB", e.KeyB},
                         {"link", link},
                         {"streams", streams}});
  }
  return {{"bound", stack->Lower->Bound()},
          {"endpoints", endpoints},
          {"framesMoved", engine.FramesMoved},
          {"underruns", engine.Underruns}};
}

void KernelHost::AttachTap(UnitLowerInterface& lower, const std::shared_ptr<WavTap>& tap) {
  // The lambda captures the lower interface by reference and writes each block at the rate current
  // when it arrives.
  lower.SetTap([tap, &lower](const int32_t* frames, size_t count) {
    tap->Write(frames, count, lower.Rate());
  });
}

void KernelHost::SetTap(const std::string& serial, std::shared_ptr<WavTap> tap) {
  if (tap == nullptr) {
    // taps_ keeps taps for units that get a stack later. A null tap removes the unit's entry and
    // detaches it from a live stack.
    taps_.erase(serial);
    if (std::shared_ptr<UnitLowerInterface> lower = LowerOf(serial)) lower->SetTap(nullptr);
    return;
  }
  taps_[serial] = tap;
  if (std::shared_ptr<UnitLowerInterface> lower = LowerOf(serial)) AttachTap(*lower, tap);
}

std::string KernelHost::InjectMidiIn(const std::string& serial, const std::vector<BYTE>& bytes) {
  std::shared_ptr<UnitLowerInterface> lower = LowerOf(serial);
  if (lower == nullptr) return "unit " + serial + " has no kernel streaming device";
  lower->InjectMidiIn(std::vector<UCHAR>(bytes.begin(), bytes.end()));
  return "";
}

ULONG KernelHost::RateOfDevice(PDEVICE_OBJECT device) const {
  if (device == nullptr) return 0;
  std::lock_guard<std::mutex> guard(stacksLock_);
  // Linear search by device object. The lock is needed because the endpoint builder's thread calls
  // this.
  for (const auto& [serial, stack] : stacks_)
    if (stack->Pdo == device) return stack->Mirror.Settings.SampleRate;
  return 0;
}

NTSTATUS NTAPI KernelHost::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  UnitLowerInterface* lower = static_cast<PdoExtension*>(device->DeviceExtension)->Lower;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Minor functions that are not handled here complete with the status already in the IRP.
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE: {
      const auto& query = stack->Parameters.QueryInterface;
      // Only a query for the lower device interface with a large enough record is answered. It
      // binds tavornks's callback and hands back the unit's lower interface.
      if (query.InterfaceType != nullptr && *query.InterfaceType == kLowerDeviceInterfaceGuid &&
          query.Size >= sizeof(QueryInterfaceRecord) && query.Interface != nullptr) {
        auto* record = reinterpret_cast<QueryInterfaceRecord*>(query.Interface);
        lower->Bind(record->Callback);
        record->Lower = lower;
        status = STATUS_SUCCESS;
      }
      break;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Every power IRP is completed as successful, with no other effect.
NTSTATUS NTAPI KernelHost::DispatchPower(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

}  // namespace ostreld
