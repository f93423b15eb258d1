// Timers, DPCs and work items: the context they run in, their order, and cancellation.
#include <kernel/pool.h>
#include <kernel/workitem.h>

#include "KernelTest.h"

#include <atomic>
#include <thread>
#include <mutex>
#include <vector>

namespace {

class TimerTest : public KernelTest {};

// What the callbacks saw, in the order they ran.
struct Trace {
  std::mutex lock;
  std::vector<int> order;
  std::vector<KIRQL> irqls;
  void Add(int id) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(id);
    irqls.push_back(KeGetCurrentIrql());
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return order.size();
  }
};

struct TimedCall {
  KTIMER timer;
  KDPC dpc;
  Trace* trace;
  int id;
};

VOID NTAPI RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* call = static_cast<TimedCall*>(context);
  call->trace->Add(call->id);
}

TEST_F(TimerTest, TimersExpireInDueOrderAndRunTheirDpcsAtDispatchLevel) {
  Trace trace;
  // due in ms; timers due at the same time run in the order they were set
  const LONGLONG due[] = {40, 10, 25, 10, 1};
  TimedCall calls[std::size(due)];
  for (size_t i = 0; i < std::size(due); ++i) {
    calls[i].trace = &trace;
    calls[i].id = static_cast<int>(i);
    KeInitializeTimer(&calls[i].timer);
    KeInitializeDpc(&calls[i].dpc, RecordDpc, &calls[i]);
  }
  for (size_t i = 0; i < std::size(due); ++i) EXPECT_FALSE(KeSetTimer(&calls[i].timer, RelativeMs(due[i]), &calls[i].dpc));
  ASSERT_TRUE(WaitUntil([&] { return trace.Count() == std::size(due); }));
  EXPECT_EQ(trace.order, (std::vector<int>{4, 1, 3, 2, 0}));
  for (KIRQL irql : trace.irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
  for (TimedCall& call : calls)
    EXPECT_EQ(KeWaitForSingleObject(&call.timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

TEST_F(TimerTest, CancelBeforeExpiryKeepsTheDpcFromRunning) {
  Trace trace;
  TimedCall cancelled{}, sentinel{};
  for (TimedCall* call : {&cancelled, &sentinel}) {
    call->trace = &trace;
    KeInitializeTimer(&call->timer);
    KeInitializeDpc(&call->dpc, RecordDpc, call);
  }
  cancelled.id = 1;
  sentinel.id = 2;
  KeSetTimer(&cancelled.timer, RelativeMs(20), &cancelled.dpc);
  KeSetTimer(&sentinel.timer, RelativeMs(60), &sentinel.dpc);
  EXPECT_TRUE(KeCancelTimer(&cancelled.timer));
  EXPECT_FALSE(KeCancelTimer(&cancelled.timer));
  // The sentinel is due later: once it ran, the cancelled one would have run too.
  ASSERT_TRUE(WaitUntil([&] { return trace.Count() == 1; }));
  EXPECT_EQ(trace.order, std::vector<int>{2});
  EXPECT_FALSE(KeCancelTimer(&sentinel.timer));  // already expired
}

TEST_F(TimerTest, SettingASetTimerAgainMovesIt) {
  Trace trace;
  TimedCall call{};
  call.trace = &trace;
  call.id = 7;
  KeInitializeTimer(&call.timer);
  KeInitializeDpc(&call.dpc, RecordDpc, &call);
  EXPECT_FALSE(KeSetTimer(&call.timer, RelativeMs(10000), &call.dpc));
  EXPECT_TRUE(KeSetTimer(&call.timer, RelativeMs(5), &call.dpc));
  ASSERT_TRUE(WaitUntil([&] { return trace.Count() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(trace.order, std::vector<int>{7});
}

TEST_F(TimerTest, DpcsRunOnceEachInQueueOrder) {
  Trace trace;
  TimedCall calls[4]{};
  KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  for (int i = 0; i < 4; ++i) {
    calls[i].trace = &trace;
    calls[i].id = i;
    KeInitializeDpc(&calls[i].dpc, RecordDpc, &calls[i]);
  }
  // Hold the DPC thread in a first DPC so that the rest queue up behind it.
  KDPC blocker;
  KeInitializeDpc(
      &blocker,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        while (KeWaitForSingleObject(context, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
        }
      },
      &gate);
  EXPECT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&calls[2].dpc, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&calls[0].dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&calls[2].dpc, nullptr, nullptr));  // already queued
  EXPECT_TRUE(KeInsertQueueDpc(&calls[3].dpc, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&calls[1].dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&calls[3].dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&calls[3].dpc));
  KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
  ASSERT_TRUE(WaitUntil([&] { return trace.Count() == 3; }));
  EXPECT_EQ(trace.order, (std::vector<int>{2, 0, 1}));
}

// Work items are given a device object; the layer does not look into it.
TEST_F(TimerTest, FlushingDpcsWaitsForTheQueuedAndTheRunningOnes) {
  KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  std::atomic<int> ran{0};
  struct Context {
    PKEVENT gate;
    std::atomic<int>* ran;
  } context{&gate, &ran};
  auto routine = [](PKDPC, PVOID raw, PVOID, PVOID) {
    auto* c = static_cast<Context*>(raw);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    while (KeWaitForSingleObject(c->gate, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
    }
    ++*c->ran;
  };
  KDPC first, second;
  KeInitializeDpc(&first, routine, &context);
  KeInitializeDpc(&second, routine, &context);
  KeInsertQueueDpc(&first, nullptr, nullptr);
  KeInsertQueueDpc(&second, nullptr, nullptr);
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    KeFlushQueuedDpcs();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it must still be waiting
  EXPECT_FALSE(flushed.load());
  KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
  flusher.join();
  EXPECT_EQ(ran.load(), 2);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeFlushQueuedDpcs();
  KeLowerIrql(old);
  EXPECT_EQ(Violations().size(), 1u);
}

struct _DEVICE_OBJECT* FakeDevice() {
  static char storage[64];
  return reinterpret_cast<struct _DEVICE_OBJECT*>(storage);
}

struct WorkRecord {
  Trace* trace;
  int id;
  PIO_WORKITEM item;
  struct _DEVICE_OBJECT* device;  // what the routine was given
};

VOID NTAPI RecordWork(struct _DEVICE_OBJECT* device, PVOID context) {
  auto* record = static_cast<WorkRecord*>(context);
  record->device = device;
  IoFreeWorkItem(record->item);  // a routine may free its own item
  record->item = nullptr;
  record->trace->Add(record->id);
}

TEST_F(TimerTest, WorkItemsRunAtPassiveLevelInQueueOrderPerQueue) {
  Trace trace;
  struct Case {
    WORK_QUEUE_TYPE queue;
    int id;
  } const cases[] = {{DelayedWorkQueue, 0}, {DelayedWorkQueue, 1}, {DelayedWorkQueue, 2}, {DelayedWorkQueue, 3}};
  WorkRecord records[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    records[i] = WorkRecord{&trace, cases[i].id, IoAllocateWorkItem(FakeDevice()), nullptr};
    ASSERT_NE(records[i].item, nullptr);
  }
  // Queued from DISPATCH_LEVEL, as a DPC would.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (size_t i = 0; i < std::size(cases); ++i)
    IoQueueWorkItem(records[i].item, RecordWork, cases[i].queue, &records[i]);
  KeLowerIrql(old);
  ASSERT_TRUE(WaitUntil([&] { return trace.Count() == std::size(cases); }));
  EXPECT_EQ(trace.order, (std::vector<int>{0, 1, 2, 3}));
  for (KIRQL irql : trace.irqls) EXPECT_EQ(irql, PASSIVE_LEVEL);
  for (const WorkRecord& record : records) EXPECT_EQ(record.device, FakeDevice());
}

TEST_F(TimerTest, WorkItemsAreCountedInThePoolUntilFreed) {
  PIO_WORKITEM item = IoAllocateWorkItem(FakeDevice());
  ASSERT_NE(item, nullptr);
  const std::vector<nt::PoolBlock> blocks = nt::OutstandingPool();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(nt::TagText(blocks[0].Tag), "IoWk");
  IoFreeWorkItem(item);
}

TEST_F(TimerTest, QueueingAQueuedWorkItemIsAViolation) {
  KEVENT release, started;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  KeInitializeEvent(&started, NotificationEvent, FALSE);
  struct Blocker {
    PKEVENT release, started;
  } blocker{&release, &started};
  PIO_WORKITEM first = IoAllocateWorkItem(FakeDevice());
  PIO_WORKITEM second = IoAllocateWorkItem(FakeDevice());
  // The first item holds the delayed queue's thread so that the second stays queued.
  IoQueueWorkItem(
      first,
      [](struct _DEVICE_OBJECT*, PVOID context) {
        auto* b = static_cast<Blocker*>(context);
        KeSetEvent(b->started, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(b->release, Executive, KernelMode, FALSE, nullptr);
      },
      DelayedWorkQueue, &blocker);
  ASSERT_EQ(KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  auto setDone = [](struct _DEVICE_OBJECT*, PVOID context) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); };
  IoQueueWorkItem(second, setDone, DelayedWorkQueue, &done);
  IoQueueWorkItem(second, setDone, DelayedWorkQueue, &done);
  std::vector<std::string> violations = Violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("already queued"), std::string::npos) << violations[0];
  IoFreeWorkItem(second);  // still queued
  EXPECT_EQ(Violations().size(), 1u);
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return nt::OutstandingPool().size() == 2; }));
  IoFreeWorkItem(first);
  IoFreeWorkItem(second);
}

// A routine run once at PASSIVE_LEVEL some time from now: a timer whose DPC queues a work item,
// with a spin lock over the fields and an idle event for cancellation, as drivers build it.
class DeferredCall {
 public:
  using Routine = void (*)(PVOID context);

  DeferredCall() {
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, Dpc, this);
    KeInitializeSpinLock(&lock_);
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
  }

  void Arm(LONGLONG milliseconds, Routine routine, PVOID context) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    armed_ = routine;
    armedContext_ = context;
    pending_ = nullptr;
    KeSetTimer(&timer_, RelativeMs(milliseconds), &dpc_);
    KeReleaseSpinLock(&lock_, old);
  }

  void Cancel() {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    KeCancelTimer(&timer_);
    armed_ = nullptr;
    pending_ = nullptr;
    KeReleaseSpinLock(&lock_, old);
  }

  void CancelAndWait() {
    Cancel();
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
  }

 private:
  static VOID NTAPI Dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<DeferredCall*>(context);
    KIRQL old;
    KeAcquireSpinLock(&self->lock_, &old);
    if (self->armed_ != nullptr) {
      self->pending_ = self->armed_;
      self->pendingContext_ = self->armedContext_;
      if (self->item_ == nullptr) {
        self->item_ = IoAllocateWorkItem(FakeDevice());
        if (self->item_ == nullptr) {
          self->pending_ = nullptr;
        } else {
          KeClearEvent(&self->idle_);
          IoQueueWorkItem(self->item_, Work, DelayedWorkQueue, self);
        }
      }
    }
    KeReleaseSpinLock(&self->lock_, old);
  }

  static VOID NTAPI Work(struct _DEVICE_OBJECT*, PVOID context) {
    auto* self = static_cast<DeferredCall*>(context);
    KIRQL old;
    KeAcquireSpinLock(&self->lock_, &old);
    Routine routine = self->pending_;
    PVOID routineContext = self->pendingContext_;
    self->pending_ = nullptr;
    IoFreeWorkItem(self->item_);
    self->item_ = nullptr;
    KeReleaseSpinLock(&self->lock_, old);
    if (routine != nullptr) routine(routineContext);
    KeSetEvent(&self->idle_, IO_NO_INCREMENT, FALSE);
  }

  KTIMER timer_;
  KDPC dpc_;
  KSPIN_LOCK lock_;
  PIO_WORKITEM item_ = nullptr;
  Routine armed_ = nullptr;
  PVOID armedContext_ = nullptr;
  Routine pending_ = nullptr;
  PVOID pendingContext_ = nullptr;
  KEVENT idle_;
};

struct CallCounter {
  std::atomic<int> calls{0};
  std::atomic<int> late{0};  // calls that began after CancelAndWait returned
  std::atomic<bool> cancelled{false};
};

TEST_F(TimerTest, NoDeferredCallbackRunsAfterCancelAndWait) {
  CallCounter counter;
  auto routine = [](PVOID context) {
    auto* c = static_cast<CallCounter*>(context);
    if (c->cancelled) ++c->late;
    ++c->calls;
  };
  DeferredCall call;
  // Cancel at moments before, around and after the expiry: spin for a growing time first.
  for (int round = 0; round < 60; ++round) {
    counter.cancelled = false;
    call.Arm(1, routine, &counter);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50 * round);
    while (std::chrono::steady_clock::now() < until) {
    }
    call.CancelAndWait();
    counter.cancelled = true;
  }
  // One more call that is not cancelled: everything queued before it has run once it ran.
  CallCounter last;
  call.Arm(5, routine, &last);
  ASSERT_TRUE(WaitUntil([&] { return last.calls == 1; }));
  call.CancelAndWait();
  EXPECT_EQ(counter.late, 0);
  EXPECT_GT(counter.calls, 0) << "no round let the call run before it was cancelled";
  EXPECT_LT(counter.calls, 60) << "no round cancelled the call in time";
}

TEST_F(TimerTest, PerformanceCounterRunsAtTenMegahertzAndNeverGoesBack) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER previous = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 10000000);
  for (int i = 0; i < 1000; ++i) {
    const LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
    ASSERT_GE(now.QuadPart, previous.QuadPart);
    previous = now;
  }
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = RelativeMs(20);
  const LARGE_INTEGER before = KeQueryPerformanceCounter(nullptr);
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
  EXPECT_GE(KeQueryPerformanceCounter(nullptr).QuadPart - before.QuadPart, 20 * 10000);
}

}  // namespace
