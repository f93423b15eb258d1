// StreamingDevice: the per-unit object of tavornks, the KSDEVICE's context. It binds the unit to
// the lower driver at start (IRP_MN_QUERY_INTERFACE), keeps the endpoint table and the settings,
// owns the filter factories it made, keeps the list of open filters and their pins, follows power
// changes and implements the DeviceCallbackInterface the lower driver calls.
#pragma once

#include "DeferredCall.h"
#include "DriverObject.h"

#include <LowerDeviceInterface.h>

class StreamingFilter;
class StreamPin;
class EndpointFilterFactory;

class StreamingDevice : public DriverObjectBase {
 public:
  explicit StreamingDevice(PKSDEVICE device);
  ~StreamingDevice() override;

  // KS device dispatch (PASSIVE_LEVEL, one at a time).
  static NTSTATUS NTAPI DispatchAdd(PKSDEVICE device);
  static NTSTATUS NTAPI DispatchStart(PKSDEVICE device, PIRP irp, PVOID translated, PVOID untranslated);
  static VOID NTAPI DispatchStop(PKSDEVICE device, PIRP irp);
  static VOID NTAPI DispatchRemove(PKSDEVICE device, PIRP irp);
  static VOID NTAPI DispatchSetPower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

  // The device of a KS object (device, factory, filter or pin); null when it has none.
  static StreamingDevice* FromObject(PVOID ksObject);

  PKSDEVICE KsDevice() const { return m_device; }

  // Operations
  // Reads the settings again (nothing without a lower interface). On Windows Vista and later
  // both rate bounds become the current rate, and a changed rate rewrites the endpoints' engine
  // formats. PASSIVE_LEVEL.
  VOID RefreshSettings();
  // A copy of the settings as they are now (any IRQL up to DISPATCH_LEVEL).
  VOID Settings(DeviceSettings* settings);
  // Rewrites the stored engine formats of this unit's capture or render endpoints with the
  // current rate. PASSIVE_LEVEL.
  VOID UpdateEngineFormats(BOOLEAN capture);

  // The lower interface with a reference held for the call, or null when the device is not bound
  // (before a start, after a failed start or a stop). Every call down goes through one:
  // `LowerCall lower(device); if (!lower) return STATUS_DEVICE_NOT_READY; lower->...`.
  class LowerCall {
   public:
    explicit LowerCall(StreamingDevice* device);
    ~LowerCall();
    LowerCall(const LowerCall&) = delete;
    LowerCall& operator=(const LowerCall&) = delete;
    explicit operator bool() const { return m_lower != nullptr; }
    LowerDeviceInterface* operator->() const { return m_lower; }
    LowerDeviceInterface* Get() const { return m_lower; }

   private:
    StreamingDevice* m_device;
    LowerDeviceInterface* m_lower;
  };

  // The filter and pin lists. Filters and pins insert and remove themselves; walks hold the list
  // lock, so a filter or pin that is being closed waits until the walk has left it.
  VOID InsertFilter(StreamingFilter* filter);
  VOID RemoveFilter(StreamingFilter* filter);
  VOID InsertPin(StreamingFilter* filter, StreamPin* pin);
  VOID RemovePin(StreamPin* pin);

  // The filter factories this device made, so that a later start replaces them.
  VOID InsertFactory(EndpointFilterFactory* factory);
  VOID RemoveFactory(EndpointFilterFactory* factory);

 private:
  // The callback object the lower driver calls; its address is what the lower driver receives.
  class Callback : public DeviceCallbackInterface {
   public:
    explicit Callback(StreamingDevice* device) : m_owner(device) {}
    ULONG GetVersion() override;
    BufferDescriptor* AcquireBuffer(PVOID streamContext) override;
    VOID ReleaseBuffer(PVOID streamContext, BufferDescriptor* buffer) override;
    VOID UnlockBuffer(PVOID streamContext, BufferDescriptor* buffer) override;
    VOID SettingsChanged(const DeviceSettings* settings) override;
    VOID ControlChanged(ULONG keyA, ULONG keyB) override;

   private:
    StreamingDevice* m_owner;
  };

  NTSTATUS Start();
  VOID Stop();
  VOID SetPower(DEVICE_POWER_STATE to);
  NTSTATUS QueryLowerInterface();
  NTSTATUS CreateFilterFactories();
  VOID DeleteFilterFactories();
  VOID ReleaseLower();
  // Takes new settings (from the lower driver or a read) and follows a rate change: at
  // PASSIVE_LEVEL at once, above it in a work item (the registry is out of reach there).
  VOID ApplySettings(const DeviceSettings& settings);
  static VOID NTAPI EngineFormatRoutine(PDEVICE_OBJECT deviceObject, PVOID context, PVOID argument);
  VOID ControlChanged(ULONG keyA, ULONG keyB);

  // Fields in their fixed order.
  Callback m_callback;
  PKSDEVICE m_device;
  QueryInterfaceRecord m_query;
  LIST_ENTRY m_filters;  // StreamingFilter objects
  EndpointTable m_endpoints;
  DeviceSettings m_settings;
  LowerDeviceInterface* m_lower;

  // Guards the filter, pin and factory lists (and their walks that generate events), the settings
  // record and the lower pointer with its call count.
  KSPIN_LOCK m_lock;
  // Serialises walks that call down for every running pin (power changes) against pins leaving
  // the lists. Taken before m_lock, PASSIVE_LEVEL only.
  KEVENT m_walkLock;
  LIST_ENTRY m_factories;  // EndpointFilterFactory objects made by the last start
  LONG m_lowerCalls;       // calls down in progress
  KEVENT m_lowerIdle;      // signalled while no call down is in progress
  DeferredCall m_formatUpdate;  // the engine-format update asked for from above PASSIVE_LEVEL
};
