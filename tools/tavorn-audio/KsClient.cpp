// The user-mode KS client of tavorn-audio: properties, pin creation and stream requests.
#include "KsClient.h"

#include <w32/fileapi.h>

#include <cstring>

namespace audio {

DWORD Control(HANDLE file, DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
              DWORD* bytes) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return GetLastError();
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  if (!DeviceIoControl(file, code, const_cast<void*>(input), inputSize, output, outputSize, &transferred,
                       &overlapped)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING)
      error = GetOverlappedResult(file, &overlapped, &transferred, TRUE) ? static_cast<DWORD>(ERROR_SUCCESS)
                                                                         : GetLastError();
  }
  CloseHandle(overlapped.hEvent);
  if (bytes != nullptr) *bytes = transferred;
  return error;
}

namespace {

ks::PropertyId MakeProperty(const GUID& set, ULONG id, ULONG flags) {
  ks::PropertyId property{};
  property.Set = set;
  property.Id = id;
  property.Flags = flags;
  return property;
}

// A property whose value is a list (KSMULTIPLE_ITEM and its items): asks for the size, then
// for the list.
DWORD GetList(HANDLE filter, const void* request, DWORD requestSize, std::vector<BYTE>* list) {
  DWORD needed = 0;
  DWORD error = Control(filter, ks::kIoctlProperty, request, requestSize, nullptr, 0, &needed);
  if (error != ERROR_MORE_DATA && error != ERROR_SUCCESS) return error;
  if (needed < sizeof(ks::MultipleItem)) return ERROR_INVALID_DATA;
  list->assign(needed, 0);
  DWORD bytes = 0;
  error = Control(filter, ks::kIoctlProperty, request, requestSize, list->data(), needed, &bytes);
  if (error != ERROR_SUCCESS) return error;
  ks::MultipleItem header;
  std::memcpy(&header, list->data(), sizeof header);
  if (bytes < sizeof header || header.Size > bytes) return ERROR_INVALID_DATA;
  list->resize(header.Size);
  return ERROR_SUCCESS;
}

}  // namespace

KsFilter::~KsFilter() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

DWORD KsFilter::Open(const std::u16string& interfacePath) {
  handle_ = CreateFileW(interfacePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle_ == INVALID_HANDLE_VALUE ? GetLastError() : static_cast<DWORD>(ERROR_SUCCESS);
}

DWORD KsFilter::PinCount(ULONG* count) const {
  const ks::PropertyId request = MakeProperty(ks::kPropSetPin, ks::kPinCTypes, ks::kPropertyGet);
  return Control(handle_, ks::kIoctlProperty, &request, sizeof request, count, sizeof *count);
}

DWORD KsFilter::PinValue(ULONG pin, ULONG id, ULONG* value) const {
  ks::PinProperty request{};
  request.Property = MakeProperty(ks::kPropSetPin, id, ks::kPropertyGet);
  request.PinId = pin;
  return Control(handle_, ks::kIoctlProperty, &request, sizeof request, value, sizeof *value);
}

DWORD KsFilter::PinDataFlow(ULONG pin, ULONG* flow) const { return PinValue(pin, ks::kPinDataFlow, flow); }

DWORD KsFilter::PinCommunication(ULONG pin, ULONG* communication) const {
  return PinValue(pin, ks::kPinCommunication, communication);
}

DWORD KsFilter::PinDataRanges(ULONG pin, std::vector<std::vector<BYTE>>* ranges) const {
  ks::PinProperty request{};
  request.Property = MakeProperty(ks::kPropSetPin, ks::kPinDataRanges, ks::kPropertyGet);
  request.PinId = pin;
  std::vector<BYTE> list;
  if (const DWORD error = GetList(handle_, &request, sizeof request, &list); error != ERROR_SUCCESS) return error;
  ks::MultipleItem header;
  std::memcpy(&header, list.data(), sizeof header);
  ranges->clear();
  // Each range starts on an 8-byte boundary of the list.
  size_t at = sizeof header;
  for (ULONG i = 0; i < header.Count; ++i) {
    ULONG size = 0;
    if (at + sizeof(ks::DataFormatHeader) > list.size()) return ERROR_INVALID_DATA;
    std::memcpy(&size, list.data() + at, sizeof size);
    if (size < sizeof(ks::DataFormatHeader) || at + size > list.size()) return ERROR_INVALID_DATA;
    ranges->emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at),
                         list.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += (size + 7) & ~size_t{7};
  }
  return ERROR_SUCCESS;
}

DWORD KsFilter::NodeTypes(std::vector<GUID>* types) const {
  const ks::PropertyId request = MakeProperty(ks::kPropSetTopology, ks::kTopologyNodes, ks::kPropertyGet);
  std::vector<BYTE> list;
  if (const DWORD error = GetList(handle_, &request, sizeof request, &list); error != ERROR_SUCCESS) return error;
  ks::MultipleItem header;
  std::memcpy(&header, list.data(), sizeof header);
  if (sizeof header + size_t{header.Count} * sizeof(GUID) > list.size()) return ERROR_INVALID_DATA;
  types->resize(header.Count);
  if (header.Count > 0) std::memcpy(types->data(), list.data() + sizeof header, header.Count * sizeof(GUID));
  return ERROR_SUCCESS;
}

DWORD KsFilter::GetNodeValue(ULONG node, ULONG id, LONG channel, LONG* value) const {
  ks::NodeChannelProperty request{};
  request.Node.Property = MakeProperty(ks::kPropSetAudio, id, ks::kPropertyGet | ks::kPropertyTopology);
  request.Node.NodeId = node;
  request.Channel = channel;
  return Control(handle_, ks::kIoctlProperty, &request, sizeof request, value, sizeof *value);
}

DWORD KsFilter::SetNodeValue(ULONG node, ULONG id, LONG channel, LONG value) const {
  ks::NodeChannelProperty request{};
  request.Node.Property = MakeProperty(ks::kPropSetAudio, id, ks::kPropertySet | ks::kPropertyTopology);
  request.Node.NodeId = node;
  request.Channel = channel;
  return Control(handle_, ks::kIoctlProperty, &request, sizeof request, &value, sizeof value);
}

DWORD KsFilter::VolumeRange(ULONG node, ULONG* channels, LONG* minimum, LONG* maximum) const {
  ks::NodeChannelProperty request{};
  request.Node.Property =
      MakeProperty(ks::kPropSetAudio, ks::kAudioVolumeLevel, ks::kPropertyBasicSupport | ks::kPropertyTopology);
  request.Node.NodeId = node;
  BYTE answer[sizeof(ks::PropertyDescription) + sizeof(ks::PropertyMembersHeader) + 16 * sizeof(ks::SteppingLong)] = {};
  DWORD bytes = 0;
  const DWORD error = Control(handle_, ks::kIoctlProperty, &request, sizeof request, answer, sizeof answer, &bytes);
  if (error != ERROR_SUCCESS) return error;
  ks::PropertyDescription description;
  ks::PropertyMembersHeader members;
  ks::SteppingLong range;
  if (bytes < sizeof description + sizeof members + sizeof range) return ERROR_INVALID_DATA;
  std::memcpy(&description, answer, sizeof description);
  std::memcpy(&members, answer + sizeof description, sizeof members);
  std::memcpy(&range, answer + sizeof description + sizeof members, sizeof range);
  *channels = members.MembersCount;
  *minimum = range.SignedMinimum;
  *maximum = range.SignedMaximum;
  return ERROR_SUCCESS;
}

DWORD KsFilter::FindStreamingPin(ULONG* pin, ULONG* flow) const {
  ULONG count = 0;
  if (const DWORD error = PinCount(&count); error != ERROR_SUCCESS) return error;
  for (ULONG id = 0; id < count; ++id) {
    ULONG communication = 0;
    if (PinCommunication(id, &communication) != ERROR_SUCCESS || communication == ks::kCommunicationNone) continue;
    if (const DWORD error = PinDataFlow(id, flow); error != ERROR_SUCCESS) return error;
    *pin = id;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_FOUND;
}

LONG KsFilter::FindNode(const GUID& type) const {
  std::vector<GUID> types;
  if (NodeTypes(&types) != ERROR_SUCCESS) return -1;
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == type) return static_cast<LONG>(i);
  return -1;
}

KsPin::~KsPin() { Close(); }

DWORD KsPin::Create(const KsFilter& filter, ULONG pinId, const void* format, DWORD formatSize) {
  std::vector<BYTE> parameters(sizeof(ks::PinConnect) + formatSize);
  ks::PinConnect connect{};
  connect.Interface.Set = ks::kInterfaceSetStandard;
  connect.Interface.Id = 0;  // KSINTERFACE_STANDARD_STREAMING
  connect.Medium.Set = ks::kMediumSetStandard;
  connect.PinId = pinId;
  connect.PinToHandle = nullptr;
  connect.Priority = {ks::kPriorityNormal, 1};
  std::memcpy(parameters.data(), &connect, sizeof connect);
  std::memcpy(parameters.data() + sizeof connect, format, formatSize);
  handle_ = w32::CreateFileBelow(filter.Handle(), ks::kPinObjectName, GENERIC_READ | GENERIC_WRITE, parameters.data(),
                                 static_cast<DWORD>(parameters.size()), FILE_FLAG_OVERLAPPED);
  return handle_ == INVALID_HANDLE_VALUE ? GetLastError() : static_cast<DWORD>(ERROR_SUCCESS);
}

DWORD KsPin::StepTo(ks::State state) {
  const ks::PropertyId request = MakeProperty(ks::kPropSetConnection, ks::kConnectionState, ks::kPropertySet);
  while (state_ != state) {
    ks::State next = static_cast<ks::State>(state_ < state ? state_ + 1 : state_ - 1);
    ULONG value = next;
    const DWORD error = Control(handle_, ks::kIoctlProperty, &request, sizeof request, &value, sizeof value);
    if (error != ERROR_SUCCESS) return error;
    state_ = next;
  }
  return ERROR_SUCCESS;
}

void KsPin::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  // Down to STOP first, so the stream is stopped and closed before the pin goes; a device that
  // has gone refuses, and closing the handle is all that is left.
  if (state_ != ks::kStop) StepTo(ks::kStop);
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

StreamQueue::StreamQueue(HANDLE pin, bool write, size_t frames, DWORD frameBytes)
    : pin_(pin), write_(write), transfers_(frames) {
  for (Transfer& transfer : transfers_) {
    transfer.data.resize(frameBytes);
    transfer.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
}

StreamQueue::~StreamQueue() {
  // Requests still out are cancelled and waited for before their buffers go.
  if (pending_ > 0) CancelIo(pin_);
  for (Transfer& transfer : transfers_) {
    if (transfer.pending) {
      DWORD bytes = 0;
      GetOverlappedResult(pin_, &transfer.overlapped, &bytes, TRUE);
    }
    if (transfer.overlapped.hEvent != nullptr) CloseHandle(transfer.overlapped.hEvent);
  }
}

DWORD StreamQueue::Send(DWORD used, ULONG options) {
  Transfer& transfer = transfers_[next_];
  if (transfer.pending || transfer.overlapped.hEvent == nullptr) return ERROR_BUSY;
  transfer.header = {};
  transfer.header.Size = sizeof transfer.header;
  transfer.header.PresentationDenominator = 1;
  transfer.header.PresentationNumerator = 1;
  transfer.header.FrameExtent = static_cast<ULONG>(transfer.data.size());
  transfer.header.DataUsed = write_ ? used : 0;
  transfer.header.Data = transfer.data.data();
  transfer.header.OptionsFlags = options;
  ResetEvent(transfer.overlapped.hEvent);
  if (!DeviceIoControl(pin_, write_ ? ks::kIoctlWriteStream : ks::kIoctlReadStream, nullptr, 0, &transfer.header,
                       sizeof transfer.header, nullptr, &transfer.overlapped) &&
      GetLastError() != ERROR_IO_PENDING)
    return GetLastError();
  transfer.pending = true;
  ++pending_;
  next_ = (next_ + 1) % transfers_.size();
  return ERROR_SUCCESS;
}

DWORD StreamQueue::WaitOldest(HANDLE stop, DWORD timeoutMs, const std::vector<BYTE>** data, DWORD* used,
                              DWORD* error) {
  Transfer& transfer = transfers_[oldest_];
  if (!transfer.pending) return WAIT_FAILED;
  const HANDLE handles[] = {transfer.overlapped.hEvent, stop};
  const DWORD wait = WaitForMultipleObjects(stop != nullptr ? 2 : 1, handles, FALSE, timeoutMs);
  if (wait != WAIT_OBJECT_0) return wait;
  DWORD bytes = 0;
  *error = GetOverlappedResult(pin_, &transfer.overlapped, &bytes, FALSE) ? static_cast<DWORD>(ERROR_SUCCESS)
                                                                          : GetLastError();
  transfer.pending = false;
  --pending_;
  *data = &transfer.data;
  *used = std::min<DWORD>(transfer.header.DataUsed, static_cast<DWORD>(transfer.data.size()));
  oldest_ = (oldest_ + 1) % transfers_.size();
  return WAIT_OBJECT_0;
}

}  // namespace audio
