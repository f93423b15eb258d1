// COM initialisation of a thread. The stand-in hosts no COM objects; a program that initialises
// COM for its threads, as Windows programs do, gets the documented bookkeeping: the first call
// on a thread succeeds with S_OK, later ones in the same model with S_FALSE, one in the other
// model fails with RPC_E_CHANGED_MODE, and every successful call is balanced by CoUninitialize.
#pragma once

#include <w32/wintypes.h>

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define RPC_E_CHANGED_MODE (static_cast<HRESULT>(0x80010106u))

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT WINAPI CoInitialize(LPVOID reserved);
void WINAPI CoUninitialize();
