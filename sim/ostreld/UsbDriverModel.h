// The simulated Ostrel USB driver: its units, its connections with their message and
// notification queues, the message relay between the server and its clients, the streaming state
// machine with the global streaming settings, and the notifications the driver posts itself.
//
// This is the driver's logic only, a model of the USB driver below the kernel streaming driver. It
// knows connections by number and reaches the outside world (caller events, device interfaces,
// the control device) through UsbDriverCallbacks; the device glue (UsbControlDevice.h) feeds it
// the I/O controls of real device files. Every call runs on one thread, the device host's loop.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Unit.h"

namespace ostreld {

// A connection's number. It is also the first routing word of the requests it posts.
using ConnectionId = DWORD;

// What the driver model calls in its surroundings.
class UsbDriverCallbacks {
 public:
  virtual ~UsbDriverCallbacks() = default;
  // Sets the event `handle` of the process behind connection `id`.
  virtual void SignalEvent(ConnectionId id, ULONGLONG handle) = 0;
  // A unit has joined the device list (it is already in Units()).
  virtual void UnitArrived(const Unit& unit) = 0;
  // A unit has left the device list (it is no longer in Units()).
  virtual void UnitRemoved(const Unit& unit) = 0;
};

// What GET_DRIVER_INFO reports.
struct DriverVersion {
  DWORD interfaceMajor = OSTREL_INTERFACE_VERSION_MAJOR;
  DWORD interfaceMinor = 0;
  DWORD major = 1;
  DWORD minor = 4;
  DWORD patch = 2;
  DWORD flags = 0;  // OSTREL_DRIVER_FLAG_*
};

// Who receives a notification that the driver posts.
enum Receivers : unsigned {
  kToServer = 1u << 0,
  kToClients = 1u << 1,  // every connection of kind 2
  kToBoth = kToServer | kToClients,
};

// The receivers of the driver's own notification `code`, as the protocol lists them; codes it
// does not list go to both.
Receivers DefaultReceivers(DWORD code);

// A connection's queue of messages or notifications, oldest first: a ring over entries that
// are kept once made, so that a message passing through costs no allocation. It grows, by
// doubling, only as far as it is filled.
class MessageQueue {
 public:
  class const_iterator {
   public:
    const_iterator(const MessageQueue& queue, size_t index) : queue_(&queue), index_(index) {}
    const OstrelMessage& operator*() const { return queue_->At(index_); }
    const OstrelMessage* operator->() const { return &queue_->At(index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const MessageQueue* queue_;
    size_t index_;
  };

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const OstrelMessage& front() const { return entries_[head_]; }
  // The entry a new message goes into, at the end (the queue is one longer).
  OstrelMessage& push_back_slot();
  void push_back(const OstrelMessage& message) { push_back_slot() = message; }
  void pop_front() {
    head_ = (head_ + 1) % entries_.size();
    --count_;
  }
  const_iterator begin() const { return {*this, 0}; }
  const_iterator end() const { return {*this, count_}; }

 private:
  const OstrelMessage& At(size_t index) const { return entries_[(head_ + index) % entries_.size()]; }

  std::vector<OstrelMessage> entries_;  // the ring; its size is the room
  size_t head_ = 0;                     // the oldest message
  size_t count_ = 0;
};

// One open handle of a program on the driver, as the model keeps it (the device host's
// devhost::Connection is the transport beneath it).
struct ClientConnection {
  ConnectionId id = 0;
  std::optional<DWORD> kind;  // OSTREL_CONNECTION_*, once registered
  ULONGLONG messageEvent = 0;
  ULONGLONG notificationEvent = 0;
  MessageQueue messages;
  MessageQueue notifications;
  std::optional<OstrelDeviceKey> attached;  // the unit its per-unit codes address
};

// The driver-wide streaming state and settings.
struct StreamingSettings {
  DWORD state = OSTREL_STREAMING_STATE_UNDEFINED;  // undefined while no unit is plugged
  DWORD mode = OSTREL_STREAMING_MODE_SINGLE;
  DWORD sampleRate = 48000;
  DWORD announcedRate = 0;   // the rate the server said it is about to set; 0 before any
  DWORD bufferSize = 2;      // 0..5
  DWORD asioBufferSize = 1;  // 0..3
  DWORD policy = 0;
  DWORD activityA = 0;  // open WDM streams
  DWORD activityB = 0;  // running ASIO clients; also locks the configuration
  DWORD activityC = 0;
  DWORD activityD = 0;
  DWORD configurationLock = 0;
  DWORD lastArgument = 0;                        // transition argument of the last bring-up or bring-down
  std::optional<OstrelDeviceKey> streamingUnit;  // the unit that streams in single mode
};

// A change of the activity counters by ostrelctl; absent values stay.
struct ActivityChange {
  std::optional<DWORD> a, b, c, d, lock;
};

// The unit switches ostrelctl can set as another client would.
enum class UnitSwitch { PassThrough, BypassVolume, BypassMute };

// A change of a unit's echo effect by ostrelctl; absent values stay.
struct EchoChange {
  std::optional<DWORD> channels;    // the effect's channel count
  std::optional<DWORD> maxDelayMs;  // the effect's maximum delay
  std::optional<DWORD> delayMs;     // written to `targets`
  std::optional<DWORD> amplification;
  std::vector<DWORD> targets;  // 0-based channels; empty: every channel
};

// An injected failure: calls of `code` (on handles attached to the unit `serial`, when given)
// are answered with `status` and have no effect.
struct InjectedFailure {
  DWORD code = 0;
  DWORD status = 0;
  DWORD remaining = 1;  // calls still to fail, unless `always`
  bool always = false;
  std::string serial;
};

// What the relay dropped or refused, for the status report.
struct RelayCounters {
  DWORD droppedReplies = 0;        // replies for connections that have gone
  DWORD droppedNotifications = 0;  // notifications that found a full queue
  DWORD refusedPosts = 0;          // posts refused because the target queue was full
};

class UsbDriverModel {
 public:
  // Entries a message or notification queue holds; a post into a full queue fails.
  static constexpr size_t kQueueCapacity = 256;
  // The value the driver reports at offset 8 of OstrelBufferSizeInfo and expects back.
  static constexpr DWORD kBufferPassBack = 0x00020001;

  UsbDriverModel(UsbDriverCallbacks& callbacks, const DriverVersion& version = {},
                 uint32_t seed = std::random_device{}());
  UsbDriverModel(const UsbDriverModel&) = delete;
  UsbDriverModel& operator=(const UsbDriverModel&) = delete;

  // Connections: one per open device file.
  ConnectionId OpenConnection();
  void CloseConnection(ConnectionId id);
  // Answers one I/O control: the status, and the output bytes in `output` (never more than
  // outputSize).
  DWORD IoControl(ConnectionId id, DWORD code, std::span<const BYTE> input, DWORD outputSize,
                  std::vector<BYTE>& output);

  // Hot-plug. Each returns "" or what is wrong. A plugged unit gets new keys every time.
  std::string Plug(UnitDesc desc, const Unit** plugged = nullptr);
  std::string Unplug(const std::string& serial);
  // The serial number a unit plugged without one gets.
  std::string NextSerial() const;
  Unit* FindUnit(const std::string& serial);
  const Unit* FindUnit(const std::string& serial) const;

  // The host's timer: levels move.
  void MoveLevels();

  // Operations of ostrelctl (and later of the kernel driver's streams). Each returns "" or what
  // is wrong, and posts the notifications the change calls for.
  void SetErrorCounters(const OstrelErrorCounters& counters) { errors_ = counters; }
  void SetActivity(const ActivityChange& change);
  std::string OpenStream();       // activity A + 1, 3003 to the server
  // A kernel stream asks for a rate: the checks and notifications of the service's request, and
  // the policy, which may forbid rate changes asked for by streams.
  DWORD SetSampleRateFromStream(DWORD rate);
  // An audio program on the unit `serial` (ASIO or WDM) asks the driver for `rate`. Unless the
  // policy forbids it, the driver reclocks at once, whatever the streaming state, and tells the
  // clients (3001).
  std::string SetSampleRateFromClient(const std::string& serial, DWORD rate);
  std::string CloseStream();      // activity A - 1, 3004
  std::string StartAsioClient();  // activity B + 1, 3015 with (client number, clients running)
  std::string StopAsioClient();   // activity B - 1, 3016 with the same pair
  // The isochronous stream breaks: prepared or running goes to error, 3006 asks for a restart.
  std::string BreakStream();
  std::string SetSpdifSignal(const std::string& serial, const SpdifSignal& signal);
  // Another client switches S/PDIF pass-through, bypass volume or bypass mute of a unit, through
  // the I/O control the control panel uses (3040 when it changed).
  std::string SetSwitch(const std::string& serial, UnitSwitch which, bool on);
  // Another client sets echo delays or amplifications (each value to the channels listed, or to
  // all channels when none are), or the effect is set up anew with another channel count or
  // maximum delay. 3040 tells the clients that the unit changed.
  std::string SetEcho(const std::string& serial, const EchoChange& change);
  std::string SetLevel(const std::string& serial, bool input, const std::optional<OstrelMixerPinId>& pin,
                       std::optional<SHORT> value);
  std::string SetPins(const std::string& serial, const PinCounts& counts);
  // Another client changes an output gain (the lowest gain for none) or a cross point (connected
  // at that gain, or disconnected for none): the unit takes it as the I/O control and announces
  // it with 3051 or 3052.
  std::string SetOutputGain(const std::string& serial, const OstrelMixerPinId& output, std::optional<SHORT> gain,
                            bool mute);
  std::string SetCrossPoint(const std::string& serial, const OstrelMixerPinId& output, const OstrelMixerPinId& input,
                            std::optional<SHORT> gain);
  // Windows changed a volume node: the node is set and 3060 tells the server.
  std::string SetWdmVolume(const std::string& serial, DWORD kind, DWORD index, std::optional<DWORD> channel, LONG level,
                           bool mute);
  std::string PostNotification(DWORD code, std::span<const BYTE> data, Receivers receivers);
  std::string InjectFailure(const InjectedFailure& failure);
  void ClearFailures() { failures_.clear(); }

  // State, for the status report and tests.
  const DriverVersion& Version() const { return version_; }
  const StreamingSettings& Streaming() const { return streaming_; }
  const OstrelErrorCounters& ErrorCounters() const { return errors_; }
  const std::vector<std::unique_ptr<Unit>>& Units() const { return units_; }
  const std::map<ConnectionId, ClientConnection>& Connections() const { return connections_; }
  std::optional<ConnectionId> Server() const { return server_; }
  const std::vector<InjectedFailure>& Failures() const { return failures_; }
  const RelayCounters& Relay() const { return relay_; }
  OstrelBufferSizeInfo BufferSizes() const;
  // The sample rates the driver offers, in Hz.
  static std::span<const DWORD> SampleRates();
  // Counts the calls that may have changed the driver's state: every I/O control, connection,
  // hot-plug and operation of ostrelctl or the kernel side, and every writable FindUnit. The
  // level movement, injected failures, error counters and notifications posted as they are leave
  // it, as they change nothing another part mirrors. Unchanged means nothing else changed.
  ULONGLONG Generation() const { return generation_; }

 private:
  Unit* FindUnit(const OstrelDeviceKey& key);
  bool TakeInjectedFailure(DWORD code, const Unit* unit, DWORD& status);
  DWORD DriverIoControl(ClientConnection& connection, DWORD code, std::span<const BYTE> input,
                        std::vector<BYTE>& output);
  DWORD UnitIoControl(Unit& unit, DWORD code, std::span<const BYTE> input, DWORD outputSize, std::vector<BYTE>& output);

  DWORD PostMessage(ClientConnection& poster, std::span<const BYTE> input);
  DWORD ReadQueue(MessageQueue& queue, std::vector<BYTE>& output);
  DWORD Register(ClientConnection& connection, DWORD kind);
  DWORD Attach(ClientConnection& connection, const OstrelDeviceKey& key);
  DWORD GetDeviceList(std::vector<BYTE>& output) const;
  DWORD GetAsioChannels(bool outputs, std::vector<BYTE>& output) const;
  DWORD GetAsioChannelInfo(const OstrelAsioChannelRef& ref, std::vector<BYTE>& output) const;
  DWORD GetStreamingStatus(std::vector<BYTE>& output) const;
  DWORD SetStreamingState(const OstrelStreamingCommand& command);
  DWORD SetSampleRate(DWORD rate);
  DWORD SetBufferSizes(const OstrelBufferSizeRequest& request);
  DWORD SelectStreamingDevice(const OstrelStreamingDeviceSelection& selection);

  // The check word that goes with a connection number in the routing words.
  DWORD RoutingCheck(ConnectionId id) const;
  // Adds a message to a queue and sets the queue's event; false when the queue is full.
  bool Enqueue(ClientConnection& connection, bool notification, const OstrelMessage& message);
  // The same for a message as posted: `posted` (header and data, at most a whole message) with
  // `header` in place of its own.
  bool Enqueue(ClientConnection& connection, bool notification, const OstrelMessageHeader& header,
               std::span<const BYTE> posted);
  // Posts one of the driver's own notifications; a full queue drops it for that receiver.
  void Notify(DWORD code, std::span<const BYTE> data, Receivers receivers);
  void NotifyUnit(DWORD code, const Unit& unit, Receivers receivers);
  // Puts flags bit 16 on the units that stream (announced by the caller's Announce).
  void UpdateStreamingFlags();
  // What the clients see of the driver's state: the streaming state, and per unit its flags and
  // the report of its S/PDIF input (which reads "not streaming" unless the unit takes part).
  struct Observed {
    DWORD state = OSTREL_STREAMING_STATE_UNDEFINED;
    std::map<std::pair<DWORD, DWORD>, std::pair<DWORD, std::vector<BYTE>>> units;  // key: flags, report
  };
  Observed Observe();
  // Tells the clients what changed since `before`: 3001 for a new streaming state, 3040 once for
  // each unit whose flags or S/PDIF report changed (a unit new since then: when it streams).
  void Announce(const Observed& before);
  // Sets the streaming state and announces what that changed.
  void ChangeState(DWORD state);
  bool SettingsLockedByState() const;
  bool AnyUnitOnFullSpeedPort() const;

  UsbDriverCallbacks& callbacks_;
  DriverVersion version_;
  uint32_t seed_;
  std::mt19937 random_;
  StreamingSettings streaming_;
  OstrelErrorCounters errors_ = {};
  std::vector<std::unique_ptr<Unit>> units_;  // in plug order: the device list's order
  std::map<ConnectionId, ClientConnection> connections_;
  std::optional<ConnectionId> server_;
  ConnectionId nextConnection_ = 1;
  DWORD plugCount_ = 0;
  DWORD asioClientCount_ = 0;
  std::vector<DWORD> asioClients_;  // numbers of the running ASIO clients, oldest first
  std::vector<InjectedFailure> failures_;
  RelayCounters relay_;
  ULONGLONG generation_ = 0;  // see Generation
};

}  // namespace ostreld
