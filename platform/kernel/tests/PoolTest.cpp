// Tagged pool: accounting by tag, the fill of fresh memory, tag checks and the leak report.
#include <kernel/pool.h>

#include "KernelTest.h"

#include <cstring>

namespace {

constexpr ULONG kTagTsva = 0x41565354;  // "TSVA"
constexpr ULONG kTagKnKn = 0x6E4B6E4B;  // "KnKn"
constexpr ULONG kTagKnSB = 0x42536E4B;  // "KnSB"

class PoolTest : public KernelTest {};

TEST_F(PoolTest, EveryBlockIsTrackedWithItsTagTypeAndSizeInAllocationOrder) {
  struct Case {
    POOL_TYPE type;
    SIZE_T size;
    ULONG tag;
  } const cases[] = {{NonPagedPool, 7176, kTagTsva}, {PagedPool, 1024, kTagKnSB}, {NonPagedPoolNx, 1, kTagKnKn}};
  std::vector<PVOID> blocks;
  for (const Case& c : cases) {
    PVOID block = ExAllocatePoolWithTag(c.type, c.size, c.tag);
    ASSERT_NE(block, nullptr) << nt::TagText(c.tag);
    blocks.push_back(block);
  }
  const std::vector<nt::PoolBlock> outstanding = nt::OutstandingPool();
  ASSERT_EQ(outstanding.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outstanding[i].Tag, cases[i].tag) << i;
    EXPECT_EQ(outstanding[i].PoolType, static_cast<int>(cases[i].type)) << i;
    EXPECT_EQ(outstanding[i].Size, cases[i].size) << i;
    EXPECT_EQ(outstanding[i].Address, blocks[i]) << i;
  }
  ExFreePoolWithTag(blocks[1], kTagKnSB);
  EXPECT_EQ(nt::OutstandingPool().size(), 2u);
  ExFreePoolWithTag(blocks[0], 0);  // tag 0 frees any block
  ExFreePool(blocks[2]);
  EXPECT_TRUE(nt::OutstandingPool().empty());
}

TEST_F(PoolTest, FreshMemoryHoldsNoZeroByte) {
  for (SIZE_T size : {SIZE_T(1), SIZE_T(24), SIZE_T(4096)}) {
    auto* bytes = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, size, kTagKnKn));
    ASSERT_NE(bytes, nullptr);
    SIZE_T zeros = 0;
    for (SIZE_T i = 0; i < size; ++i) zeros += bytes[i] == 0;
    EXPECT_EQ(zeros, 0u) << "size " << size;
    std::memset(bytes, 0, size);  // the driver zero-fills what it needs zeroed
    ExFreePoolWithTag(bytes, kTagKnKn);
  }
}

TEST_F(PoolTest, WrongFreesAreViolationsAndLeaveTheBlock) {
  PVOID block = ExAllocatePoolWithTag(PagedPool, 64, kTagKnSB);
  ASSERT_NE(block, nullptr);
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* expected;
  } const cases[] = {
      {"wrong tag", [&] { ExFreePoolWithTag(block, kTagKnKn); }, "does not match"},
      {"unknown block", [&] { int local = 0; ExFreePoolWithTag(&local, 0); }, "not allocated from pool"},
      {"paged at DISPATCH_LEVEL",
       [&] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         ExFreePoolWithTag(block, kTagKnSB);
         KeLowerIrql(old);
       },
       "paged block freed above APC_LEVEL"},
  };
  for (const Case& c : cases) {
    c.call();
    const std::vector<std::string> violations = Violations();
    ASSERT_EQ(violations.size(), 1u) << c.what;
    EXPECT_NE(violations[0].find(c.expected), std::string::npos) << c.what << ": " << violations[0];
    ASSERT_EQ(nt::OutstandingPool().size(), 1u) << c.what;
  }
  ExFreePoolWithTag(block, kTagKnSB);
  ExFreePoolWithTag(block, kTagKnSB);  // twice
  EXPECT_EQ(Violations().size(), 1u);
}

TEST_F(PoolTest, AllocationsAreRefusedWhereWindowsForbidsThem) {
  struct Case {
    const char* what;
    POOL_TYPE type;
    KIRQL irql;
    ULONG tag;
    bool allowed;
  } const cases[] = {
      {"nonpaged at PASSIVE_LEVEL", NonPagedPool, PASSIVE_LEVEL, kTagTsva, true},
      {"nonpaged at DISPATCH_LEVEL", NonPagedPool, DISPATCH_LEVEL, kTagTsva, true},
      {"paged at APC_LEVEL", PagedPool, APC_LEVEL, kTagKnSB, true},
      {"paged at DISPATCH_LEVEL", PagedPool, DISPATCH_LEVEL, kTagKnSB, false},
      {"tag 0", NonPagedPool, PASSIVE_LEVEL, 0, false},
  };
  for (const Case& c : cases) {
    KIRQL old;
    KeRaiseIrql(c.irql, &old);
    PVOID block = ExAllocatePoolWithTag(c.type, 16, c.tag);
    KeLowerIrql(old);
    EXPECT_EQ(block != nullptr, c.allowed) << c.what;
    EXPECT_EQ(Violations().size(), c.allowed ? 0u : 1u) << c.what;
    if (block != nullptr) ExFreePool(block);
  }
}

TEST_F(PoolTest, LeakReportNamesEachTagWithBlocksAndBytes) {
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kTagTsva);
  PVOID b = ExAllocatePoolWithTag(NonPagedPool, 50, kTagTsva);
  PVOID c = ExAllocatePoolWithTag(PagedPool, 8, kTagKnSB);
  testing::internal::CaptureStderr();
  const size_t leaked = nt::ReportPoolLeaks("tavornks");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(leaked, 3u);
  EXPECT_NE(report.find("tavornks: pool leak: tag \"TSVA\" (0x41565354): 2 blocks, 150 bytes"), std::string::npos)
      << report;
  EXPECT_NE(report.find("tag \"KnSB\" (0x42536E4B): 1 blocks, 8 bytes"), std::string::npos) << report;
  ExFreePool(a);
  ExFreePool(b);
  ExFreePool(c);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nt::ReportPoolLeaks("tavornks"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
