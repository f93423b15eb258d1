// The kernel-streaming (AVStream) subset that a minidriver calls: descriptors, the KS objects
// (device, filter factory, filter, pin), object bags, the device mutex, automation tables with
// property and event sets, data formats and ranges, pin states, frame queues and stream pointers.
//
// Records keep the documented field order; records with pointers widen them on a 64-bit build,
// pointer-free records (formats, ranges, framing) keep their documented sizes.
#pragma once

#include <wdm.h>

// Identifiers (properties, methods, events, interfaces, mediums).
typedef struct {
  union {
    struct {
      GUID Set;
      ULONG Id;
      ULONG Flags;
    };
    LONGLONG Alignment;
  };
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;
static_assert(sizeof(KSIDENTIFIER) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001u
#define KSPROPERTY_TYPE_SET 0x00000002u
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200u
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000u
#define KSEVENT_TYPE_ENABLE 0x00000001u
#define KSEVENT_TYPE_TOPOLOGY 0x10000000u

// A property addressed to a pin of a filter, and to a node.
typedef struct {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
typedef struct {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
} KSP_NODE, *PKSP_NODE, KSNODEPROPERTY, *PKSNODEPROPERTY;
typedef struct {
  KSNODEPROPERTY NodeProperty;
  LONG Channel;
  ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
typedef struct {
  KSEVENT Event;
  ULONG NodeId;
  ULONG Reserved;
} KSE_NODE, *PKSE_NODE;
static_assert(sizeof(KSP_PIN) == 32 && sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);

typedef struct {
  ULONG Size;
  ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// Data formats and ranges.
typedef union {
  struct {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);
#define KSDATAFORMAT_ATTRIBUTES 0x00000002u

typedef struct {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

typedef struct {
  KSDATARANGE DataRange;
  GUID Technology;
  ULONG Channels;
  ULONG Notes;
  ULONG ChannelMask;
} KSDATARANGE_MUSIC, *PKSDATARANGE_MUSIC;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96);

typedef PVOID KSOBJECT_BAG;
typedef PVOID KSDEVICE_HEADER;
typedef VOID NTAPI KSFREE_ROUTINE(PVOID item);
typedef KSFREE_ROUTINE* PFNKSFREE;

// Property, method and event tables.
typedef NTSTATUS NTAPI KSPROPERTY_HANDLER(PIRP irp, PKSIDENTIFIER request, PVOID data);
typedef KSPROPERTY_HANDLER* PFNKSHANDLER;

typedef struct {
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

typedef struct {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

typedef struct {
  ULONG SteppingDelta;
  ULONG Reserved;
  union {
    struct {
      LONG SignedMinimum;
      LONG SignedMaximum;
    };
    struct {
      ULONG UnsignedMinimum;
      ULONG UnsignedMaximum;
    };
  } Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

#define KSPROPERTY_MEMBER_RANGES 0x00000001u
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002u
#define KSPROPERTY_MEMBER_VALUES 0x00000003u
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001u
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002u

typedef struct {
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct {
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

typedef struct {
  ULONG PropertyId;
  union {
    PFNKSHANDLER GetPropertyHandler;
    BOOLEAN GetSupported;
  };
  ULONG MinProperty;
  ULONG MinData;
  union {
    PFNKSHANDLER SetPropertyHandler;
    BOOLEAN SetSupported;
  };
  const KSPROPERTY_VALUES* Values;
  ULONG RelationsCount;
  const KSPROPERTY* Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const VOID* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

struct _KSEVENT_ENTRY;
typedef NTSTATUS NTAPI KSADDEVENT_HANDLER(PIRP irp, struct KSEVENTDATA_* eventData, struct _KSEVENT_ENTRY* entry);
typedef VOID NTAPI KSREMOVEEVENT_HANDLER(PFILE_OBJECT fileObject, struct _KSEVENT_ENTRY* entry);

typedef struct {
  ULONG EventId;
  ULONG DataInput;
  ULONG ExtraEntryData;
  PVOID AddHandler;
  PVOID RemoveHandler;
  PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

typedef struct {
  const GUID* Set;
  ULONG EventsCount;
  const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

typedef struct {
  const GUID* Set;
  ULONG MethodsCount;
  const VOID* MethodItem;
  ULONG FastIoCount;
  const VOID* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;

typedef struct {
  ULONG PropertySetsCount;
  ULONG PropertyItemSize;
  const KSPROPERTY_SET* PropertySets;
  ULONG MethodSetsCount;
  ULONG MethodItemSize;
  const KSMETHOD_SET* MethodSets;
  ULONG EventSetsCount;
  ULONG EventItemSize;
  const KSEVENT_SET* EventSets;
  PVOID Alignment;
} KSAUTOMATION_TABLE, *PKSAUTOMATION_TABLE;

// Event data of a client: how to signal it. Only event objects (a KEVENT) are signalled here.
#define KSEVENTF_EVENT_HANDLE 0x00000001u
#define KSEVENTF_SEMAPHORE_HANDLE 0x00000002u
#define KSEVENTF_EVENT_OBJECT 0x00000004u
typedef struct KSEVENTDATA_ {
  ULONG NotificationType;
  union {
    struct {
      HANDLE Event;
      ULONG_PTR Reserved[2];
    } EventHandle;
    struct {
      PVOID Event;
      KPRIORITY Increment;
      ULONG_PTR Reserved;
    } EventObject;
    struct {
      PVOID Unused;
      LONG_PTR Alignment[2];
    } Alignment;
  };
} KSEVENTDATA, *PKSEVENTDATA;

// Topology.
typedef struct {
  const KSAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
#if defined(__LP64__) || defined(_WIN64)
  PVOID Alignment;
#endif
} KSNODE_DESCRIPTOR, *PKSNODE_DESCRIPTOR;

typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;
#define KSFILTER_NODE 0xFFFFFFFFu
#define KSNODEPIN_STANDARD_IN 1
#define KSNODEPIN_STANDARD_OUT 0

// Pins.
typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT } KSPIN_DATAFLOW;
typedef enum {
  KSPIN_COMMUNICATION_NONE,
  KSPIN_COMMUNICATION_SINK,
  KSPIN_COMMUNICATION_SOURCE,
  KSPIN_COMMUNICATION_BOTH,
  KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION;
typedef enum { KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN } KSSTATE, *PKSSTATE;

#define KSINTERFACE_STANDARD_STREAMING 0
#define KSINTERFACE_STANDARD_LOOPED_STREAMING 1

typedef struct {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSDATARANGE* ConstrainedDataRanges;
    };
  };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

// Allocator framing.
typedef struct {
  ULONG MinFrameSize;
  ULONG MaxFrameSize;
  ULONG Stepping;
} KS_FRAMING_RANGE;
typedef struct {
  KS_FRAMING_RANGE Range;
  ULONG InPlaceWeight;
  ULONG NotInPlaceWeight;
} KS_FRAMING_RANGE_WEIGHTED;
typedef struct {
  ULONG RatioNumerator;
  ULONG RatioDenominator;
  ULONG RatioConstantMargin;
} KS_COMPRESSION;
typedef struct {
  GUID MemoryType;
  GUID BusType;
  ULONG MemoryFlags;
  ULONG BusFlags;
  ULONG Flags;
  ULONG Frames;
  union {
    ULONG FileAlignment;
    LONG FramePitch;
  };
  ULONG MemoryTypeWeight;
  KS_FRAMING_RANGE PhysicalRange;
  KS_FRAMING_RANGE_WEIGHTED FramingRange;
} KS_FRAMING_ITEM;
typedef struct {
  ULONG CountItems;
  ULONG PinFlags;
  KS_COMPRESSION OutputCompression;
  ULONG PinWeight;
  KS_FRAMING_ITEM FramingItem[1];
} KSALLOCATOR_FRAMING_EX, *PKSALLOCATOR_FRAMING_EX;
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002u

// Stream headers and stream pointers.
typedef struct {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME;

typedef struct {
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
#if defined(__LP64__) || defined(_WIN64)
  ULONG Reserved;
#endif
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

// KSSTREAM_HEADER OptionsFlags: the frame is the last of the stream.
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200

typedef struct {
  union {
    PUCHAR Data;
    PVOID Mappings;
  };
#if !defined(__LP64__) && !defined(_WIN64)
  PVOID Alignment;
#endif
  ULONG Count;
  ULONG Remaining;
} KSSTREAM_POINTER_OFFSET, *PKSSTREAM_POINTER_OFFSET;

struct _KSPIN;
typedef struct {
  PVOID Context;
  struct _KSPIN* Pin;
  PKSSTREAM_HEADER StreamHeader;
  PKSSTREAM_POINTER_OFFSET Offset;  // OffsetIn for pins that take data in, OffsetOut otherwise
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
} KSSTREAM_POINTER, *PKSSTREAM_POINTER;

typedef enum { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED } KSSTREAM_POINTER_STATE;

// Objects and dispatch tables.
struct _KSDEVICE;
struct _KSFILTERFACTORY;
struct _KSFILTER;
typedef struct _KSDEVICE KSDEVICE, *PKSDEVICE;
typedef struct _KSFILTERFACTORY KSFILTERFACTORY, *PKSFILTERFACTORY;
typedef struct _KSFILTER KSFILTER, *PKSFILTER;
typedef struct _KSPIN KSPIN, *PKSPIN;

typedef NTSTATUS NTAPI KSDEVICECREATE(PKSDEVICE device);
typedef NTSTATUS NTAPI KSDEVICEPNPSTART(PKSDEVICE device, PIRP irp, PVOID translatedResources,
                                        PVOID untranslatedResources);
typedef NTSTATUS NTAPI KSDEVICE_IRP(PKSDEVICE device, PIRP irp);
typedef VOID NTAPI KSDEVICE_IRP_VOID(PKSDEVICE device, PIRP irp);
typedef NTSTATUS NTAPI KSDEVICEQUERYCAPABILITIES(PKSDEVICE device, PIRP irp, PVOID capabilities);
typedef NTSTATUS NTAPI KSDEVICEQUERYPOWER(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE deviceTo,
                                          DEVICE_POWER_STATE deviceFrom, SYSTEM_POWER_STATE systemTo,
                                          SYSTEM_POWER_STATE systemFrom, ULONG action);
typedef VOID NTAPI KSDEVICESETPOWER(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

typedef struct {
  KSDEVICECREATE* Add;
  KSDEVICEPNPSTART* Start;
  KSDEVICE_IRP* PostStart;
  KSDEVICE_IRP* QueryStop;
  KSDEVICE_IRP_VOID* CancelStop;
  KSDEVICE_IRP_VOID* Stop;
  KSDEVICE_IRP* QueryRemove;
  KSDEVICE_IRP_VOID* CancelRemove;
  KSDEVICE_IRP_VOID* Remove;
  KSDEVICEQUERYCAPABILITIES* QueryCapabilities;
  KSDEVICE_IRP_VOID* SurpriseRemoval;
  KSDEVICEQUERYPOWER* QueryPower;
  KSDEVICESETPOWER* SetPower;
  KSDEVICE_IRP* QueryInterface;
} KSDEVICE_DISPATCH, *PKSDEVICE_DISPATCH;

struct _KSFILTER_DESCRIPTOR;
typedef struct {
  const KSDEVICE_DISPATCH* Dispatch;
  ULONG FilterDescriptorsCount;
  const struct _KSFILTER_DESCRIPTOR* const* FilterDescriptors;
  ULONG Version;
  ULONG Flags;
  PVOID Alignment;
} KSDEVICE_DESCRIPTOR, *PKSDEVICE_DESCRIPTOR;
#define KSDEVICE_DESCRIPTOR_VERSION 0x100

struct _KSDEVICE {
  const KSDEVICE_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};

typedef NTSTATUS NTAPI KSFILTERIRP(PKSFILTER filter, PIRP irp);
typedef NTSTATUS NTAPI KSFILTERPROCESS(PKSFILTER filter, PVOID index);
typedef NTSTATUS NTAPI KSFILTERVOID(PKSFILTER filter);
typedef struct {
  KSFILTERIRP* Create;
  KSFILTERIRP* Close;
  KSFILTERPROCESS* Process;
  KSFILTERVOID* Reset;
} KSFILTER_DISPATCH, *PKSFILTER_DISPATCH;

typedef NTSTATUS NTAPI KSPINIRP(PKSPIN pin, PIRP irp);
typedef NTSTATUS NTAPI KSPINPROCESS(PKSPIN pin);
typedef VOID NTAPI KSPINVOID(PKSPIN pin);
typedef NTSTATUS NTAPI KSPINSETDATAFORMAT(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributeList,
                                          const KSDATARANGE* dataRange, const struct _KSATTRIBUTE_LIST* attributeRange);
typedef NTSTATUS NTAPI KSPINSETDEVICESTATE(PKSPIN pin, KSSTATE toState, KSSTATE fromState);
typedef struct {
  KSPINIRP* Create;
  KSPINIRP* Close;
  KSPINPROCESS* Process;
  KSPINVOID* Reset;
  KSPINSETDATAFORMAT* SetDataFormat;
  KSPINSETDEVICESTATE* SetDeviceState;
  KSPINVOID* Connect;
  KSPINVOID* Disconnect;
  const VOID* Clock;
  const VOID* Allocator;
} KSPIN_DISPATCH, *PKSPIN_DISPATCH;

// The intersection handler of a pin: the filter is the context.
typedef NTSTATUS NTAPI KSINTERSECTHANDLEREX(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerDataRange,
                                            PKSDATARANGE descriptorDataRange, ULONG bufferSize, PVOID data,
                                            PULONG dataSize);
typedef KSINTERSECTHANDLEREX* PFNKSINTERSECTHANDLEREX;

typedef struct {
  const KSPIN_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR PinDescriptor;
  ULONG Flags;
  ULONG InstancesPossible;
  ULONG InstancesNecessary;
  const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
  PFNKSINTERSECTHANDLEREX IntersectHandler;
} KSPIN_DESCRIPTOR_EX, *PKSPIN_DESCRIPTOR_EX;

#define KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING 0x00000001u
#define KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING 0x00000010u
#define KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY 0x00010000u
#define KSPIN_FLAG_IMPLEMENT_CLOCK 0x00400000u

typedef struct _KSFILTER_DESCRIPTOR {
  const KSFILTER_DISPATCH* Dispatch;
  const KSAUTOMATION_TABLE* AutomationTable;
  ULONG Version;
  ULONG Flags;
  const GUID* ReferenceGuid;
  ULONG PinDescriptorsCount;
  ULONG PinDescriptorSize;
  const KSPIN_DESCRIPTOR_EX* PinDescriptors;
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG NodeDescriptorsCount;
  ULONG NodeDescriptorSize;
  const KSNODE_DESCRIPTOR* NodeDescriptors;
  ULONG ConnectionsCount;
  const KSTOPOLOGY_CONNECTION* Connections;
  const KSIDENTIFIER* ComponentId;
} KSFILTER_DESCRIPTOR, *PKSFILTER_DESCRIPTOR;
#define KSFILTER_DESCRIPTOR_VERSION 0xFFFFFFFFu

struct _KSFILTERFACTORY {
  const KSFILTER_DESCRIPTOR* FilterDescriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

struct _KSFILTER {
  const KSFILTER_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};

typedef struct {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
} KSPRIORITY;

struct _KSPIN {
  const KSPIN_DESCRIPTOR_EX* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  ULONG Id;
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  PKSDATAFORMAT ConnectionFormat;
  PKSMULTIPLE_ITEM AttributeList;
  ULONG StreamHeaderSize;
  KSPIN_DATAFLOW DataFlow;
  KSSTATE DeviceState;
  ULONG ResetState;
  KSSTATE ClientState;
};

// What a client sends to create a pin; the data format follows it.
typedef struct {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;
  KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

// Driver entry and objects.
NTSTATUS NTAPI KsInitializeDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                  const KSDEVICE_DESCRIPTOR* descriptor);
VOID NTAPI KsAcquireDevice(PKSDEVICE device);
VOID NTAPI KsReleaseDevice(PKSDEVICE device);
// Adds an item to a bag; the free routine (ExFreePool when null) runs when the last bag that
// holds the item lets it go. The bags of an object are emptied when the object goes, the items
// freed in the reverse order of their addition.
NTSTATUS NTAPI KsAddItemToObjectBag(KSOBJECT_BAG objectBag, PVOID item, PFNKSFREE free);
NTSTATUS NTAPI KsCreateFilterFactory(PDEVICE_OBJECT deviceObject, const KSFILTER_DESCRIPTOR* descriptor,
                                     PWSTR referenceString, PVOID securityDescriptor, ULONG createItemFlags,
                                     PVOID sleepCallback, PVOID wakeCallback, PKSFILTERFACTORY* filterFactory);
NTSTATUS NTAPI KsFreeObjectCreateItemsByContext(KSDEVICE_HEADER header, PVOID context);
// The parent of a filter factory (device), filter (factory) or pin (filter); null for a device.
PVOID NTAPI KsGetParent(PVOID object);
PKSDEVICE NTAPI KsGetDevice(PVOID object);
PKSFILTER NTAPI KsPinGetParentFilter(PKSPIN pin);
// The filter (or the parent filter of the pin) that an IRP is addressed to; null for others.
PKSFILTER NTAPI KsGetFilterFromIrp(PIRP irp);
PKSPIN NTAPI KsGetPinFromIrp(PIRP irp);

// Signals the clients that enabled the event on the object (a filter or pin): every entry of
// the set (any set when null) and id. The callback, if any, decides per entry.
typedef BOOLEAN NTAPI KSGENERATEEVENT_CALLBACK(PVOID context, struct _KSEVENT_ENTRY* eventEntry);
VOID NTAPI KsGenerateEvents(PVOID object, const GUID* eventSet, ULONG eventId, ULONG dataSize, PVOID data,
                            KSGENERATEEVENT_CALLBACK* callBack, PVOID callBackContext);

// Frame queues.
PKSSTREAM_POINTER NTAPI KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state);
NTSTATUS NTAPI KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER streamPointer, ULONG inUsed, ULONG outUsed,
                                                      BOOLEAN eject);
VOID NTAPI KsStreamPointerUnlock(PKSSTREAM_POINTER streamPointer, BOOLEAN eject);
NTSTATUS NTAPI KsPinGetAvailableByteCount(PKSPIN pin, PLONG inputDataBytes, PLONG outputBufferBytes);
VOID NTAPI KsPinAcquireProcessingMutex(PKSPIN pin);
VOID NTAPI KsPinReleaseProcessingMutex(PKSPIN pin);

// The requests a client sends to a KS object (IRP_MJ_DEVICE_CONTROL, METHOD_NEITHER: the request
// in Type3InputBuffer, the data in UserBuffer).
#define IOCTL_KS_PROPERTY 0x002F0003u
#define IOCTL_KS_ENABLE_EVENT 0x002F0007u
#define IOCTL_KS_DISABLE_EVENT 0x002F000Bu
#define IOCTL_KS_WRITE_STREAM 0x002F8013u
#define IOCTL_KS_READ_STREAM 0x002F4017u

// The name under a filter that a client opens to create a pin (with the connect record and the
// format as the create's input).
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"
