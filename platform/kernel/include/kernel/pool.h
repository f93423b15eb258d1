// Tagged pool. Every block is tracked with its tag and pool type; fresh memory is filled with a
// non-zero pattern, so that a driver sees no zero it did not write; a block still allocated when
// its driver unloads is reported (kernel/standin.h). Paged pool is refused above APC_LEVEL and
// every pool call above DISPATCH_LEVEL.
#pragma once

#include <kernel/ntdef.h>

typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512,
} POOL_TYPE;

// Null when the IRQL is too high for the pool type, the tag is 0, or no memory is left.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
// Tag 0 frees a block of any tag; any other tag must be the block's own. A wrong tag, an
// unknown block or a paged block above APC_LEVEL is a violation and the block stays allocated.
VOID NTAPI ExFreePoolWithTag(PVOID block, ULONG tag);
VOID NTAPI ExFreePool(PVOID block);
