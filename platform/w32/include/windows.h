// The stand-in for the Windows headers that the system code includes.
#pragma once

#include <w32/wintypes.h>
#include <w32/winerror.h>
#include <w32/handleapi.h>
#include <w32/synchapi.h>
#include <w32/processthreadsapi.h>
#include <w32/sysinfoapi.h>
#include <w32/stringapiset.h>
#include <w32/fileapi.h>
#include <w32/winreg.h>
#include <w32/winsvc.h>
#include <w32/eventlog.h>
#include <w32/winuser.h>
#include <w32/dbt.h>
#include <w32/libloaderapi.h>
#include <w32/consoleapi.h>
#include <w32/combaseapi.h>
