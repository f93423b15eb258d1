// ks.sys's own records of the KS objects. Every public KS object (KSDEVICE, KSFILTERFACTORY,
// KSFILTER, KSPIN) sits right after a hidden header that names its kind and its owner, so that a
// pointer a minidriver hands back leads to our record.
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <kernel/standin.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#ifndef STATUS_DEVICE_NOT_CONNECTED
#define STATUS_DEVICE_NOT_CONNECTED KNT_STATUS(0xC000009Du)
#endif

namespace ks {

enum class Kind : uint32_t { Device = 0x4B446576, FilterFactory = 0x4B466163, Filter = 0x4B46696C, Pin = 0x4B50696E };

struct Hidden {
  Kind kind;
  uint32_t reserved;
  void* owner;
};
static_assert(sizeof(Hidden) == 16);

// A public KS object with its hidden header in front.
template <class T>
struct Shell {
  Hidden hidden;
  T object;
};

// The header of a public object; null when the pointer is not one of ours.
Hidden* HiddenOf(const void* object);

// An object bag: the items it holds, in the order they were added.
struct Bag {
  std::vector<PVOID> items;
};
Bag* NewBag();
// Lets every item go, newest first, and deletes the bag.
void FreeBag(Bag* bag);

struct Device;
struct FilterFactory;
struct Filter;
struct Pin;

// An enabled event of a client.
struct EventEntry {
  GUID set;
  ULONG id;
  ULONG nodeId;  // KSFILTER_NODE when not addressed to a node
  PKSEVENTDATA data;
  PFILE_OBJECT fileObject;
};

struct Device {
  Shell<KSDEVICE> shell;
  std::recursive_mutex mutex;
  std::vector<FilterFactory*> factories;
  // The requests inside a dispatch routine of ks.sys for the device's filters and pins (its
  // rundown): removal waits until there are none, and none enters once removal has begun.
  std::mutex rundownLock;
  std::condition_variable rundownIdle;
  int active = 0;
  bool removing = false;
};

struct FilterFactory {
  Shell<KSFILTERFACTORY> shell;
  Device* device;
  std::u16string reference;
  std::vector<UNICODE_STRING> links;  // the enabled interfaces of the categories
  std::vector<Filter*> filters;
};

struct Filter {
  Shell<KSFILTER> shell;
  FilterFactory* factory;
  PFILE_OBJECT file;  // the client's handle, forgotten when the filter goes
  std::vector<Pin*> pins;
  std::vector<EventEntry> events;
};

// A frame a client queued: its IRP, its header and how far the leading edge has come in it.
struct Frame {
  PIRP irp;
  PKSSTREAM_HEADER header;
  ULONG done;  // bytes consumed (pins that take data in) or filled (pins that give data out)
};

struct Pin {
  Shell<KSPIN> shell;
  Filter* filter;
  PFILE_OBJECT file;  // the client's handle, forgotten when the pin goes
  std::mutex processing;  // the processing mutex
  std::mutex queueLock;   // the frame queue and the leading edge
  std::deque<Frame> queue;
  KSSTREAM_POINTER leading{};
  bool locked = false;
  std::vector<UCHAR> format;  // the connection format
  std::vector<EventEntry> events;
};

inline Device* DeviceOf(PKSDEVICE device) { return static_cast<Device*>(HiddenOf(device)->owner); }
inline Filter* FilterOf(PKSFILTER filter) { return static_cast<Filter*>(HiddenOf(filter)->owner); }
inline Pin* PinOf(PKSPIN pin) { return static_cast<Pin*>(HiddenOf(pin)->owner); }

// One lock over the object tree (factories, filters, pins, event lists) for the lookups that
// cross objects.
std::recursive_mutex& TreeLock();
// The lock of the event lists of filters and pins. Events are generated under it alone, not under
// the tree lock, so that a minidriver may generate them while it holds a lock of its own that its
// close path also takes (ks.sys holds the tree lock while it closes objects).
std::mutex& EventsLock();

// The filter or pin that a request's file object names, held for the duration of the request
// against the device's removal (which closes every filter and pin). The lookup is made under
// the tree lock, so a file whose object ks.sys has closed names nothing. Empty when the file
// names no filter or pin, or when the device is being removed (then Removing() is true).
class ObjectReference {
 public:
  explicit ObjectReference(PFILE_OBJECT file);
  ~ObjectReference();
  ObjectReference(const ObjectReference&) = delete;
  ObjectReference& operator=(const ObjectReference&) = delete;
  Hidden* Object() const { return object_; }
  bool Removing() const { return removing_; }

 private:
  Hidden* object_ = nullptr;
  Device* device_ = nullptr;
  bool removing_ = false;
};
Device* DeviceOfObject(Hidden* object);
// Enters and leaves the device's rundown; EnterRundown is false once removal has begun.
bool EnterRundown(Device* device);
void LeaveRundown(Device* device);

// Dispatch of requests to filters and pins (Automation.cpp, Filter.cpp, Pin.cpp).
NTSTATUS CreateFilter(Device* device, PIRP irp);
NTSTATUS CreatePin(Filter* filter, PIRP irp);
// The IRP is the client's close request, or null when ks.sys closes the object on its own.
NTSTATUS CloseFilter(Filter* filter, PIRP irp);
NTSTATUS ClosePin(Pin* pin, PIRP irp);
// IRP_MJ_CLEANUP of a filter's or pin's file: the events enabled through the file are
// disabled, and a pin's queued frames (all of them its file's) are cancelled.
NTSTATUS CleanupObject(Hidden* object, PFILE_OBJECT file);
NTSTATUS DeviceControl(PIRP irp);
NTSTATUS PinStreamRequest(Pin* pin, PIRP irp);
NTSTATUS SetPinState(Pin* pin, KSSTATE state);
NTSTATUS SetPinFormat(Pin* pin, const KSDATAFORMAT* format, ULONG size);
NTSTATUS Intersect(Filter* filter, PIRP irp, PKSP_PIN request, ULONG requestSize, PVOID data, ULONG dataSize);
// KSPROPSETID_Pin gets other than the intersection, answered from the pin descriptors; false when
// the id is not one of them.
bool PinFactoryProperty(Filter* filter, PIRP irp, PKSPROPERTY request, ULONG requestSize, PVOID data, ULONG dataSize,
                        NTSTATUS* status);
// KSPROPSETID_Topology gets, answered from the filter descriptor; false for an id it does not answer.
bool TopologyProperty(Filter* filter, PIRP irp, PKSPROPERTY request, ULONG requestSize, PVOID data, ULONG dataSize,
                      NTSTATUS* status);
// Copies a value of `size` bytes out, or says how many bytes it needs (the size query).
NTSTATUS AnswerValue(PIRP irp, const void* value, ULONG size, PVOID data, ULONG dataSize);
void DestroyFactory(FilterFactory* factory);
bool GuidsMatch(const KSDATARANGE& a, const KSDATARANGE& b);

}  // namespace ks
