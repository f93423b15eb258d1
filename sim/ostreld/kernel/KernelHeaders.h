// The kernel and lower-interface headers for the files of the kernel host, which also use the
// driver model's user-mode headers. Both layers define STATUS_PENDING (0x103): the user-mode one
// (a plain number, from <windows.h>) goes, so that the kernel's, an NTSTATUS, is the one seen.
#pragma once

#include <OstrelProtocol.h>

#undef STATUS_PENDING

#include <LowerDeviceInterface.h>
#include <kernel/host.h>
#include <kernel/io.h>
