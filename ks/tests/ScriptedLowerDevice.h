// The bus below tavornks in its tests: a bus driver with one physical device object that
// completes the PnP requests of a device's life and answers the query for the lower interface,
// and a scripted LowerDeviceInterface that answers from a script and records every call.
//
// A test scripts the lower driver (version, endpoint table, settings, rates, stream results,
// volume and mute), loads tavornks above the bus's device, and reads back what the driver did:
// the calls down in order, with their arguments, and the callback interface it handed down.
#pragma once

#include <LowerDeviceInterface.h>
#include <kernel/host.h>
#include <kernel/io.h>
#include <ks.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace kstest {

// One call of tavornks into the lower driver: the method's name and its arguments, each widened
// to 64 bits (pointers as their addresses).
struct RecordedCall {
  std::string Method;
  std::vector<uint64_t> Arguments;
};

// A LowerDeviceInterface answering from a script. Every method records its call first; the
// script and the record are guarded by one lock, so the driver may call from any thread while
// the test changes the script. A test may derive from it to answer some methods otherwise
// (recording them with Record).
class ScriptedLower : public LowerDeviceInterface {
 public:
  ScriptedLower();
  virtual ~ScriptedLower();
  ScriptedLower(const ScriptedLower&) = delete;
  ScriptedLower& operator=(const ScriptedLower&) = delete;

  // The script. Defaults: version 0x125, the default endpoint table of a unit, the default
  // settings, the default rates with GetSampleRates succeeding, SetSampleRate and the stream
  // starts succeeding, stream opens handing out handles 1, 2, 3..., volume 0 and no mute.
  void SetVersion(ULONG version);
  void SetEndpoints(const EndpointTable& table);
  void SetEndpoints(const std::vector<EndpointDescriptor>& endpoints);
  void SetSettings(const DeviceSettings& settings);
  DeviceSettings Settings() const;
  // The rates GetSampleRates writes (at most kMaxSampleRates of them) and its result. The count
  // it reports is the number of rates given unless reportedCount is given (to report more rates
  // than the record holds).
  void SetSampleRates(const std::vector<ULONG>& rates, BOOLEAN result = TRUE,
                      std::optional<ULONG> reportedCount = std::nullopt);
  void SetSetSampleRateResult(BOOLEAN result);
  // Whether OpenAudioStream and OpenMidiStream hand out a handle (else 0), and StartAudioStream's
  // result.
  void SetOpenAudioSucceeds(bool succeeds);
  void SetOpenMidiSucceeds(bool succeeds);
  void SetStartAudioResult(BOOLEAN result);
  // Volume and mute of an endpoint channel; SetVolume and SetMute change them too.
  void SetVolumeLevel(ULONG keyA, ULONG keyB, ULONG channel, LONG level);
  LONG VolumeLevel(ULONG keyA, ULONG keyB, ULONG channel) const;
  void SetMuteState(ULONG keyA, ULONG keyB, ULONG channel, BOOLEAN mute);
  BOOLEAN MuteState(ULONG keyA, ULONG keyB, ULONG channel) const;

  // The record.
  std::vector<RecordedCall> Calls() const;
  size_t CountCalls(std::string_view method) const;
  // The calls of one method, in order.
  std::vector<RecordedCall> CallsOf(std::string_view method) const;
  void ClearCalls();
  // Waits (with a generous limit) until `method` has been called at least `count` times.
  bool WaitForCalls(std::string_view method, size_t count) const;
  void Record(std::string method, std::vector<uint64_t> arguments);

  // LowerDeviceInterface
  ULONG GetVersion() override;
  VOID Release() override;
  VOID GetSettings(DeviceSettings* settings) override;
  VOID GetEndpoints(EndpointTable* table) override;
  ULONG_PTR OpenAudioStream(ULONG keyA, ULONG keyB, PVOID streamContext, ULONG sampleRate,
                            ULONG sampleFormat) override;
  VOID CloseAudioStream(ULONG_PTR stream) override;
  BOOLEAN StartAudioStream(ULONG_PTR stream, ULONG sampleFormat, const ChannelLayout* layout) override;
  VOID StopAudioStream(ULONG_PTR stream) override;
  ULONG_PTR OpenMidiStream(ULONG keyA, ULONG keyB, PVOID streamContext) override;
  VOID CloseMidiStream(ULONG_PTR stream) override;
  VOID StartMidiStream(ULONG_PTR stream) override;
  VOID StopMidiStream(ULONG_PTR stream) override;
  VOID MidiOutDataReady(ULONG_PTR stream) override;
  VOID MidiInBufferReady(ULONG_PTR stream) override;
  VOID Reserved14() override;
  VOID GetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG* level) override;
  VOID SetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG level) override;
  VOID GetMute(ULONG keyA, ULONG keyB, ULONG channel, BOOLEAN* mute) override;
  VOID SetMute(ULONG keyA, ULONG keyB, ULONG channel, ULONG mute) override;
  BOOLEAN SetSampleRate(ULONG rate) override;
  VOID Reserved20() override;
  BOOLEAN GetSampleRates(SampleRateList* rates) override;

 protected:
  using ControlKey = std::tuple<ULONG, ULONG, ULONG>;  // key A, key B, channel

  mutable std::mutex m_lock;
  mutable std::condition_variable m_called;
  ULONG m_version;
  EndpointTable m_endpoints;
  DeviceSettings m_settings;
  std::vector<ULONG> m_rates;
  BOOLEAN m_ratesResult;
  std::optional<ULONG> m_reportedRateCount;
  BOOLEAN m_setRateResult;
  bool m_openAudioSucceeds;
  bool m_openMidiSucceeds;
  BOOLEAN m_startAudioResult;
  ULONG_PTR m_nextHandle;
  std::map<ControlKey, LONG> m_volumes;
  std::map<ControlKey, BOOLEAN> m_mutes;
  std::vector<RecordedCall> m_calls;
};

// How the bus answers the query for the lower interface.
enum class QueryAnswer {
  Immediate,  // completed in the dispatch routine
  Pending,    // marked pending and completed from another thread
  Fail,       // completed with the scripted failure status
  Empty,      // completed with success, without an interface in the record
};

// A bus driver object and its physical device object, whose PnP dispatch completes start,
// stop and remove, and answers IRP_MN_QUERY_INTERFACE for kLowerDeviceInterfaceGuid with the
// lower interface (any other query completes with the status already in the IRP). Power
// requests succeed.
class ScriptedBus {
 public:
  static constexpr char16_t kDefaultInstancePath[] = u"USB\\VID_4F53&PID_1616&MI_01\\7&1A2B3C&0&0001";

  // The bus answers with `lower`, which must outlive it.
  explicit ScriptedBus(ScriptedLower* lower, PCWSTR instancePath = kDefaultInstancePath);
  ~ScriptedBus();
  ScriptedBus(const ScriptedBus&) = delete;
  ScriptedBus& operator=(const ScriptedBus&) = delete;

  PDEVICE_OBJECT Pdo() const { return m_pdo; }
  ScriptedLower* Lower() const { return m_lower; }
  // Deletes the device and the driver object (as the bus does once its device is removed), so
  // that the pool left after a driver's unload is the driver's alone. Also done on destruction.
  void Destroy();

  void SetQueryAnswer(QueryAnswer answer, NTSTATUS failure = STATUS_UNSUCCESSFUL);
  // The callback interface of the last query answered; null before one.
  DeviceCallbackInterface* Callback() const;
  // The queries for the lower interface seen, answered or not.
  int Queries() const;
  // What the last query for the lower interface carried when it arrived.
  struct QuerySeen {
    USHORT Size;
    USHORT Version;
    NTSTATUS Status;  // the IRP's status as the caller set it
    PVOID InterfaceSpecificData;
    DeviceCallbackInterface* Callback;  // in the record
  };
  QuerySeen LastQuery() const;

 private:
  static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS QueryInterface(PIRP irp);
  void JoinCompletion();

  ScriptedLower* m_lower;
  PDRIVER_OBJECT m_driver = nullptr;
  PDEVICE_OBJECT m_pdo = nullptr;
  mutable std::mutex m_lock;
  QueryAnswer m_answer = QueryAnswer::Immediate;
  NTSTATUS m_failure = STATUS_UNSUCCESSFUL;
  DeviceCallbackInterface* m_callback = nullptr;
  int m_queries = 0;
  QuerySeen m_lastQuery{};
  std::thread m_completion;  // completes a pending query
};

// An upper filter device that a test puts on top of a device's stack to see the KS filter
// descriptor a client reaches: it passes every request down unchanged and keeps the
// descriptor of the filter that the last I/O control was addressed to. It must go (be
// destroyed) before the device below it is removed.
class DescriptorProbe {
 public:
  explicit DescriptorProbe(PDEVICE_OBJECT physicalDeviceObject);
  ~DescriptorProbe();
  DescriptorProbe(const DescriptorProbe&) = delete;
  DescriptorProbe& operator=(const DescriptorProbe&) = delete;

  // Opens the filter behind the link through the probe, sends it one property request and
  // closes it; returns the filter's descriptor (valid while its filter factory lives), or null
  // when the filter cannot be opened.
  const KSFILTER_DESCRIPTOR* DescriptorOf(const std::u16string& symbolicLink);

 private:
  static NTSTATUS NTAPI PassDown(PDEVICE_OBJECT device, PIRP irp);

  PDRIVER_OBJECT m_driver = nullptr;
  PDEVICE_OBJECT m_device = nullptr;
  PDEVICE_OBJECT m_lowerDevice = nullptr;
  const KSFILTER_DESCRIPTOR* m_seen = nullptr;
};

// The endpoints that the service gives a unit by default: render "Tavorn Out 1/2" to "15/16"
// (8 PcmRenderer, 2 channels, volume and mute), "Tavorn SPDIF 1/2" (SPDIFRenderer, mute) and
// "Tavorn Midi Out" (MidiRenderer); capture "Tavorn Analog In 1/2" to "15/16" (8 PcmSource,
// volume and mute), "Tavorn SPDIF In 1/2" (PcmSource, mute), "Tavorn Virtual In 1/2" and "3/4"
// (PcmSource, no controls) and "Tavorn Midi In" (MidiSource): 10 render and 12 capture. Key A is
// kRenderKeyA or kCaptureKeyA, key B the endpoint's index within its direction; volumes range
// from -96 dB to 0 dB.
inline constexpr ULONG kRenderKeyA = 0x52;
inline constexpr ULONG kCaptureKeyA = 0x43;
inline constexpr LONG kVolumeMinimum = -96 * 65536;
inline constexpr LONG kVolumeMaximum = 0;
std::vector<EndpointDescriptor> DefaultEndpoints();
EndpointTable MakeEndpointTable(const std::vector<EndpointDescriptor>& endpoints);
// One endpoint; the name is cut to fit its field.
EndpointDescriptor MakeEndpoint(EndpointType type, ULONG channels, ULONG keyA, ULONG keyB, UCHAR flags,
                                std::u16string_view name);
// The settings a unit reports by default: 48000 Hz (bounds 44100 and 192000), 512 frames, rate
// changes allowed, identification "VID_4F53&PID_1616" and "7&1A2B3C&0&0001".
DeviceSettings DefaultSettings();
// The rates a unit reports by default: 44100, 48000, 88200, 96000, 176400, 192000.
std::vector<ULONG> DefaultSampleRates();

// tavornks loaded above a scripted bus, as the kernel host loads a driver: the scripted lower
// driver, the bus with its device, and the host. The members go in reverse order, so a driver
// still loaded unloads before its bus goes.
struct LoadedDriver {
  ScriptedLower Lower;
  ScriptedBus Bus{&Lower};
  nt::DriverHost Host;

  // Loads the module as service "tavornks" and adds its device above the bus's.
  NTSTATUS Load(const char* modulePath);
  NTSTATUS Start() { return Host.Start(Bus.Pdo()); }
  NTSTATUS Stop() { return Host.Stop(Bus.Pdo()); }
  NTSTATUS Remove() { return Host.Remove(Bus.Pdo()); }
  // Removes the device, lets the bus go and unloads the driver; returns the pool blocks left
  // afterwards.
  size_t RemoveAndUnload();
};

// The reference strings of the enabled interfaces of a class (the part of each link after its
// last backslash), in registration order.
std::vector<std::u16string> EnabledReferences(const GUID& interfaceClass);
// The enabled interface of a class with the reference string; empty when there is none.
std::u16string EnabledLink(const GUID& interfaceClass, std::u16string_view reference);
// The registry path, below HKEY_LOCAL_MACHINE, of an interface's "Device Parameters" key.
std::u16string InterfaceParametersPath(const GUID& interfaceClass, const std::u16string& symbolicLink);

// The Windows version that the kernel reports (5.1 selects the pre-Vista paths); it is read at
// driver entry. Reset removes the values, so 10.0 is reported.
void SetWindowsVersion(DWORD major, DWORD minor);
void ResetWindowsVersion();

}  // namespace kstest
