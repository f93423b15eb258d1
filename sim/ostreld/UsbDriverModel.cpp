// The simulated Ostrel USB driver: dispatch of the I/O controls, the relay, the streaming state
// machine and hot-plug.
#include "UsbDriverModel.h"

#include <OstrelStatus.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "IoctlTable.h"
#include "Record.h"

namespace ostreld {

namespace {

constexpr DWORD kSampleRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 2822400, 5644800};
static_assert(std::size(kSampleRates) <= OSTREL_MAX_SAMPLE_RATES);

constexpr DWORD kMaxBufferSize = 5;
constexpr DWORD kMaxAsioBufferSize = 3;

// Samples per buffer grow with the rate, so that a buffer setting keeps about the same time.
DWORD RateFactor(DWORD rate) {
  if (rate <= 48000) return 1;
  if (rate <= 96000) return 2;
  if (rate <= 192000) return 4;
  return rate / 44100;  // the two high rates: 64 and 128
}

DWORD Microseconds(DWORD samples, DWORD rate) {
  return static_cast<DWORD>(static_cast<uint64_t>(samples) * 1000000u / rate);
}

// One command of the streaming state machine: the states it is accepted in and the one it leads to.
struct Transition {
  DWORD command;
  std::initializer_list<DWORD> from;
  DWORD to;
  bool takesArgument;  // bring-up and bring-down carry the transition argument (0 or 1)
};

const Transition kTransitions[] = {
    {OSTREL_STREAMING_COMMAND_RESET,
     {OSTREL_STREAMING_STATE_ERROR, OSTREL_STREAMING_STATE_NOT_SUPPORTED},
     OSTREL_STREAMING_STATE_DOWN,
     false},
    {OSTREL_STREAMING_COMMAND_BRING_UP, {OSTREL_STREAMING_STATE_DOWN}, OSTREL_STREAMING_STATE_READY, true},
    {OSTREL_STREAMING_COMMAND_BRING_DOWN, {OSTREL_STREAMING_STATE_READY}, OSTREL_STREAMING_STATE_DOWN, true},
    {OSTREL_STREAMING_COMMAND_PREPARE, {OSTREL_STREAMING_STATE_READY}, OSTREL_STREAMING_STATE_PREPARED, false},
    {OSTREL_STREAMING_COMMAND_START, {OSTREL_STREAMING_STATE_PREPARED}, OSTREL_STREAMING_STATE_RUNNING, false},
    {OSTREL_STREAMING_COMMAND_STOP,
     {OSTREL_STREAMING_STATE_PREPARED, OSTREL_STREAMING_STATE_RUNNING},
     OSTREL_STREAMING_STATE_READY,
     false},
};

}  // namespace

Receivers DefaultReceivers(DWORD code) {
  switch (code) {
    case OSTREL_NOTIFICATION_SETTINGS_CHANGED:
    case OSTREL_NOTIFICATION_DEVICE_CHANGED:
    case OSTREL_NOTIFICATION_MIXER_PINS_CHANGED:
    case OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED:
      return kToClients;
    case OSTREL_NOTIFICATION_3003:
    case OSTREL_NOTIFICATION_3004:
    case OSTREL_NOTIFICATION_3005:
    case OSTREL_NOTIFICATION_3006:
    case OSTREL_NOTIFICATION_3015:
    case OSTREL_NOTIFICATION_3016:
    case OSTREL_NOTIFICATION_3020:
    case OSTREL_NOTIFICATION_3021:
    case OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED:
      return kToServer;
    default:
      return kToBoth;  // 3051, and codes the protocol does not list
  }
}

std::span<const DWORD> UsbDriverModel::SampleRates() { return kSampleRates; }

UsbDriverModel::UsbDriverModel(UsbDriverCallbacks& callbacks, const DriverVersion& version, uint32_t seed)
    : callbacks_(callbacks), version_(version), seed_(seed), random_(seed) {}

// ---------------------------------------------------------------------------------------------
// Connections and dispatch
// ---------------------------------------------------------------------------------------------

ConnectionId UsbDriverModel::OpenConnection() {
  ++generation_;
  const ConnectionId id = nextConnection_++;
  connections_[id].id = id;
  return id;
}

void UsbDriverModel::CloseConnection(ConnectionId id) {
  ++generation_;
  if (server_ == id) server_.reset();  // the requests in its queue go with it
  connections_.erase(id);
}

DWORD UsbDriverModel::IoControl(ConnectionId id, DWORD code, std::span<const BYTE> input, DWORD outputSize,
                                std::vector<BYTE>& output) {
  ++generation_;
  output.clear();
  auto it = connections_.find(id);
  if (it == connections_.end()) return OSTREL_STATUS_INTERNAL_ERROR;
  ClientConnection& connection = it->second;
  const IoctlSpec* desc = FindIoctl(code);
  if (desc == nullptr) return OSTREL_STATUS_INVALID_IOCTL;
  Unit* unit = connection.attached ? FindUnit(*connection.attached) : nullptr;
  if (DWORD status; TakeInjectedFailure(code, unit, status)) return status;
  if (!desc->input.Accepts(input.size())) return OSTREL_STATUS_INVALID_INBUFFER_SIZE;
  if (desc->outputMatchesInput ? outputSize != input.size() : !desc->output.Accepts(outputSize))
    return OSTREL_STATUS_INVALID_OUTBUFFER_SIZE;
  if (desc->caller == Caller::Server && server_ != id) return OSTREL_STATUS_NOT_ALLOWED;
  DWORD status;
  if (desc->scope == Scope::Unit)
    status = unit != nullptr ? UnitIoControl(*unit, code, input, outputSize, output) : OSTREL_STATUS_NO_DEVICE;
  else
    status = DriverIoControl(connection, code, input, output);
  if (status != OSTREL_STATUS_SUCCESS) output.clear();
  if (output.size() > outputSize) output.resize(outputSize);
  return status;
}

bool UsbDriverModel::TakeInjectedFailure(DWORD code, const Unit* unit, DWORD& status) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->code != code) continue;
    if (!it->serial.empty() && (unit == nullptr || unit->Serial() != it->serial)) continue;
    status = it->status;
    if (!it->always && --it->remaining == 0) failures_.erase(it);
    return true;
  }
  return false;
}

DWORD UsbDriverModel::DriverIoControl(ClientConnection& connection, DWORD code, std::span<const BYTE> input,
                                      std::vector<BYTE>& output) {
  switch (code) {
    case IOCTL_OSTREL_GET_DRIVER_INFO: {
      const OstrelDriverInfo info = {version_.interfaceMajor, version_.interfaceMinor, version_.major,
                                     version_.minor,          version_.patch,          version_.flags};
      WriteRecord(output, info);
      return OSTREL_STATUS_SUCCESS;
    }
    case IOCTL_OSTREL_POST_MESSAGE:
      return PostMessage(connection, input);
    case IOCTL_OSTREL_READ_MESSAGE:
      return ReadQueue(connection.messages, output);
    case IOCTL_OSTREL_READ_NOTIFICATION:
      return ReadQueue(connection.notifications, output);
    case IOCTL_OSTREL_SET_EVENTS: {
      const auto events = ReadRecord<OstrelEventRegistration>(input);
      connection.messageEvent = events.MessageEvent;
      connection.notificationEvent = events.NotificationEvent;
      return OSTREL_STATUS_SUCCESS;
    }
    case IOCTL_OSTREL_REGISTER:
      return Register(connection, ReadRecord<DWORD>(input));
    case IOCTL_OSTREL_GET_DEVICE_LIST:
      return GetDeviceList(output);
    case IOCTL_OSTREL_ATTACH:
      return Attach(connection, ReadRecord<OstrelDeviceKey>(input));
    case IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS:
      return GetAsioChannels(false, output);
    case IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS:
      return GetAsioChannels(true, output);
    case IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO:
      return GetAsioChannelInfo(ReadRecord<OstrelAsioChannelRef>(input), output);
    case IOCTL_OSTREL_GET_SAMPLE_RATES: {
      OstrelSampleRateInfo info = {};
      info.CurrentRate = streaming_.sampleRate;
      info.Count = static_cast<DWORD>(std::size(kSampleRates));
      std::copy(std::begin(kSampleRates), std::end(kSampleRates), info.Rates);
      WriteRecord(output, info);
      return OSTREL_STATUS_SUCCESS;
    }
    case IOCTL_OSTREL_GET_BUFFER_SIZES:
      WriteRecord(output, BufferSizes());
      return OSTREL_STATUS_SUCCESS;
    case IOCTL_OSTREL_GET_STREAMING_STATUS:
      return GetStreamingStatus(output);
    case IOCTL_OSTREL_GET_ERROR_COUNTERS:
      WriteRecord(output, errors_);
      return OSTREL_STATUS_SUCCESS;
    case IOCTL_OSTREL_SET_STREAMING_STATE:
      return SetStreamingState(ReadRecord<OstrelStreamingCommand>(input));
    case IOCTL_OSTREL_SET_SAMPLE_RATE:
      return SetSampleRate(ReadRecord<DWORD>(input));
    case IOCTL_OSTREL_SET_BUFFER_SIZES:
      return SetBufferSizes(ReadRecord<OstrelBufferSizeRequest>(input));
    case IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE: {
      const DWORD rate = ReadRecord<DWORD>(input);
      if (std::find(std::begin(kSampleRates), std::end(kSampleRates), rate) == std::end(kSampleRates))
        return OSTREL_STATUS_INVALID_SAMPLE_RATE;
      streaming_.announcedRate = rate;
      return OSTREL_STATUS_SUCCESS;
    }
    case IOCTL_OSTREL_SET_POLICY:
      streaming_.policy = ReadRecord<OstrelPolicyFlags>(input).Flags;
      return OSTREL_STATUS_SUCCESS;
    case IOCTL_OSTREL_GET_POLICY:
      WriteRecord(output, OstrelPolicyFlags{streaming_.policy});
      return OSTREL_STATUS_SUCCESS;
    case IOCTL_OSTREL_SELECT_STREAMING_DEVICE:
      return SelectStreamingDevice(ReadRecord<OstrelStreamingDeviceSelection>(input));
  }
  return OSTREL_STATUS_INVALID_IOCTL;
}

DWORD UsbDriverModel::UnitIoControl(Unit& unit, DWORD code, std::span<const BYTE> input, DWORD outputSize,
                                    std::vector<BYTE>& output) {
  unsigned changes = 0;
  const DWORD status = unit.IoControl(code, input, outputSize, output, changes, UnitContext{streaming_.state});
  if (changes & kUnitStateChanged) NotifyUnit(OSTREL_NOTIFICATION_DEVICE_CHANGED, unit, kToClients);
  if (changes & kMixerPinsChanged) NotifyUnit(OSTREL_NOTIFICATION_MIXER_PINS_CHANGED, unit, kToClients);
  if (changes & kOutputGainsChanged) NotifyUnit(OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED, unit, kToBoth);
  if (changes & kCrossPointsChanged) NotifyUnit(OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED, unit, kToClients);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Connections, the relay and queues
// ---------------------------------------------------------------------------------------------

DWORD UsbDriverModel::Register(ClientConnection& connection, DWORD kind) {
  if (kind != OSTREL_CONNECTION_SERVER && kind != OSTREL_CONNECTION_CLIENT && kind != OSTREL_CONNECTION_AUXILIARY_A &&
      kind != OSTREL_CONNECTION_AUXILIARY_B)
    return OSTREL_STATUS_INVALID_PARAMETER;
  // A connection declares its kind once; there is one server.
  if (connection.kind) return OSTREL_STATUS_ALREADY_DONE;
  if (kind == OSTREL_CONNECTION_SERVER) {
    if (server_) return OSTREL_STATUS_ALREADY_DONE;
    server_ = connection.id;
  }
  connection.kind = kind;
  // A new client with events asks the service, through 3020, to announce the device list
  // (3030), so that it learns the units that were set up before it came.
  if (kind == OSTREL_CONNECTION_CLIENT) Notify(OSTREL_NOTIFICATION_3020, {}, kToServer);
  return OSTREL_STATUS_SUCCESS;
}

DWORD UsbDriverModel::RoutingCheck(ConnectionId id) const {
  uint32_t x = (id * 0x9E3779B9u) ^ seed_;
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x != 0 ? x : 1;
}

OstrelMessage& MessageQueue::push_back_slot() {
  if (count_ == entries_.size()) {
    // Full: the ring doubles, its messages moved to the front in order.
    std::vector<OstrelMessage> grown(entries_.empty() ? 4 : entries_.size() * 2);
    for (size_t i = 0; i < count_; ++i) grown[i] = At(i);
    entries_.swap(grown);
    head_ = 0;
  }
  ++count_;
  return entries_[(head_ + count_ - 1) % entries_.size()];
}

bool UsbDriverModel::Enqueue(ClientConnection& connection, bool notification, const OstrelMessage& message) {
  return Enqueue(connection, notification, message.Header, BytesOf(message));
}

bool UsbDriverModel::Enqueue(ClientConnection& connection, bool notification, const OstrelMessageHeader& header,
                             std::span<const BYTE> posted) {
  MessageQueue& queue = notification ? connection.notifications : connection.messages;
  if (queue.size() >= kQueueCapacity) return false;
  // Written straight into its entry: the posted bytes, zero for the rest of the data area (an
  // entry used before holds an older message), and the header as the relay set it.
  OstrelMessage& entry = queue.push_back_slot();
  auto* bytes = reinterpret_cast<BYTE*>(&entry);
  std::memcpy(bytes, posted.data(), posted.size());
  std::memset(bytes + posted.size(), 0, sizeof entry - posted.size());
  entry.Header = header;
  const ULONGLONG event = notification ? connection.notificationEvent : connection.messageEvent;
  if (event != 0) callbacks_.SignalEvent(connection.id, event);
  return true;
}

DWORD UsbDriverModel::PostMessage(ClientConnection& poster, std::span<const BYTE> input) {
  // The posted bytes go into each receiver's queue entry as they are, the unused part of the data
  // area reading as zero; only the header is looked at and changed here.
  OstrelMessageHeader header = {};
  std::memcpy(&header, input.data(), std::min(input.size(), sizeof header));
  if (header.HeaderSize != OSTREL_MESSAGE_HEADER_SIZE) return OSTREL_STATUS_INVALID_HD_SIZE;
  if (header.DataLength != input.size() - OSTREL_MESSAGE_HEADER_SIZE) return OSTREL_STATUS_INVALID_INBUFFER_SIZE;
  if (header.Type < OSTREL_MSG_TYPE_REQUEST || header.Type > OSTREL_MSG_TYPE_NOTIFICATION)
    return OSTREL_STATUS_INVALID_MSG_TYPE;
  // Only a connection that has declared its kind takes part in the relay.
  if (!poster.kind) return OSTREL_STATUS_NOT_ALLOWED;
  const bool fromServer = server_ == poster.id;

  switch (header.Type) {
    case OSTREL_MSG_TYPE_REQUEST: {
      if (fromServer) return OSTREL_STATUS_WRONG_DIRECTION;
      if (!server_) return OSTREL_STATUS_NO_SERVER;
      // The routing words name the poster, so that the reply finds its way back.
      header.Routing1 = poster.id;
      header.Routing2 = RoutingCheck(poster.id);
      if (!Enqueue(connections_.at(*server_), false, header, input)) {
        ++relay_.refusedPosts;
        return OSTREL_STATUS_NO_RESOURCES;
      }
      return OSTREL_STATUS_SUCCESS;
    }
    case OSTREL_MSG_TYPE_REPLY: {
      if (!fromServer) return OSTREL_STATUS_WRONG_DIRECTION;
      const ConnectionId target = header.Routing1;
      if (target == 0 || target >= nextConnection_ || header.Routing2 != RoutingCheck(target))
        return OSTREL_STATUS_INITIATOR_NOT_FOUND;  // the words never named a connection
      auto it = connections_.find(target);
      if (it == connections_.end()) {
        ++relay_.droppedReplies;  // the requester has gone: nobody waits for this reply
        return OSTREL_STATUS_SUCCESS;
      }
      if (!Enqueue(it->second, false, header, input)) {
        ++relay_.refusedPosts;
        return OSTREL_STATUS_NO_RESOURCES;
      }
      return OSTREL_STATUS_SUCCESS;
    }
    default: {  // a notification of the server, to every client
      if (!fromServer) return OSTREL_STATUS_WRONG_DIRECTION;
      header.Routing1 = header.Routing2 = 0;
      bool refused = false;
      for (auto& [id, connection] : connections_) {
        if (connection.kind != OSTREL_CONNECTION_CLIENT) continue;
        if (!Enqueue(connection, true, header, input)) refused = true;
      }
      if (refused) {
        ++relay_.refusedPosts;
        return OSTREL_STATUS_NO_RESOURCES;  // the clients with room have it
      }
      return OSTREL_STATUS_SUCCESS;
    }
  }
}

DWORD UsbDriverModel::ReadQueue(MessageQueue& queue, std::vector<BYTE>& output) {
  if (queue.empty()) return OSTREL_STATUS_NO_MORE_ITEMS;
  WriteRecord(output, queue.front());
  queue.pop_front();
  return OSTREL_STATUS_SUCCESS;
}

void UsbDriverModel::Notify(DWORD code, std::span<const BYTE> data, Receivers receivers) {
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_NOTIFICATION, code);
  OstrelMessageSetData(message, data.data(), static_cast<DWORD>(data.size()));
  for (auto& [id, connection] : connections_) {
    const bool wanted = (server_ == id && (receivers & kToServer)) ||
                        (connection.kind == OSTREL_CONNECTION_CLIENT && (receivers & kToClients));
    if (wanted && !Enqueue(connection, true, message)) ++relay_.droppedNotifications;
  }
}

void UsbDriverModel::NotifyUnit(DWORD code, const Unit& unit, Receivers receivers) {
  const OstrelDeviceKey key = unit.Key();
  Notify(code, BytesOf(key), receivers);
}

// ---------------------------------------------------------------------------------------------
// Units and the device list
// ---------------------------------------------------------------------------------------------

Unit* UsbDriverModel::FindUnit(const OstrelDeviceKey& key) {
  for (auto& unit : units_)
    if (unit->Key() == key) return unit.get();
  return nullptr;
}

Unit* UsbDriverModel::FindUnit(const std::string& serial) {
  // Whoever takes a unit it may change counts as a change.
  ++generation_;
  for (auto& unit : units_)
    if (unit->Serial() == serial) return unit.get();
  return nullptr;
}

const Unit* UsbDriverModel::FindUnit(const std::string& serial) const {
  return const_cast<UsbDriverModel*>(this)->FindUnit(serial);
}

DWORD UsbDriverModel::Attach(ClientConnection& connection, const OstrelDeviceKey& key) {
  if (FindUnit(key) == nullptr) return OSTREL_STATUS_NO_DEVICE;
  connection.attached = key;
  return OSTREL_STATUS_SUCCESS;
}

DWORD UsbDriverModel::GetDeviceList(std::vector<BYTE>& output) const {
  auto list = std::make_unique<OstrelDeviceList>();  // zero-filled
  for (const auto& unit : units_) list->Devices[list->Count++] = unit->Info();
  WriteRecord(output, *list);
  return OSTREL_STATUS_SUCCESS;
}

std::string UsbDriverModel::NextSerial() const {
  for (DWORD n = 1;; ++n) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "TAV%05u", n);
    if (FindUnit(std::string(serial)) == nullptr) return serial;
  }
}

bool UsbDriverModel::AnyUnitOnFullSpeedPort() const {
  return std::any_of(units_.begin(), units_.end(), [](const auto& unit) { return !unit->HighSpeed(); });
}

std::string UsbDriverModel::Plug(UnitDesc desc, const Unit** plugged) {
  ++generation_;
  if (units_.size() >= OSTREL_MAX_DEVICES) return "8 units are plugged in already";
  if (desc.serial.empty()) desc.serial = NextSerial();
  if (std::string error = ValidateDesc(desc); !error.empty()) return error;
  if (FindUnit(desc.serial) != nullptr) return "a unit with serial number " + desc.serial + " is plugged in already";

  // New keys at every plug: the first half counts plugs, the second is random.
  OstrelDeviceKey key = {++plugCount_, 0};
  while (key.Key1 == 0) key.Key1 = static_cast<DWORD>(random_());
  const Observed before = Observe();
  units_.push_back(std::make_unique<Unit>(desc, key));
  Unit& unit = *units_.back();

  if (streaming_.state == OSTREL_STREAMING_STATE_UNDEFINED) streaming_.state = OSTREL_STREAMING_STATE_DOWN;
  // A unit on a USB 1.1 port cannot stream, and nor can the driver while it is there.
  if (!unit.HighSpeed()) streaming_.state = OSTREL_STREAMING_STATE_NOT_SUPPORTED;
  if (!streaming_.streamingUnit) streaming_.streamingUnit = key;
  UpdateStreamingFlags();
  Announce(before);
  if (plugged != nullptr) *plugged = &unit;
  callbacks_.UnitArrived(unit);
  Notify(OSTREL_NOTIFICATION_3005, {}, kToServer);
  return "";
}

std::string UsbDriverModel::Unplug(const std::string& serial) {
  ++generation_;
  auto it = std::find_if(units_.begin(), units_.end(), [&](const auto& unit) { return unit->Serial() == serial; });
  if (it == units_.end()) return "no unit with serial number " + serial + " is plugged in";
  const Observed before = Observe();
  std::unique_ptr<Unit> unit = std::move(*it);
  units_.erase(it);

  if (units_.empty()) {
    streaming_.state = OSTREL_STREAMING_STATE_UNDEFINED;
    streaming_.streamingUnit.reset();
  } else {
    // A unit that leaves while it streams breaks the stream.
    if (unit->Streaming() &&
        (streaming_.state == OSTREL_STREAMING_STATE_PREPARED || streaming_.state == OSTREL_STREAMING_STATE_RUNNING)) {
      streaming_.state = OSTREL_STREAMING_STATE_ERROR;
      ++errors_.StreamingErrors;
    }
    if (streaming_.streamingUnit == unit->Key()) streaming_.streamingUnit = units_.front()->Key();
    UpdateStreamingFlags();
  }
  Announce(before);
  callbacks_.UnitRemoved(*unit);
  Notify(OSTREL_NOTIFICATION_3005, {}, kToServer);
  return "";
}

void UsbDriverModel::UpdateStreamingFlags() {
  for (auto& unit : units_)
    unit->SetStreaming(streaming_.mode == OSTREL_STREAMING_MODE_ALL || streaming_.streamingUnit == unit->Key());
}

UsbDriverModel::Observed UsbDriverModel::Observe() {
  Observed observed;
  observed.state = streaming_.state;
  const OstrelSpdifStatus ask = {};  // input 0, the one the control panel reads
  for (auto& unit : units_) {
    std::vector<BYTE> report;
    unsigned changes = 0;
    const DWORD status = unit->IoControl(IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, BytesOf(ask), sizeof ask, report,
                                         changes, UnitContext{streaming_.state});
    if (status != OSTREL_STATUS_SUCCESS) report.clear();  // no S/PDIF input: the failure stays the same
    observed.units[{unit->Key().Key0, unit->Key().Key1}] = {unit->Info().Flags, std::move(report)};
  }
  return observed;
}

void UsbDriverModel::Announce(const Observed& before) {
  const Observed now = Observe();
  if (now.state != before.state) Notify(OSTREL_NOTIFICATION_SETTINGS_CHANGED, {}, kToClients);
  for (const auto& unit : units_) {
    const auto& seen = now.units.at({unit->Key().Key0, unit->Key().Key1});
    auto was = before.units.find({unit->Key().Key0, unit->Key().Key1});
    const bool changed = was == before.units.end() ? unit->Streaming() : was->second != seen;
    if (changed) NotifyUnit(OSTREL_NOTIFICATION_DEVICE_CHANGED, *unit, kToClients);
  }
}

void UsbDriverModel::ChangeState(DWORD state) {
  const Observed before = Observe();
  streaming_.state = state;
  Announce(before);
}

// ---------------------------------------------------------------------------------------------
// ASIO channels: those of the streaming units, named by what the service sent
// ---------------------------------------------------------------------------------------------

// A channel reference is (key0 of the unit, direction << 8 | index in the unit's name table).
DWORD UsbDriverModel::GetAsioChannels(bool outputs, std::vector<BYTE>& output) const {
  auto list = std::make_unique<OstrelAsioChannelList>();
  for (const auto& unit : units_) {
    const OstrelChannelNameTable* names = unit->ChannelNames();
    if (!unit->Streaming() || names == nullptr) continue;
    const DWORD count = outputs ? names->OutputCount : names->InputCount;
    for (DWORD i = 0; i < count && list->Count < OSTREL_MAX_ASIO_CHANNELS; ++i)
      list->Channels[list->Count++] = {unit->Key().Key0, ((outputs ? 1u : 0u) << 8) | i};
  }
  WriteRecord(output, *list);
  return OSTREL_STATUS_SUCCESS;
}

DWORD UsbDriverModel::GetAsioChannelInfo(const OstrelAsioChannelRef& ref, std::vector<BYTE>& output) const {
  const DWORD direction = ref.Ref1 >> 8, index = ref.Ref1 & 0xFF;
  for (const auto& unit : units_) {
    const OstrelChannelNameTable* names = unit->ChannelNames();
    if (unit->Key().Key0 != ref.Ref0 || names == nullptr || direction > 1) continue;
    const DWORD count = direction == 1 ? names->OutputCount : names->InputCount;
    if (index >= count) break;
    const OstrelChannelNameEntry& entry = direction == 1 ? names->Outputs[index] : names->Inputs[index];
    OstrelAsioChannelInfo info = {};
    info.Reserved0[0] = entry.Kind;
    info.Reserved0[1] = direction;
    info.Key0 = unit->Key().Key0;
    info.Key1 = unit->Key().Key1;
    info.Reserved1[0] = entry.Pair;
    info.Reserved1[1] = entry.Side;
    std::copy(std::begin(entry.Name), std::end(entry.Name), info.Name);  // one character shorter: stays terminated
    WriteRecord(output, info);
    return OSTREL_STATUS_SUCCESS;
  }
  return OSTREL_STATUS_OBJECT_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------------------------

DWORD UsbDriverModel::GetStreamingStatus(std::vector<BYTE>& output) const {
  OstrelStreamingStatus status = {};
  status.State = streaming_.state;
  status.Mode = streaming_.mode;
  status.SampleRate = streaming_.sampleRate;
  status.ActivityA = streaming_.activityA;
  status.ActivityB = streaming_.activityB;
  status.ConfigurationLock = streaming_.configurationLock;
  status.ActivityC = streaming_.activityC;
  status.ActivityD = streaming_.activityD;
  WriteRecord(output, status);
  return OSTREL_STATUS_SUCCESS;
}

OstrelBufferSizeInfo UsbDriverModel::BufferSizes() const {
  const DWORD rate = streaming_.sampleRate, factor = RateFactor(rate);
  const DWORD bufferSamples = (64u << streaming_.bufferSize) * factor;
  const DWORD asioSamples = (64u << streaming_.asioBufferSize) * factor + 16 * factor;  // plus the safety offset
  OstrelBufferSizeInfo info = {};
  info.BufferSize = streaming_.bufferSize;
  info.AsioBufferSize = streaming_.asioBufferSize;
  info.PassBack = kBufferPassBack;
  info.LatencyFirstUs = Microseconds(bufferSamples, rate);
  info.LatencySecondUs = Microseconds(asioSamples, rate);
  info.LatencySecondSamples = asioSamples;
  return info;
}

bool UsbDriverModel::SettingsLockedByState() const {
  return streaming_.state == OSTREL_STREAMING_STATE_READY || streaming_.state == OSTREL_STREAMING_STATE_PREPARED ||
         streaming_.state == OSTREL_STREAMING_STATE_RUNNING;
}

DWORD UsbDriverModel::SetStreamingState(const OstrelStreamingCommand& command) {
  auto transition = std::find_if(std::begin(kTransitions), std::end(kTransitions),
                                 [&](const Transition& t) { return t.command == command.Command; });
  if (transition == std::end(kTransitions)) return OSTREL_STATUS_INVALID_PARAMETER;
  if (command.Argument > (transition->takesArgument ? 1u : 0u)) return OSTREL_STATUS_INVALID_PARAMETER;
  if (std::find(transition->from.begin(), transition->from.end(), streaming_.state) == transition->from.end())
    return OSTREL_STATUS_NOT_ALLOWED;
  if (command.Command == OSTREL_STREAMING_COMMAND_RESET && AnyUnitOnFullSpeedPort())
    return OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE;
  ChangeState(transition->to);
  if (transition->takesArgument) streaming_.lastArgument = command.Argument;
  return OSTREL_STATUS_SUCCESS;
}

DWORD UsbDriverModel::SetSampleRate(DWORD rate) {
  if (std::find(std::begin(kSampleRates), std::end(kSampleRates), rate) == std::end(kSampleRates))
    return OSTREL_STATUS_INVALID_SAMPLE_RATE;
  if (SettingsLockedByState()) return OSTREL_STATUS_NOT_ALLOWED;
  if (rate != streaming_.sampleRate) {
    streaming_.sampleRate = rate;
    Notify(OSTREL_NOTIFICATION_SETTINGS_CHANGED, {}, kToClients);
  }
  return OSTREL_STATUS_SUCCESS;
}

DWORD UsbDriverModel::SetSampleRateFromStream(DWORD rate) {
  ++generation_;
  if (rate != streaming_.sampleRate && (streaming_.policy & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) != 0)
    return OSTREL_STATUS_NOT_ALLOWED;
  return SetSampleRate(rate);
}

std::string UsbDriverModel::SetSampleRateFromClient(const std::string& serial, DWORD rate) {
  ++generation_;
  if (FindUnit(serial) == nullptr) return "no unit with serial number " + serial + " is plugged in";
  if (std::find(std::begin(kSampleRates), std::end(kSampleRates), rate) == std::end(kSampleRates))
    return "the driver offers no rate of " + std::to_string(rate) + " Hz";
  if (rate == streaming_.sampleRate) return "";
  if ((streaming_.policy & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) != 0)
    return "the policy forbids sample-rate changes (OSTREL_STATUS_NOT_ALLOWED)";
  streaming_.sampleRate = rate;
  Notify(OSTREL_NOTIFICATION_SETTINGS_CHANGED, {}, kToClients);
  return "";
}

DWORD UsbDriverModel::SetBufferSizes(const OstrelBufferSizeRequest& request) {
  if (request.BufferSize > kMaxBufferSize || request.AsioBufferSize > kMaxAsioBufferSize ||
      request.PassBack != kBufferPassBack)
    return OSTREL_STATUS_INVALID_PARAMETER;
  if (SettingsLockedByState()) return OSTREL_STATUS_NOT_ALLOWED;
  if (request.BufferSize != streaming_.bufferSize || request.AsioBufferSize != streaming_.asioBufferSize) {
    streaming_.bufferSize = request.BufferSize;
    streaming_.asioBufferSize = request.AsioBufferSize;
    Notify(OSTREL_NOTIFICATION_SETTINGS_CHANGED, {}, kToClients);
  }
  return OSTREL_STATUS_SUCCESS;
}

DWORD UsbDriverModel::SelectStreamingDevice(const OstrelStreamingDeviceSelection& selection) {
  if (selection.AllDevices > 1) return OSTREL_STATUS_INVALID_PARAMETER;
  const OstrelDeviceKey key = {selection.Key0, selection.Key1};
  // Key (0, 0) asks only for the mode: one unit streams, the one that did or else the first.
  const bool modeOnly = key.Key0 == 0 && key.Key1 == 0;
  if (selection.AllDevices == 0 && !modeOnly && FindUnit(key) == nullptr) return OSTREL_STATUS_OBJECT_NOT_FOUND;
  if (SettingsLockedByState()) return OSTREL_STATUS_NOT_ALLOWED;
  const Observed observed = Observe();
  streaming_.mode = selection.AllDevices == 1 ? OSTREL_STREAMING_MODE_ALL : OSTREL_STREAMING_MODE_SINGLE;
  if (selection.AllDevices == 0 && !modeOnly) streaming_.streamingUnit = key;
  if (selection.AllDevices == 0 && modeOnly && !units_.empty() &&
      (!streaming_.streamingUnit || FindUnit(*streaming_.streamingUnit) == nullptr))
    streaming_.streamingUnit = units_.front()->Key();
  std::vector<bool> before;
  for (const auto& unit : units_) before.push_back(unit->Streaming());
  UpdateStreamingFlags();
  Announce(observed);
  // Units whose flags changed were announced to the clients (3040); the server reads the device
  // list again and announces it, so every list of units shows the new streaming marks.
  for (size_t i = 0; i < units_.size(); ++i)
    if (units_[i]->Streaming() != before[i]) {
      Notify(OSTREL_NOTIFICATION_3005, {}, kToServer);
      break;
    }
  return OSTREL_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Operations of ostrelctl
// ---------------------------------------------------------------------------------------------

void UsbDriverModel::MoveLevels() {
  // Playback channels carry sound while an audio client has a stream open.
  const bool audioClientActive = streaming_.activityA != 0;
  for (auto& unit : units_) unit->MoveLevels(random_, audioClientActive);
}

void UsbDriverModel::SetActivity(const ActivityChange& change) {
  ++generation_;
  if (change.a) streaming_.activityA = *change.a;
  if (change.b) streaming_.activityB = *change.b;
  if (change.c) streaming_.activityC = *change.c;
  if (change.d) streaming_.activityD = *change.d;
  if (change.lock) streaming_.configurationLock = *change.lock;
}

std::string UsbDriverModel::OpenStream() {
  ++generation_;
  if (units_.empty()) return "no unit is plugged in";
  ++streaming_.activityA;
  Notify(OSTREL_NOTIFICATION_3003, {}, DefaultReceivers(OSTREL_NOTIFICATION_3003));
  return "";
}

std::string UsbDriverModel::CloseStream() {
  ++generation_;
  if (streaming_.activityA == 0) return "no stream is open";
  --streaming_.activityA;
  Notify(OSTREL_NOTIFICATION_3004, {}, DefaultReceivers(OSTREL_NOTIFICATION_3004));
  return "";
}

std::string UsbDriverModel::StartAsioClient() {
  ++generation_;
  if (units_.empty()) return "no unit is plugged in";
  asioClients_.push_back(++asioClientCount_);
  ++streaming_.activityB;
  const DWORD data[2] = {asioClients_.back(), streaming_.activityB};
  Notify(OSTREL_NOTIFICATION_3015, BytesOf(data), DefaultReceivers(OSTREL_NOTIFICATION_3015));
  return "";
}

std::string UsbDriverModel::StopAsioClient() {
  ++generation_;
  if (asioClients_.empty() || streaming_.activityB == 0) return "no ASIO client is running";
  const DWORD client = asioClients_.back();
  asioClients_.pop_back();
  --streaming_.activityB;
  const DWORD data[2] = {client, streaming_.activityB};
  Notify(OSTREL_NOTIFICATION_3016, BytesOf(data), DefaultReceivers(OSTREL_NOTIFICATION_3016));
  return "";
}

std::string UsbDriverModel::BreakStream() {
  ++generation_;
  if (streaming_.state != OSTREL_STREAMING_STATE_PREPARED && streaming_.state != OSTREL_STREAMING_STATE_RUNNING)
    return "the driver is not streaming (state prepared or running)";
  ChangeState(OSTREL_STREAMING_STATE_ERROR);
  ++errors_.StreamingErrors;
  Notify(OSTREL_NOTIFICATION_3006, {}, DefaultReceivers(OSTREL_NOTIFICATION_3006));
  return "";
}

std::string UsbDriverModel::SetSpdifSignal(const std::string& serial, const SpdifSignal& signal) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  bool changed = false;
  if (std::string error = unit->SetSpdifSignal(signal, changed); !error.empty()) return error;
  if (changed) NotifyUnit(OSTREL_NOTIFICATION_DEVICE_CHANGED, *unit, kToClients);
  return "";
}

std::string UsbDriverModel::SetSwitch(const std::string& serial, UnitSwitch which, bool on) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  std::vector<BYTE> input;
  DWORD code = 0;
  switch (which) {
    case UnitSwitch::PassThrough: {
      const OstrelSpdifPassThrough record = {0, 0, on ? 1u : 0u};
      const std::span<const BYTE> bytes = BytesOf(record);
      input.assign(bytes.begin(), bytes.end());
      code = IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH;
      break;
    }
    case UnitSwitch::BypassVolume:
    case UnitSwitch::BypassMute:
      input.push_back(on ? 1 : 0);
      code = which == UnitSwitch::BypassVolume ? IOCTL_OSTREL_SET_BYPASS_VOLUME : IOCTL_OSTREL_SET_BYPASS_MUTE;
      break;
  }
  std::vector<BYTE> reply;
  if (const DWORD status = UnitIoControl(*unit, code, input, 0, reply); status != OSTREL_STATUS_SUCCESS)
    return "the unit refused the switch (" + std::string(OstrelStatusName(status)) + ")";
  return "";
}

std::string UsbDriverModel::SetEcho(const std::string& serial, const EchoChange& change) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  if (!unit->Desc().echo) return "the unit " + serial + " has no echo effect";
  // The whole change is checked before any of it is made.
  const DWORD channels = change.channels.value_or(unit->Desc().echoChannels);
  const DWORD maxDelay = change.maxDelayMs.value_or(unit->Desc().echoMaxDelayMs);
  if (channels == 0 || channels > OSTREL_MAX_PLUGIN_ENTRIES) return "the echo effect has 1 to 64 channels";
  if (maxDelay == 0 || maxDelay > 0xFFFF) return "the maximum echo delay is 1 to 65535 ms";
  if (change.delayMs && *change.delayMs > maxDelay)
    return "an echo delay is 0 to the maximum, " + std::to_string(maxDelay) + " ms";
  if (change.amplification && *change.amplification > kMaxEchoAmplification)
    return "an echo amplification is 0 to 1000 thousandths";
  for (DWORD channel : change.targets)
    if (channel >= channels)
      return "the echo effect has channels 1 to " + std::to_string(channels) + "; not " + std::to_string(channel + 1);
  if (!change.channels && !change.maxDelayMs && !change.delayMs && !change.amplification)
    return "an echo change sets the channels, the maximum delay, a delay or an amplification";

  if (change.channels || change.maxDelayMs)
    if (std::string error = unit->SetEchoEffect(change.channels, change.maxDelayMs); !error.empty()) return error;
  std::vector<DWORD> targets = change.targets;
  if (targets.empty())
    for (DWORD channel = 0; channel < channels; ++channel) targets.push_back(channel);
  // Values are written as a client writes them: one parameter record per selector.
  for (const auto& [selector, value] : {std::pair{OSTREL_PLUGIN_DELAY, change.delayMs},
                                        std::pair{OSTREL_PLUGIN_AMPLIFICATION, change.amplification}}) {
    if (!value) continue;
    OstrelPluginParameter parameter = {};
    parameter.Selector = selector;
    parameter.EntryCount = static_cast<DWORD>(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) parameter.Entries[i] = {targets[i], *value};
    std::vector<BYTE> reply;
    if (const DWORD status = UnitIoControl(*unit, IOCTL_OSTREL_SET_PLUGIN_PARAMETER, BytesOf(parameter), 0, reply);
        status != OSTREL_STATUS_SUCCESS)
      return "the unit refused the echo parameters (" + std::string(OstrelStatusName(status)) + ")";
  }
  NotifyUnit(OSTREL_NOTIFICATION_DEVICE_CHANGED, *unit, kToClients);
  return "";
}

std::string UsbDriverModel::SetLevel(const std::string& serial, bool input, const std::optional<OstrelMixerPinId>& pin,
                                     std::optional<SHORT> value) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  return unit->SetLevel(input, pin, value);
}

std::string UsbDriverModel::SetPins(const std::string& serial, const PinCounts& counts) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  if (std::string error = unit->SetPins(counts); !error.empty()) return error;
  NotifyUnit(OSTREL_NOTIFICATION_MIXER_PINS_CHANGED, *unit, kToClients);
  return "";
}

std::string UsbDriverModel::SetOutputGain(const std::string& serial, const OstrelMixerPinId& output,
                                          std::optional<SHORT> gain, bool mute) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  OstrelMixerOutputGain entry = {};
  entry.Output = output;
  entry.Mute = mute ? OSTREL_MIXER_MUTED : 0;
  entry.Gain = gain.value_or(kMinGain);
  std::vector<BYTE> reply;
  if (UnitIoControl(*unit, IOCTL_OSTREL_SET_OUTPUT_GAINS, BytesOf(entry), sizeof entry, reply) != OSTREL_STATUS_SUCCESS)
    return "the unit has no output " + std::to_string(output.PinType) + ":" + std::to_string(output.Channel) +
           " or the gain is outside -90 to +90 dB";
  return "";
}

std::string UsbDriverModel::SetCrossPoint(const std::string& serial, const OstrelMixerPinId& output,
                                          const OstrelMixerPinId& input, std::optional<SHORT> gain) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  OstrelMixerCrossPoint entry = {};
  entry.Output = output;
  entry.Input = input;
  std::vector<BYTE> current;
  // A disconnected cross point keeps the gain it had.
  if (UnitIoControl(*unit, IOCTL_OSTREL_GET_CROSS_POINT_GAINS, BytesOf(entry), sizeof entry, current) !=
          OSTREL_STATUS_SUCCESS ||
      current.size() != sizeof entry)
    return "the unit has no cross point from that input to that output";
  std::memcpy(&entry, current.data(), sizeof entry);
  entry.Connected = gain ? 1 : 0;
  if (gain) entry.Gain = *gain;
  std::vector<BYTE> reply;
  if (UnitIoControl(*unit, IOCTL_OSTREL_SET_CROSS_POINT_GAINS, BytesOf(entry), sizeof entry, reply) !=
      OSTREL_STATUS_SUCCESS)
    return "a cross-point gain is -90 to +90 dB";
  return "";
}

std::string UsbDriverModel::SetWdmVolume(const std::string& serial, DWORD kind, DWORD index,
                                         std::optional<DWORD> channel, LONG level, bool mute) {
  ++generation_;
  Unit* unit = FindUnit(serial);
  if (unit == nullptr) return "no unit with serial number " + serial + " is plugged in";
  if (std::string error = unit->SetWdmVolume(kind, index, channel, level, mute); !error.empty()) return error;
  const OstrelVolumeNotification data = {unit->Key().Key0, unit->Key().Key1, kind, index};
  Notify(OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED, BytesOf(data),
         DefaultReceivers(OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED));
  return "";
}

std::string UsbDriverModel::PostNotification(DWORD code, std::span<const BYTE> data, Receivers receivers) {
  if (data.size() > OSTREL_MESSAGE_MAX_DATA) return "a notification carries at most 512 bytes";
  if ((receivers & kToBoth) == 0) return "a notification needs receivers";
  Notify(code, data, receivers);
  return "";
}

std::string UsbDriverModel::InjectFailure(const InjectedFailure& failure) {
  if (FindIoctl(failure.code) == nullptr) return "the driver has no such I/O control code";
  if (failure.status == OSTREL_STATUS_SUCCESS) return "an injected failure has a non-zero status";
  if (!failure.always && failure.remaining == 0) return "an injected failure lasts at least one call";
  failures_.push_back(failure);
  return "";
}

}  // namespace ostreld
