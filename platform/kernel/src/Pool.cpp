// Tagged pool: every block is tracked with its tag, type and size until it is freed.
#include <kernel/pool.h>

#include "Kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace nt {
namespace {

// Fresh blocks are filled with this byte so that nothing can rely on zeroes it did not write;
// freed blocks with the second one before they go back.
constexpr unsigned char kFreshFill = 0xA5;
constexpr unsigned char kFreedFill = 0xDD;

struct BlockInfo {
  ULONG tag;
  POOL_TYPE type;
  SIZE_T size;
  ULONGLONG serial;
};

struct Pool {
  std::mutex lock;
  std::map<const void*, BlockInfo> blocks;
  ULONGLONG nextSerial = 1;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

}  // namespace

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

std::vector<PoolBlock> OutstandingPool() {
  Pool& pool = ThePool();
  std::vector<std::pair<ULONGLONG, PoolBlock>> ordered;
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    for (const auto& [address, info] : pool.blocks)
      ordered.push_back({info.serial, PoolBlock{info.tag, static_cast<int>(info.type), info.size, address}});
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PoolBlock> blocks;
  for (const auto& entry : ordered) blocks.push_back(entry.second);
  return blocks;
}

size_t ReportPoolLeaks(const char* who) {
  const std::vector<PoolBlock> blocks = OutstandingPool();
  std::map<ULONG, std::pair<size_t, SIZE_T>> byTag;
  for (const PoolBlock& block : blocks) {
    byTag[block.Tag].first += 1;
    byTag[block.Tag].second += block.Size;
  }
  for (const auto& [tag, counts] : byTag)
    std::fprintf(stderr, "%s: pool leak: tag \"%s\" (0x%08X): %zu blocks, %zu bytes\n", who, TagText(tag).c_str(),
                 tag, counts.first, static_cast<size_t>(counts.second));
  return blocks.size();
}

}  // namespace nt

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  if (!nt::detail::IrqlAtMost(nt::IsPaged(poolType) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag"))
    return nullptr;
  if (tag == 0) {
    nt::ReportViolation("ExAllocatePoolWithTag", "tag 0");
    return nullptr;
  }
  void* block = std::malloc(numberOfBytes == 0 ? 1 : numberOfBytes);
  if (block == nullptr) return nullptr;
  std::memset(block, nt::kFreshFill, numberOfBytes);
  nt::Pool& pool = nt::ThePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.blocks[block] = nt::BlockInfo{tag, poolType, numberOfBytes, pool.nextSerial++};
  return block;
}

VOID NTAPI ExFreePoolWithTag(PVOID block, ULONG tag) {
  if (!nt::detail::IrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag")) return;
  if (block == nullptr) {
    nt::ReportViolation("ExFreePoolWithTag", "null block");
    return;
  }
  nt::Pool& pool = nt::ThePool();
  nt::BlockInfo info{};
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    auto found = pool.blocks.find(block);
    if (found == pool.blocks.end()) {
      nt::ReportViolation("ExFreePoolWithTag", "block not allocated from pool (or freed twice)");
      return;
    }
    info = found->second;
    if (tag != 0 && tag != info.tag) {
      nt::ReportViolation("ExFreePoolWithTag", "tag \"" + nt::TagText(tag) + "\" does not match the block's \"" +
                                                   nt::TagText(info.tag) + "\"");
      return;
    }
    if (nt::IsPaged(info.type) && KeGetCurrentIrql() > APC_LEVEL) {
      nt::ReportViolation("ExFreePoolWithTag", "paged block freed above APC_LEVEL");
      return;
    }
    pool.blocks.erase(found);
  }
  std::memset(block, nt::kFreedFill, info.size);
  std::free(block);
}

VOID NTAPI ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }
