// Stand-in extension: the client side of kernel streaming, for tests and tools. It does what an
// audio program does through the system's KS proxy: open a filter by the symbolic link of one of
// its interfaces, ask a pin for a format that fits (data intersection), create a pin with a
// format, step its state, queue frames and get them back with the bytes used, send properties to
// filters, pins and nodes, and enable events. Every request travels as an IRP through the
// device's stack to ks.sys's dispatch routines.
//
// Calls are made at PASSIVE_LEVEL, from any thread.
#pragma once

#include <ks.h>

#include <string>
#include <vector>

namespace ksclient {

// An open filter or pin.
struct Object;

// Opens the filter behind an enabled device interface ("\??\...\<reference string>").
// STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface has that link.
NTSTATUS OpenFilter(const std::u16string& symbolicLink, Object** filter);
// Creates a pin of a filter with a data format (FormatSize bytes). The connection uses the
// standard streaming interface and the standard medium unless given.
NTSTATUS CreatePin(Object* filter, ULONG pinId, const KSDATAFORMAT* format, Object** pin);
NTSTATUS CreatePin(Object* filter, const KSPIN_CONNECT& connect, const KSDATAFORMAT* format, Object** pin);
// Closes a pin or a filter as closing its last handle does: IRP_MJ_CLEANUP, then IRP_MJ_CLOSE (a
// filter's open pins are closed with it; their objects stay the caller's to close, and every
// request on them then fails).
NTSTATUS Close(Object* object);
// IRP_MJ_CLEANUP alone, as when the last handle of a file closes while a reference keeps the
// file (its close comes with Close): a pin's queued frames come back cancelled.
NTSTATUS Cleanup(Object* object);

// Sends a property request (a KSPROPERTY, KSP_PIN, KSP_NODE... of requestSize bytes). `returned`
// receives the IRP's Information (bytes written, or the size needed).
NTSTATUS Property(Object* object, const void* request, ULONG requestSize, void* data, ULONG dataSize,
                  ULONG* returned);
// KSPROPERTY_PIN_DATAINTERSECTION on a filter's pin with the caller's ranges.
NTSTATUS Intersect(Object* filter, ULONG pinId, const std::vector<const KSDATARANGE*>& ranges, void* data,
                   ULONG dataSize, ULONG* returned);
NTSTATUS SetState(Object* pin, KSSTATE state);
NTSTATUS GetState(Object* pin, KSSTATE* state);

// Enables an event (a KSEVENT or KSE_NODE of requestSize bytes) with the caller's event data,
// which must stay valid until the event is disabled or the object closed.
NTSTATUS EnableEvent(Object* object, const void* request, ULONG requestSize, KSEVENTDATA* data);
NTSTATUS DisableEvent(Object* object, KSEVENTDATA* data);

// A frame in flight: the caller fills the header (Data, FrameExtent, DataUsed for data that goes
// to the device); when the pin gives the frame back, Status holds the result, the header its
// DataUsed, and Done is signalled.
struct Frame {
  KSSTREAM_HEADER Header;
  NTSTATUS Status;
  KEVENT Done;
};
// Queues a frame on a pin (written to a pin that takes data in, read from one that gives data
// out). STATUS_PENDING while the frame is queued; any other status: the frame was refused and
// Done is set.
NTSTATUS QueueFrame(Object* pin, Frame* frame);

}  // namespace ksclient
