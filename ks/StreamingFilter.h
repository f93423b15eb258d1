// StreamingFilter: the context of one KS filter instance (an open endpoint). It keeps a copy of
// the endpoint descriptor (its keys A and B name the endpoint to the lower driver), sits in the
// device's filter list and holds the list of its pins.
#pragma once

#include "DriverObject.h"

#include <LowerDeviceInterface.h>

class StreamingDevice;

class StreamingFilter : public DriverObjectBase {
 public:
  StreamingFilter(StreamingDevice* device, PKSFILTER filter, const EndpointDescriptor& endpoint);
  // Leaves the device's filter list.
  ~StreamingFilter() override;

  // Slot 1: the data intersection, forwarded to the filter factory's builder.
  virtual NTSTATUS Intersect(PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange, PKSDATARANGE descriptorRange,
                             ULONG bufferSize, PVOID data, PULONG dataSize);
  // Slot 2: tells the filter's clients that a control changed (KSEVENT_CONTROL_CHANGE).
  virtual VOID GenerateControlChange();

  // KSFILTER_DISPATCH.Create of every filter.
  static NTSTATUS NTAPI DispatchCreate(PKSFILTER filter, PIRP irp);
  // The context of a KS filter; null when it has none yet.
  static StreamingFilter* FromKsFilter(PKSFILTER filter);

  const EndpointDescriptor& Endpoint() const { return m_endpoint; }
  PKSFILTER KsFilter() const { return m_filter; }
  StreamingDevice* Device() const { return m_device; }

  // Fields in their fixed order; the links are walked by the device under its list lock.
  LIST_ENTRY m_link;  // in the device's filter list
  LIST_ENTRY m_pins;  // StreamPin objects

 private:
  PKSFILTER m_filter;
  EndpointDescriptor m_endpoint;
  StreamingDevice* m_device;
};
