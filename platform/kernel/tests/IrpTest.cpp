// Driver and device objects, device stacks and IRPs: the synchronous request of a driver to the
// device below it, answered at once or later, and completion routines on the way back up.
#include <wdm.h>

#include "KernelTest.h"

#include <thread>

namespace {

// {ACA8C9A8-F42F-426E-8CAA-782E583FCF76}
constexpr GUID kTestInterface = {0xACA8C9A8, 0xF42F, 0x426E, {0x8C, 0xAA, 0x78, 0x2E, 0x58, 0x3F, 0xCF, 0x76}};

// How the lower test driver answers IRP_MN_QUERY_INTERFACE.
enum class Answer { AtOnce, Later, Refuse, PassDown };

struct LowerExtension {
  Answer answer;
  PVOID published;  // what it writes into the interface record
  std::thread* completer;
  ULONG seenSize;
  USHORT seenVersion;
  bool seenType;
};

// The record a caller hands down: the INTERFACE header, then two pointers.
struct QueryRecord {
  INTERFACE header;
  PVOID callback;
  PVOID lower;
};

NTSTATUS NTAPI LowerPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<LowerExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction != IRP_MN_QUERY_INTERFACE) {
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  extension->seenSize = stack->Parameters.QueryInterface.Size;
  extension->seenVersion = stack->Parameters.QueryInterface.Version;
  extension->seenType = *stack->Parameters.QueryInterface.InterfaceType == kTestInterface;
  auto* record = reinterpret_cast<QueryRecord*>(stack->Parameters.QueryInterface.Interface);
  switch (extension->answer) {
    case Answer::AtOnce:
      record->lower = extension->published;
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    case Answer::Later:
      IoMarkIrpPending(irp);
      *extension->completer = std::thread([irp, record, extension] {
        record->lower = extension->published;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      });
      return STATUS_PENDING;
    case Answer::Refuse:
    case Answer::PassDown: {
      const NTSTATUS status = irp->IoStatus.Status;  // a bus driver leaves unknown requests as they are
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

class IrpTest : public KernelTest {
 protected:
  void SetUp() override {
    lowerDriver_ = nt::CreateDriverObject(u"ostrel");
    upperDriver_ = nt::CreateDriverObject(u"tavornks");
    ASSERT_NE(lowerDriver_, nullptr);
    ASSERT_NE(upperDriver_, nullptr);
    lowerDriver_->MajorFunction[IRP_MJ_PNP] = LowerPnp;
    ASSERT_EQ(IoCreateDevice(lowerDriver_, sizeof(LowerExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_),
              STATUS_SUCCESS);
    ASSERT_EQ(nt::SetDeviceInstancePath(lower_, u"USB\\VID_1234&PID_0001\\0001"), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(upperDriver_, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &upper_), STATUS_SUCCESS);
    below_ = IoAttachDeviceToDeviceStack(upper_, lower_);
  }

  void TearDown() override {
    IoDetachDevice(lower_);
    IoDeleteDevice(upper_);
    IoDeleteDevice(lower_);
    nt::DeleteDriverObject(upperDriver_);
    nt::DeleteDriverObject(lowerDriver_);
    KernelTest::TearDown();
  }

  // The request of an upper driver: build, fill the next location, call, wait if pending.
  NTSTATUS QueryInterface(QueryRecord* record) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, below_, nullptr, 0, nullptr, &event, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &kTestInterface;
    next->Parameters.QueryInterface.Size = sizeof(QueryRecord);
    next->Parameters.QueryInterface.Version = 0x125;
    next->Parameters.QueryInterface.Interface = &record->header;
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = IoCallDriver(below_, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = ioStatus.Status;
    }
    return status;
  }

  PDRIVER_OBJECT lowerDriver_ = nullptr;
  PDRIVER_OBJECT upperDriver_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  PDEVICE_OBJECT upper_ = nullptr;
  PDEVICE_OBJECT below_ = nullptr;
};

TEST_F(IrpTest, AttachingBuildsTheStack) {
  EXPECT_EQ(below_, lower_);
  EXPECT_EQ(lower_->AttachedDevice, upper_);
  EXPECT_EQ(upper_->StackSize, 2);
  EXPECT_EQ(nt::TopOfStack(lower_), upper_);
  EXPECT_EQ(lowerDriver_->DeviceObject, lower_);
  EXPECT_TRUE(upper_->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_TRUE(lower_->Flags & DO_BUS_ENUMERATED_DEVICE);
  const auto* extension = static_cast<const UCHAR*>(upper_->DeviceExtension);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(extension[i], 0) << i;
}

TEST_F(IrpTest, QueryInterfaceReachesTheLowerDriverAndComesBack) {
  std::thread completer;
  int lowerInterface = 0;
  struct Case {
    Answer answer;
    NTSTATUS expected;
    bool published;
  } const cases[] = {
      {Answer::AtOnce, STATUS_SUCCESS, true},
      {Answer::Later, STATUS_SUCCESS, true},
      {Answer::Refuse, STATUS_NOT_SUPPORTED, false},
  };
  for (const Case& c : cases) {
    auto* extension = static_cast<LowerExtension*>(lower_->DeviceExtension);
    *extension = LowerExtension{c.answer, &lowerInterface, &completer, 0, 0, false};
    QueryRecord record{};
    record.callback = this;
    EXPECT_EQ(QueryInterface(&record), c.expected) << int(c.answer);
    if (completer.joinable()) completer.join();
    EXPECT_EQ(record.lower, c.published ? &lowerInterface : nullptr) << int(c.answer);
    EXPECT_EQ(record.callback, this);
    EXPECT_EQ(extension->seenSize, sizeof(QueryRecord));
    EXPECT_EQ(extension->seenVersion, 0x125);
    EXPECT_TRUE(extension->seenType);
  }
}

struct CompletionTrace {
  std::vector<std::pair<int, PDEVICE_OBJECT>> calls;
  bool keep = false;
};

NTSTATUS NTAPI TraceCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* trace = static_cast<CompletionTrace*>(context);
  trace->calls.push_back({static_cast<int>(irp->IoStatus.Status), device});
  return trace->keep ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

TEST_F(IrpTest, CompletionRoutinesRunByOutcomeAndCanKeepTheIrp) {
  struct Case {
    NTSTATUS status;
    bool onSuccess, onError;
    bool expectCall;
  } const cases[] = {
      {STATUS_SUCCESS, true, false, true},
      {STATUS_SUCCESS, false, true, false},
      {STATUS_UNSUCCESSFUL, false, true, true},
      {STATUS_UNSUCCESSFUL, true, false, false},
  };
  for (const Case& c : cases) {
    PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    CompletionTrace trace;
    trace.keep = true;
    // Our own top location, so that the routine of the next one sees our device.
    IoSetCompletionRoutine(irp, TraceCompletion, &trace, c.onSuccess, c.onError, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_START_DEVICE;
    irp->IoStatus.Status = c.status;
    IoCallDriver(lower_, irp);
    if (c.expectCall) {
      ASSERT_EQ(trace.calls.size(), 1u);
      EXPECT_EQ(trace.calls[0].first, c.status);
      EXPECT_EQ(trace.calls[0].second, nullptr);  // no location above ours
      IoFreeIrp(irp);
    } else {
      EXPECT_TRUE(trace.calls.empty());
      // Nobody kept the IRP: the I/O manager reports it and frees it.
      const std::vector<std::string> violations = Violations();
      ASSERT_EQ(violations.size(), 1u);
      EXPECT_NE(violations[0].find("completion routine"), std::string::npos) << violations[0];
    }
  }
}

// The upper test driver passes every PnP request down with a copy of its location.
NTSTATUS NTAPI CopyDown(PDEVICE_OBJECT device, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  return IoCallDriver(static_cast<PDEVICE_OBJECT*>(device->DeviceExtension)[0], irp);
}

TEST_F(IrpTest, AnIrpNeedsALocationForEveryDeviceOfTheStack) {
  upperDriver_->MajorFunction[IRP_MJ_PNP] = CopyDown;
  static_cast<PDEVICE_OBJECT*>(upper_->DeviceExtension)[0] = below_;
  struct Case {
    CCHAR stackSize;
    bool reachesTheBottom;
  } const cases[] = {{2, true}, {1, false}, {3, true}};
  for (const Case& c : cases) {
    PIRP irp = IoAllocateIrp(c.stackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    CompletionTrace trace;
    trace.keep = true;
    IoSetCompletionRoutine(irp, TraceCompletion, &trace, TRUE, TRUE, TRUE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_START_DEVICE;
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = IoCallDriver(upper_, irp);
    EXPECT_EQ(status, c.reachesTheBottom ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << int(c.stackSize);
    EXPECT_EQ(trace.calls.size(), c.reachesTheBottom ? 1u : 0u) << int(c.stackSize);
    // Without a location below, both the copy and the call are refused.
    EXPECT_EQ(Violations().size(), c.reachesTheBottom ? 0u : 2u) << int(c.stackSize);
    IoFreeIrp(irp);
  }
  EXPECT_EQ(IoAllocateIrp(0, FALSE), nullptr);
  EXPECT_EQ(Violations().size(), 1u);
}

}  // namespace
