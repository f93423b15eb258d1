// Threads of the calling process.
#pragma once

#include <w32/wintypes.h>

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                           DWORD creationFlags, LPDWORD threadId);
DWORD WINAPI ResumeThread(HANDLE thread);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD WINAPI GetThreadId(HANDLE thread);
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetCurrentProcessId();
// Pseudo-handles that stand for the calling thread and process; closing them does nothing. The
// process's is (HANDLE)-1, INVALID_HANDLE_VALUE: waits on it time out, as the process has not ended.
HANDLE WINAPI GetCurrentThread();
HANDLE WINAPI GetCurrentProcess();
// Priorities are kept and applied as a scheduling hint where the host allows it.
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);

// The C runtime's thread start: the runtime is ready for the new thread; returns the thread
// handle as an integer, 0 on failure (errno and the last error set).
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*startAddress)(void*),
                         void* argument, unsigned initFlag, unsigned* threadId);
