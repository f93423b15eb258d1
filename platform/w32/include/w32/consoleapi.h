// Console control handlers. SIGINT arrives as CTRL_C_EVENT, SIGTERM and SIGQUIT as
// CTRL_BREAK_EVENT and SIGHUP (the terminal went away) as CTRL_CLOSE_EVENT. Each event runs the
// handlers on a new thread, the most recently added first, until one returns TRUE; when none
// does, the default action ends the process as the signal would have. After CTRL_CLOSE_EVENT the
// process ends in every case.
#pragma once

#include <w32/wintypes.h>

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrlType);

// Adds or removes a handler. A null handler with add TRUE makes the process ignore CTRL_C_EVENT;
// with add FALSE it restores it. Removing a handler that is not installed fails with
// ERROR_INVALID_PARAMETER.
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
