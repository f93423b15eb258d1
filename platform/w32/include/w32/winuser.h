// Windows without pixels: window classes, windows, per-thread message queues, sent and posted
// messages, timers, waits that wake on queue input, and top-level windows of other processes.
//
// Windows have no surface. A window keeps its class, procedure, styles (visibility, minimised
// and maximised state among them), text, owner, user data and extra bytes; everything a program
// can observe of it without drawing behaves as on Windows. Window handles are global: a handle
// names the process that owns the window, so a handle found with FindWindowW can be used for
// messages, ShowWindow, SetForegroundWindow and the state queries from any process on the same
// system root.
#pragma once

#include <w32/wintypes.h>

struct HWND__;
typedef HWND__* HWND;
struct HMENU__;
typedef HMENU__* HMENU;
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

typedef LRESULT(CALLBACK* WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef VOID(CALLBACK* TIMERPROC)(HWND window, UINT message, UINT_PTR idEvent, DWORD time);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSEXW {
  UINT cbSize;  // sizeof(WNDCLASSEXW); anything else is refused
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;  // must be 0: class extra bytes have no accessor here
  int cbWndExtra;  // bytes reached with Get/SetWindowLongPtrW at offsets 0 and up
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// Integer resources and atoms in place of strings.
#define IS_INTRESOURCE(value) ((reinterpret_cast<ULONG_PTR>(value) >> 16) == 0)
#define MAKEINTATOM(atom) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(atom))))
#define MAKEWPARAM(low, high) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(low, high))))
#define MAKELPARAM(low, high) (static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(low, high))))

// Special window handles.
#define HWND_DESKTOP (static_cast<HWND>(nullptr))
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(0xFFFF)))
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))

// Window messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUERYENDSESSION 0x0011u
#define WM_QUIT 0x0012u
#define WM_ERASEBKGND 0x0014u
#define WM_SHOWWINDOW 0x0018u
#define WM_SETTINGCHANGE 0x001Au
#define WM_ACTIVATEAPP 0x001Cu
#define WM_GETMINMAXINFO 0x0024u
#define WM_DRAWITEM 0x002Bu
#define WM_MEASUREITEM 0x002Cu
#define WM_DELETEITEM 0x002Du
#define WM_COMPAREITEM 0x0039u
#define WM_WINDOWPOSCHANGING 0x0046u
#define WM_WINDOWPOSCHANGED 0x0047u
#define WM_COPYDATA 0x004Au
#define WM_NOTIFY 0x004Eu
#define WM_HELP 0x0053u
#define WM_STYLECHANGING 0x007Cu
#define WM_STYLECHANGED 0x007Du
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_NCCALCSIZE 0x0083u
#define WM_KEYFIRST 0x0100u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_KEYLAST 0x0109u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_TIMER 0x0113u
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
#define WM_DEVICECHANGE 0x0219u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// WM_SYSCOMMAND commands (the low four bits are the system's).
#define SC_MINIMIZE 0xF020u
#define SC_MAXIMIZE 0xF030u
#define SC_CLOSE 0xF060u
#define SC_RESTORE 0xF120u

// WM_SIZE kinds.
#define SIZE_RESTORED 0u
#define SIZE_MINIMIZED 1u
#define SIZE_MAXIMIZED 2u

// Window styles.
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

// Extended window styles.
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_WINDOWEDGE 0x00000100u
#define WS_EX_APPWINDOW 0x00040000u

#define CW_USEDEFAULT (static_cast<int>(0x80000000u))

// Indexes of Get/SetWindowLongPtrW (and of the 32-bit Get/SetWindowLongW where they fit).
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#define SW_FORCEMINIMIZE 11

// PeekMessageW options; the PM_QS_ values limit what is looked at to some kinds of input.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

// Kinds of queue input (GetQueueStatus, MsgWaitForMultipleObjects).
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)
#define PM_QS_INPUT (QS_INPUT << 16)
#define PM_QS_POSTMESSAGE ((QS_POSTMESSAGE | QS_HOTKEY | QS_TIMER) << 16)
#define PM_QS_PAINT (QS_PAINT << 16)
#define PM_QS_SENDMESSAGE (QS_SENDMESSAGE << 16)

// MsgWaitForMultipleObjectsEx flags.
#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

// Timer periods are clamped to this range.
#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

// Window classes. A class belongs to the process; a null module stands for the program's own.
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* windowClass);
// Fails with ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// Copies the class name (truncated to fit, always terminated); returns the characters copied.
int WINAPI GetClassNameW(HWND window, LPWSTR className, int maxCount);

// Windows. A parent of HWND_MESSAGE makes a message-only window: it gets no broadcasts and is
// not found by FindWindowW. Every other window without WS_CHILD is a top-level window that
// other processes can find. WM_NCCREATE and WM_CREATE carry a CREATESTRUCTW; WM_NCCREATE
// returning FALSE or WM_CREATE returning -1 fails the creation.
HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID parameter);
// Only the thread that created a window may destroy it. WM_DESTROY goes to the window, then its
// children are destroyed, then WM_NCDESTROY; owned windows are destroyed before their owner.
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI IsWindow(HWND window);
BOOL WINAPI IsWindowVisible(HWND window);
BOOL WINAPI IsIconic(HWND window);
BOOL WINAPI IsZoomed(HWND window);
// Returns whether the window was visible before. Sends WM_SHOWWINDOW when the visibility
// changes and WM_SIZE when the minimised or maximised state changes.
BOOL WINAPI ShowWindow(HWND window, int command);
// Makes the window the foreground window: the first that FindWindowW returns among equals, and
// its owner's last active pop-up.
BOOL WINAPI SetForegroundWindow(HWND window);
HWND WINAPI GetForegroundWindow();
// The owned window that was last made the foreground window, or the window itself.
HWND WINAPI GetLastActivePopup(HWND window);
HWND WINAPI GetParent(HWND window);
LONG_PTR WINAPI GetWindowLongPtrW(HWND window, int index);
// Returns the previous value; a previous value of 0 leaves the last error untouched.
LONG_PTR WINAPI SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG WINAPI GetWindowLongW(HWND window, int index);
LONG WINAPI SetWindowLongW(HWND window, int index, LONG value);
DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId);
BOOL WINAPI SetWindowTextW(HWND window, LPCWSTR text);
int WINAPI GetWindowTextW(HWND window, LPWSTR text, int maxCount);
int WINAPI GetWindowTextLengthW(HWND window);
// The first top-level window (not message-only) of this or another process whose class name
// and window name match, ignoring case; a null name matches any. The foreground window and
// then the most recently created window come first.
HWND WINAPI FindWindowW(LPCWSTR className, LPCWSTR windowName);

LRESULT WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam,
                               LPARAM lParam);

// Messages. A thread gets its message queue with its first call of these functions or its first
// window. A message sent to a window of another thread is handled by that thread inside its
// GetMessageW, PeekMessageW or SendMessageW; the sender waits for the result and meanwhile
// handles messages sent to itself. Messages whose parameters point into the sender's memory
// are not carried to other processes (they fail loudly) and cannot be posted at all
// (ERROR_MESSAGE_SYNC_ONLY).
LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// SendMessageW that waits at most `timeout` ms for a window of another thread or process:
// non-zero with the result in *result when the window answered; 0 with ERROR_TIMEOUT when it did
// not in time, or, with SMTO_ABORTIFHUNG, at once when its thread is hung (has left input
// unlooked at for five seconds) or as soon as it becomes so. SMTO_BLOCK: the caller handles no
// messages sent to it meanwhile. SMTO_NOTIMEOUTIFNOTHUNG: the time-out counts only while the
// receiving thread is hung. A window of the calling thread is called directly. A message that
// timed out stays queued for the receiver. SMTO_ERRORONEXIT is not supported.
#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
#define SMTO_ERRORONEXIT 0x0020u
LRESULT WINAPI SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                   UINT timeout, DWORD_PTR* result);
BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
VOID WINAPI PostQuitMessage(int exitCode);
// Returns 0 for WM_QUIT, -1 on error (an invalid window filter), non-zero otherwise.
BOOL WINAPI GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
BOOL WINAPI PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL WINAPI TranslateMessage(const MSG* message);
LRESULT WINAPI DispatchMessageW(const MSG* message);
// HIWORD: the kinds of input in the queue; LOWORD: the kinds that arrived since the last call
// of GetQueueStatus, GetMessageW or PeekMessageW.
DWORD WINAPI GetQueueStatus(UINT flags);

// Timers: WM_TIMER is generated when the queue holds nothing else, at most one per timer.
UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunction);
BOOL WINAPI KillTimer(HWND window, UINT_PTR idEvent);

// Waits for the handles and for new queue input of the kinds in wakeMask (result
// WAIT_OBJECT_0 + count). Sent messages are not handled here: the caller peeks for them.
DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds, DWORD wakeMask);
DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                         DWORD wakeMask, DWORD flags);

// Device notifications (records and events in <w32/dbt.h>).
typedef PVOID HDEVNOTIFY;
typedef HDEVNOTIFY* PHDEVNOTIFY;
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001u
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004u

// Registers a window (or, through the service manager, a service status handle) for arrivals
// and removals of the device interfaces of the class in the DEV_BROADCAST_DEVICEINTERFACE_W
// filter. A window gets WM_DEVICECHANGE as a sent message on its own thread; the broadcast
// record is valid while its procedure runs.
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY handle);

// Hooks for the windowing layer that gives these windows pixels (not part of Windows). Its
// event loop waits for its own events and for the input of the thread's queue together.
//
// The wake routine is called whenever input (a posted or sent message, the quit flag, a reply)
// arrives in the calling thread's queue, from whichever thread brings it and with the window
// manager's lock held: it may only signal. Null removes it.
typedef VOID(CALLBACK* W32_QUEUE_WAKE)(PVOID context);
BOOL WINAPI W32SetQueueWakeHook(W32_QUEUE_WAKE wake, PVOID context);
// Milliseconds until a timer of the calling thread's queue comes due: 0 when one is due,
// INFINITE when the thread has none.
DWORD WINAPI W32NextTimerTimeout();
// Called by the event loop before it waits for its own events, a wait the wait functions do not
// see: the device connections that callers read themselves go back to the process's I/O thread,
// which serves whatever arrives on them while this thread sleeps.
VOID WINAPI W32BeforeLoopWait();
// The observer learns of changes a window's surface must follow, on the thread that made the
// change and without locks held: visibility, minimised or maximised state and other styles
// (W32_WINDOW_STYLE), the text (W32_WINDOW_TEXT), the end of the window after WM_NCDESTROY
// (W32_WINDOW_DESTROYED), and SetForegroundWindow (W32_WINDOW_FOREGROUND, also when another
// process asked for it). One observer per process; null removes it.
#define W32_WINDOW_STYLE 1u
#define W32_WINDOW_TEXT 2u
#define W32_WINDOW_DESTROYED 3u
#define W32_WINDOW_FOREGROUND 4u
typedef VOID(CALLBACK* W32_WINDOW_OBSERVER)(HWND window, UINT change);
VOID WINAPI W32SetWindowObserver(W32_WINDOW_OBSERVER observer);
