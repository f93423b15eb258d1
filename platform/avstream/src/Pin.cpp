// Pins: creation with a connection format matched against the pin's ranges, state stepping,
// the frame queue with its leading edge, stream pointers and process dispatch.
#include "KsObjects.h"

#include <algorithm>
#include <cstring>

namespace ks {
namespace {

const KSPIN_DESCRIPTOR_EX* PinDescriptor(const KSFILTER_DESCRIPTOR* filter, ULONG id) {
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const UCHAR*>(filter->PinDescriptors) +
                                                      size_t(id) * filter->PinDescriptorSize);
}

bool IdentifierListed(const KSIDENTIFIER& wanted, ULONG count, const KSIDENTIFIER* list, const GUID& defaultSet) {
  if (count == 0) return wanted.Set == defaultSet && wanted.Id == 0;
  for (ULONG i = 0; i < count; ++i)
    if (list[i].Set == wanted.Set && list[i].Id == wanted.Id) return true;
  return false;
}

bool TakesDataIn(Pin* pin) { return pin->shell.object.DataFlow == KSPIN_DATAFLOW_IN; }

// Completes the frame at the front of the queue. Under the queue lock; the IRP is completed by
// the caller outside it.
PIRP PopFrame(Pin* pin, NTSTATUS status) {
  Frame frame = pin->queue.front();
  pin->queue.pop_front();
  frame.irp->IoStatus.Status = status;
  frame.irp->IoStatus.Information = frame.header->Size;
  return frame.irp;
}

void CompleteFrames(const std::vector<PIRP>& irps) {
  for (PIRP irp : irps) IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Points the leading edge at the front frame. Under the queue lock.
void AimLeadingEdge(Pin* pin) {
  KSSTREAM_POINTER& pointer = pin->leading;
  const Frame& frame = pin->queue.front();
  pointer.Pin = &pin->shell.object;
  pointer.StreamHeader = frame.header;
  pointer.OffsetIn = KSSTREAM_POINTER_OFFSET{};
  pointer.OffsetOut = KSSTREAM_POINTER_OFFSET{};
  auto* data = static_cast<PUCHAR>(frame.header->Data);
  if (TakesDataIn(pin)) {
    pointer.OffsetIn.Data = data + frame.done;
    pointer.OffsetIn.Count = frame.header->DataUsed;
    pointer.OffsetIn.Remaining = frame.header->DataUsed - frame.done;
    pointer.Offset = &pointer.OffsetIn;
  } else {
    pointer.OffsetOut.Data = data + frame.done;
    pointer.OffsetOut.Count = frame.header->FrameExtent;
    pointer.OffsetOut.Remaining = frame.header->FrameExtent - frame.done;
    pointer.Offset = &pointer.OffsetOut;
  }
}

// Calls the pin's Process dispatch, if the pin's flags and state allow it.
void AttemptProcessing(Pin* pin) {
  KSPIN& ksPin = pin->shell.object;
  const KSPIN_DESCRIPTOR_EX* descriptor = ksPin.Descriptor;
  if (descriptor->Dispatch == nullptr || descriptor->Dispatch->Process == nullptr) return;
  if (descriptor->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING) return;
  const KSSTATE lowest = (descriptor->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) ? KSSTATE_RUN : KSSTATE_PAUSE;
  if (ksPin.DeviceState < lowest) return;
  std::lock_guard<std::mutex> guard(pin->processing);
  KIRQL old = PASSIVE_LEVEL;
  const bool raise = (descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) != 0;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  descriptor->Dispatch->Process(&ksPin);
  if (raise) KeLowerIrql(old);
}

// Cancels every queued frame (on the way to KSSTATE_STOP and on close).
void FlushFrames(Pin* pin) {
  std::vector<PIRP> irps;
  {
    std::lock_guard<std::mutex> guard(pin->queueLock);
    if (pin->locked) nt::ReportViolation("KSSTATE_STOP", "the leading edge is still locked by the minidriver");
    pin->locked = false;
    while (!pin->queue.empty()) irps.push_back(PopFrame(pin, STATUS_CANCELLED));
  }
  CompleteFrames(irps);
}

// Runs SetDataFormat for the ranges of the pin that match the format, in order, until one
// accepts it. STATUS_NO_MATCH when none does.
NTSTATUS MatchFormat(Pin* pin, PKSDATAFORMAT oldFormat, const KSDATAFORMAT* format) {
  const KSPIN_DESCRIPTOR_EX* descriptor = pin->shell.object.Descriptor;
  for (ULONG i = 0; i < descriptor->PinDescriptor.DataRangesCount; ++i) {
    const KSDATARANGE* range = descriptor->PinDescriptor.DataRanges[i];
    if (!GuidsMatch(*format, *range)) continue;
    if (descriptor->Dispatch == nullptr || descriptor->Dispatch->SetDataFormat == nullptr) return STATUS_SUCCESS;
    const NTSTATUS status = descriptor->Dispatch->SetDataFormat(&pin->shell.object, oldFormat, nullptr, range, nullptr);
    if (status != STATUS_NO_MATCH) return status;
  }
  return STATUS_NO_MATCH;
}

void DestroyPin(Pin* pin) {
  pin->file->FsContext = nullptr;
  auto& list = pin->filter->pins;
  auto found = std::find(list.begin(), list.end(), pin);
  if (found != list.end()) list.erase(found);
  FreeBag(static_cast<Bag*>(pin->shell.object.Bag));
  delete pin;
}

}  // namespace

NTSTATUS CreatePin(Filter* filter, PIRP irp) {
  const auto* connect = static_cast<const KSPIN_CONNECT*>(irp->AssociatedIrp.SystemBuffer);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // The create parameters are the connect record and the format behind it, EaLength bytes in
  // all: each length is checked before the record behind it is read.
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Create.EaLength;
  if (connect == nullptr || length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  const auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
  if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > length - sizeof(KSPIN_CONNECT))
    return STATUS_INVALID_PARAMETER;
  const KSFILTER_DESCRIPTOR* filterDescriptor = filter->shell.object.Descriptor;
  if (connect->PinId >= filterDescriptor->PinDescriptorsCount) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR_EX* descriptor = PinDescriptor(filterDescriptor, connect->PinId);
  const KSPIN_COMMUNICATION communication = descriptor->PinDescriptor.Communication;
  if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH)
    return STATUS_INVALID_DEVICE_REQUEST;
  if (!IdentifierListed(connect->Interface, descriptor->PinDescriptor.InterfacesCount,
                        descriptor->PinDescriptor.Interfaces, KSINTERFACESETID_Standard) ||
      !IdentifierListed(connect->Medium, descriptor->PinDescriptor.MediumsCount, descriptor->PinDescriptor.Mediums,
                        KSMEDIUMSETID_Standard))
    return STATUS_NO_MATCH;

  Pin* pin = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    ULONG instances = 0;
    for (Pin* open : filter->pins) instances += open->shell.object.Id == connect->PinId;
    if (instances >= descriptor->InstancesPossible) return STATUS_DEVICE_BUSY;
    pin = new Pin;
    pin->shell.hidden = Hidden{Kind::Pin, 0, pin};
    pin->filter = filter;
    pin->file = file;
    filter->pins.push_back(pin);
  }
  pin->format.assign(reinterpret_cast<const UCHAR*>(format), reinterpret_cast<const UCHAR*>(format) + format->FormatSize);
  KSPIN& ksPin = pin->shell.object;
  ksPin.Descriptor = descriptor;
  ksPin.Bag = NewBag();
  ksPin.Context = filter->shell.object.Context;
  ksPin.Id = connect->PinId;
  ksPin.Communication = KSPIN_COMMUNICATION_SINK;
  ksPin.ConnectionIsExternal = TRUE;
  ksPin.ConnectionInterface = connect->Interface;
  ksPin.ConnectionMedium = connect->Medium;
  ksPin.ConnectionPriority = connect->Priority;
  ksPin.ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(pin->format.data());
  ksPin.StreamHeaderSize = sizeof(KSSTREAM_HEADER);
  ksPin.DataFlow = descriptor->PinDescriptor.DataFlow;
  ksPin.DeviceState = KSSTATE_STOP;
  ksPin.ClientState = KSSTATE_STOP;
  file->FsContext = &ksPin;
  // The format is set before the pin's Create dispatch runs.
  NTSTATUS status = MatchFormat(pin, nullptr, ksPin.ConnectionFormat);
  if (NT_SUCCESS(status) && descriptor->Dispatch != nullptr && descriptor->Dispatch->Create != nullptr)
    status = descriptor->Dispatch->Create(&ksPin, irp);
  if (!NT_SUCCESS(status)) {
    file->FsContext = nullptr;
    std::lock_guard<std::recursive_mutex> guard(TreeLock());
    DestroyPin(pin);
  }
  return status;
}

NTSTATUS ClosePin(Pin* pin, PIRP irp) {
  SetPinState(pin, KSSTATE_STOP);
  FlushFrames(pin);
  const KSPIN_DESCRIPTOR_EX* descriptor = pin->shell.object.Descriptor;
  if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Close != nullptr)
    descriptor->Dispatch->Close(&pin->shell.object, irp);
  std::lock_guard<std::recursive_mutex> guard(TreeLock());
  DestroyPin(pin);
  return STATUS_SUCCESS;
}

NTSTATUS CleanupObject(Hidden* object, PFILE_OBJECT file) {
  {
    std::lock_guard<std::mutex> guard(EventsLock());
    std::vector<EventEntry>& events = object->kind == Kind::Filter ? static_cast<Filter*>(object->owner)->events
                                                                   : static_cast<Pin*>(object->owner)->events;
    events.erase(std::remove_if(events.begin(), events.end(),
                                [file](const EventEntry& entry) { return entry.fileObject == file; }),
                 events.end());
  }
  if (object->kind != Kind::Pin) return STATUS_SUCCESS;
  // The queued frames came through the pin's own file: each completes STATUS_CANCELLED, in queue
  // order. Not while the pin processes; and a frame under a leading edge the minidriver holds
  // locked (it may hold it between two processing calls, while its hardware moves the data) stays
  // until the minidriver advances or unlocks it, or the pin stops.
  Pin* pin = static_cast<Pin*>(object->owner);
  std::lock_guard<std::mutex> guard(pin->processing);
  std::vector<PIRP> irps;
  {
    std::lock_guard<std::mutex> queueGuard(pin->queueLock);
    const bool hold = pin->locked && !pin->queue.empty();
    const Frame held = hold ? pin->queue.front() : Frame{};
    if (hold) pin->queue.pop_front();
    while (!pin->queue.empty()) irps.push_back(PopFrame(pin, STATUS_CANCELLED));
    if (hold) pin->queue.push_front(held);
  }
  CompleteFrames(irps);
  return STATUS_SUCCESS;
}

NTSTATUS SetPinState(Pin* pin, KSSTATE state) {
  KSPIN& ksPin = pin->shell.object;
  const KSPIN_DESCRIPTOR_EX* descriptor = ksPin.Descriptor;
  ksPin.ClientState = state;
  // One state at a time, in either direction.
  while (ksPin.DeviceState != state) {
    const KSSTATE from = ksPin.DeviceState;
    const KSSTATE to = static_cast<KSSTATE>(from < state ? from + 1 : from - 1);
    if (descriptor->Dispatch != nullptr && descriptor->Dispatch->SetDeviceState != nullptr) {
      const NTSTATUS status = descriptor->Dispatch->SetDeviceState(&ksPin, to, from);
      if (!NT_SUCCESS(status)) return status;
    }
    ksPin.DeviceState = to;
    if (to == KSSTATE_STOP) FlushFrames(pin);
  }
  // Frames that waited for the pin to reach a state where it processes.
  bool queued;
  {
    std::lock_guard<std::mutex> guard(pin->queueLock);
    queued = !pin->queue.empty();
  }
  if (queued) AttemptProcessing(pin);
  return STATUS_SUCCESS;
}

NTSTATUS SetPinFormat(Pin* pin, const KSDATAFORMAT* format, ULONG size) {
  if (size < sizeof(KSDATAFORMAT) || format->FormatSize > size || format->FormatSize < sizeof(KSDATAFORMAT))
    return STATUS_INVALID_PARAMETER;
  std::vector<UCHAR> old = pin->format;
  pin->format.assign(reinterpret_cast<const UCHAR*>(format), reinterpret_cast<const UCHAR*>(format) + format->FormatSize);
  pin->shell.object.ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(pin->format.data());
  const NTSTATUS status = MatchFormat(pin, reinterpret_cast<PKSDATAFORMAT>(old.data()), pin->shell.object.ConnectionFormat);
  if (!NT_SUCCESS(status)) {
    pin->format = std::move(old);
    pin->shell.object.ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(pin->format.data());
  }
  return status;
}

NTSTATUS PinStreamRequest(Pin* pin, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool write = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_WRITE_STREAM;
  if (write != TakesDataIn(pin)) return STATUS_INVALID_DEVICE_REQUEST;
  auto* header = static_cast<PKSSTREAM_HEADER>(irp->UserBuffer);
  if (header == nullptr || stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KSSTREAM_HEADER) ||
      header->Size < sizeof(KSSTREAM_HEADER))
    return STATUS_INVALID_PARAMETER;
  if (header->DataUsed > header->FrameExtent) return STATUS_INVALID_PARAMETER;
  if (pin->shell.object.DeviceState == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  if (!write) header->DataUsed = 0;
  IoMarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> guard(pin->queueLock);
    pin->queue.push_back(Frame{irp, header, 0});
  }
  AttemptProcessing(pin);
  return STATUS_PENDING;
}

}  // namespace ks

PKSSTREAM_POINTER NTAPI KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    nt::ReportViolation("KsPinGetLeadingEdgeStreamPointer", "called above DISPATCH_LEVEL");
    return nullptr;
  }
  ks::Pin* internal = ks::PinOf(pin);
  std::lock_guard<std::mutex> guard(internal->queueLock);
  if (internal->queue.empty()) return nullptr;
  ks::AimLeadingEdge(internal);
  if (state == KSSTREAM_POINTER_STATE_LOCKED) internal->locked = true;
  return &internal->leading;
}

NTSTATUS NTAPI KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER streamPointer, ULONG inUsed, ULONG outUsed,
                                                      BOOLEAN eject) {
  ks::Pin* pin = ks::PinOf(streamPointer->Pin);
  // At most one frame leaves: no list is allocated on this path, which runs once per frame.
  PIRP done = nullptr;
  {
    std::lock_guard<std::mutex> guard(pin->queueLock);
    if (!pin->locked || pin->queue.empty()) {
      nt::ReportViolation("KsStreamPointerAdvanceOffsetsAndUnlock", "the stream pointer is not locked");
      return STATUS_UNSUCCESSFUL;
    }
    ks::Frame& frame = pin->queue.front();
    const bool in = ks::TakesDataIn(pin);
    const ULONG used = in ? inUsed : outUsed;
    const ULONG room = in ? frame.header->DataUsed - frame.done : frame.header->FrameExtent - frame.done;
    if ((in ? outUsed : inUsed) != 0 || used > room)
      nt::ReportViolation("KsStreamPointerAdvanceOffsetsAndUnlock",
                          "advanced past the frame (" + std::to_string(used) + " of " + std::to_string(room) + ")");
    frame.done += std::min(used, room);
    if (!in) frame.header->DataUsed = frame.done;
    const bool finished = in ? frame.done == frame.header->DataUsed : frame.done == frame.header->FrameExtent;
    pin->locked = false;
    if (eject || finished) done = ks::PopFrame(pin, STATUS_SUCCESS);
  }
  if (done != nullptr) IoCompleteRequest(done, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

VOID NTAPI KsStreamPointerUnlock(PKSSTREAM_POINTER streamPointer, BOOLEAN eject) {
  ks::Pin* pin = ks::PinOf(streamPointer->Pin);
  PIRP done = nullptr;
  {
    std::lock_guard<std::mutex> guard(pin->queueLock);
    if (!pin->locked || pin->queue.empty()) {
      nt::ReportViolation("KsStreamPointerUnlock", "the stream pointer is not locked");
      return;
    }
    pin->locked = false;
    if (eject) done = ks::PopFrame(pin, STATUS_SUCCESS);
  }
  if (done != nullptr) IoCompleteRequest(done, IO_NO_INCREMENT);
}

NTSTATUS NTAPI KsPinGetAvailableByteCount(PKSPIN pin, PLONG inputDataBytes, PLONG outputBufferBytes) {
  ks::Pin* internal = ks::PinOf(pin);
  ULONGLONG in = 0, out = 0;
  {
    std::lock_guard<std::mutex> guard(internal->queueLock);
    for (const ks::Frame& frame : internal->queue) {
      if (ks::TakesDataIn(internal))
        in += frame.header->DataUsed - frame.done;
      else
        out += frame.header->FrameExtent - frame.done;
    }
  }
  if (inputDataBytes != nullptr) *inputDataBytes = static_cast<LONG>(in);
  if (outputBufferBytes != nullptr) *outputBufferBytes = static_cast<LONG>(out);
  return STATUS_SUCCESS;
}

VOID NTAPI KsPinAcquireProcessingMutex(PKSPIN pin) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    nt::ReportViolation("KsPinAcquireProcessingMutex", "called above PASSIVE_LEVEL");
    return;
  }
  ks::PinOf(pin)->processing.lock();
}

VOID NTAPI KsPinReleaseProcessingMutex(PKSPIN pin) { ks::PinOf(pin)->processing.unlock(); }
