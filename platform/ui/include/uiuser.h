// The parts of user32 and gdi32 that draw: dialogs built from templates, the standard controls
// (button, static, combo box), window geometry, focus and enabling, colours asked of a parent,
// and message boxes. The windows themselves are the window core's (<w32/winuser.h>); this
// layer gives them a surface. Everything here runs on the thread of the user interface (the
// thread that created the first window with a surface).
#pragma once

#include <w32/winuser.h>

// Colours, device contexts and brushes. A device context here is the state a parent may set
// while a control asks it for colours: text colour, background colour and mode.
typedef DWORD COLORREF;
struct HDC__;
typedef HDC__* HDC;
typedef PVOID HGDIOBJ;
#define RGB(r, g, b) \
  (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                         (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(rgb) (static_cast<BYTE>(rgb))
#define GetGValue(rgb) (static_cast<BYTE>((rgb) >> 8))
#define GetBValue(rgb) (static_cast<BYTE>((rgb) >> 16))
#define CLR_INVALID 0xFFFFFFFFu
#define TRANSPARENT 1
#define OPAQUE 2
#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_BTNFACE 15
COLORREF WINAPI SetTextColor(HDC dc, COLORREF color);
COLORREF WINAPI SetBkColor(HDC dc, COLORREF color);
int WINAPI SetBkMode(HDC dc, int mode);
HBRUSH WINAPI CreateSolidBrush(COLORREF color);
BOOL WINAPI DeleteObject(HGDIOBJ object);
DWORD WINAPI GetSysColor(int index);
HBRUSH WINAPI GetSysColorBrush(int index);
// Fonts: the stock fonts only. DEFAULT_GUI_FONT is the toolkit's font at 8 points; a control
// given one with WM_SETFONT draws its text in it and returns it for WM_GETFONT. Stock objects
// are never freed (DeleteObject on one succeeds and does nothing, as on Windows).
struct HFONT__;
typedef HFONT__* HFONT;
#define DEFAULT_GUI_FONT 17
HGDIOBJ WINAPI GetStockObject(int index);

// More window messages.
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_NEXTDLGCTL 0x0028u
// A window's icons: wParam ICON_BIG or ICON_SMALL, lParam the icon; the result is the icon
// it had before. A top-level dialog shows its large icon as its window icon.
#define WM_GETICON 0x007Fu
#define WM_SETICON 0x0080u
#define ICON_SMALL 0
#define ICON_BIG 1
#define WM_PARENTNOTIFY 0x0210u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_MOUSEFIRST 0x0200u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_RBUTTONDBLCLK 0x0206u
#define WM_MOUSELAST 0x020Eu

// More extended styles.
#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_CLIENTEDGE 0x00000200u
#define WS_EX_STATICEDGE 0x00020000u

// Buttons: styles, messages, states and notifications.
#define BS_PUSHBUTTON 0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BS_CHECKBOX 0x0002u
#define BS_AUTOCHECKBOX 0x0003u
#define BS_RADIOBUTTON 0x0004u
#define BS_3STATE 0x0005u
#define BS_AUTO3STATE 0x0006u
#define BS_GROUPBOX 0x0007u
#define BS_AUTORADIOBUTTON 0x0009u
#define BS_TYPEMASK 0x000Fu
#define BS_LEFTTEXT 0x0020u
#define BS_CENTER 0x0300u
#define BS_PUSHLIKE 0x1000u
#define BS_MULTILINE 0x2000u
#define BS_NOTIFY 0x4000u
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0x0000u
#define BST_CHECKED 0x0001u
#define BST_INDETERMINATE 0x0002u
#define BST_PUSHED 0x0004u
#define BN_CLICKED 0
#define BN_DOUBLECLICKED 5

// Static controls.
#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_RIGHT 0x0002u
#define SS_ICON 0x0003u
#define SS_ETCHEDHORZ 0x0010u
#define SS_ETCHEDVERT 0x0011u
#define SS_TYPEMASK 0x001Fu
#define SS_NOPREFIX 0x0080u
#define SS_NOTIFY 0x0100u
#define SS_CENTERIMAGE 0x0200u
#define SS_SUNKEN 0x1000u
// A static shown as a hyperlink to the address in lParam (the layer's message behind CHyperLink):
// drawn as a link, and a click opens the address.
#define STM_SETHYPERLINK (WM_USER + 200u)
#define STN_CLICKED 0
#define STN_DBLCLK 1

// Combo boxes.
#define CBS_SIMPLE 0x0001u
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_SORT 0x0100u
#define CBS_HASSTRINGS 0x0200u
#define CB_ERR (-1)
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_FINDSTRING 0x014Cu
#define CB_SELECTSTRING 0x014Du
#define CB_SETCURSEL 0x014Eu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
#define CB_FINDSTRINGEXACT 0x0158u
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8

// Dialogs.
#define DS_SETFONT 0x00000040u
#define DS_MODALFRAME 0x00000080u
#define DS_CONTROL 0x00000400u
#define DS_CENTER 0x00000800u
#define DS_SHELLFONT (DS_SETFONT | 0x00000008u)
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDC_STATIC (-1)
// Dialog window data (Get/SetWindowLongPtrW): the result of a handled message.
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16

#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421u
#endif

typedef INT_PTR(CALLBACK* DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// A dialog template held as data: the dialog's styles, rectangle and font, then one entry per
// control, in the order of creation (which is also the tab order). Rectangles are in dialog
// units of the template's font; a class is a class name ("Button", "Static",
// "SysListView32"...), the text is the control's initial text.
struct DialogItemTemplate {
  int id;              // control id (IDC_STATIC for none)
  LPCWSTR className;   // window class of the control
  LPCWSTR text;        // initial text, may be null
  DWORD style;         // WS_CHILD is implied; WS_VISIBLE as resource compilers write it
  DWORD exStyle;
  short x, y, cx, cy;  // dialog units
};
struct DialogTemplate {
  DWORD style;         // WS_POPUP | WS_CAPTION... for a window, WS_CHILD for a page
  DWORD exStyle;
  short x, y, cx, cy;  // dialog units
  LPCWSTR title;
  WORD pointSize;      // font size in points, with DS_SETFONT
  LPCWSTR typeface;    // font name, with DS_SETFONT
  const DialogItemTemplate* items;
  UINT itemCount;
};

// Creates a modeless dialog (a child page when the template has WS_CHILD). WM_INITDIALOG
// carries `initParam`; the dialog is shown when its template has WS_VISIBLE.
HWND WINAPI CreateDialogIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent,
                                       DLGPROC dialogProc, LPARAM initParam);
// Runs a modal dialog: the owner is disabled, a message loop runs until EndDialog, then the
// dialog is destroyed and the owner enabled again. Returns EndDialog's result, or -1 when the
// dialog cannot be created. A WM_QUIT ends the loop (the result is then 0) and is posted again
// for the caller's loop.
INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND owner,
                                       DLGPROC dialogProc, LPARAM initParam);
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);
// The dialog class's own procedure, for dialogs whose messages a procedure did not handle.
LRESULT WINAPI DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect);
HWND WINAPI GetDlgItem(HWND dialog, int id);
int WINAPI GetDlgCtrlID(HWND control);
LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount);
BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check);
UINT WINAPI IsDlgButtonChecked(HWND dialog, int id);
BOOL WINAPI CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId);

// The sizes a window allows (WM_GETMINMAXINFO, asked when it is shown and when it is resized).
typedef struct tagMINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
} MINMAXINFO, *PMINMAXINFO, *LPMINMAXINFO;

// Geometry. Window rectangles are in screen pixels, client rectangles start at (0, 0).
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define HWND_TOP (static_cast<HWND>(nullptr))
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CXSMICON 49
#define SM_CYSMICON 50
BOOL WINAPI GetWindowRect(HWND window, LPRECT rect);
BOOL WINAPI GetClientRect(HWND window, LPRECT rect);
BOOL WINAPI SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL WINAPI MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL WINAPI ScreenToClient(HWND window, LPPOINT point);
BOOL WINAPI ClientToScreen(HWND window, LPPOINT point);
int WINAPI GetSystemMetrics(int index);
HWND WINAPI GetDesktopWindow();
BOOL WINAPI InvalidateRect(HWND window, LPCRECT rect, BOOL erase);
BOOL WINAPI UpdateWindow(HWND window);

// Input state.
BOOL WINAPI EnableWindow(HWND window, BOOL enable);
BOOL WINAPI IsWindowEnabled(HWND window);
HWND WINAPI SetFocus(HWND window);
HWND WINAPI GetFocus();
HWND WINAPI GetActiveWindow();

// Keyboard. A key a person presses on a window of the layer reaches the focused window as
// WM_KEYDOWN / WM_KEYUP (WM_SYSKEYDOWN / WM_SYSKEYUP while Alt is held) with a virtual-key code
// in wParam, then WM_CHAR for the characters it types. Each is offered to the thread's message
// filters first (a filter that returns TRUE takes the key from the control), then dispatched,
// then handed to the control. lParam: repeat count (bits 0-15), scan code (16-23), extended key
// (24), Alt held (29), key was down before (30), key is being released (31).
#define VK_BACK 0x08u
#define VK_TAB 0x09u
#define VK_RETURN 0x0Du
#define VK_SHIFT 0x10u
#define VK_CONTROL 0x11u
#define VK_MENU 0x12u
#define VK_PAUSE 0x13u
#define VK_CAPITAL 0x14u
#define VK_ESCAPE 0x1Bu
#define VK_SPACE 0x20u
#define VK_PRIOR 0x21u
#define VK_NEXT 0x22u
#define VK_END 0x23u
#define VK_HOME 0x24u
#define VK_LEFT 0x25u
#define VK_UP 0x26u
#define VK_RIGHT 0x27u
#define VK_DOWN 0x28u
#define VK_SNAPSHOT 0x2Cu
#define VK_INSERT 0x2Du
#define VK_DELETE 0x2Eu
#define VK_APPS 0x5Du
#define VK_NUMPAD0 0x60u
#define VK_MULTIPLY 0x6Au
#define VK_ADD 0x6Bu
#define VK_SUBTRACT 0x6Du
#define VK_DECIMAL 0x6Eu
#define VK_DIVIDE 0x6Fu
#define VK_F1 0x70u
#define VK_F4 0x73u
#define VK_F5 0x74u
#define VK_F10 0x79u
#define VK_F24 0x87u
#define VK_OEM_1 0xBAu
#define VK_OEM_PLUS 0xBBu
#define VK_OEM_COMMA 0xBCu
#define VK_OEM_MINUS 0xBDu
#define VK_OEM_PERIOD 0xBEu
#define VK_OEM_2 0xBFu
#define VK_OEM_3 0xC0u
#define VK_OEM_4 0xDBu
#define VK_OEM_5 0xDCu
#define VK_OEM_6 0xDDu
#define VK_OEM_7 0xDEu
// Whether a key is down as of the key message being handled now: the high bit (0x8000) set
// when it is down.
SHORT WINAPI GetKeyState(int virtualKey);

// Accelerator tables: key combinations that become WM_COMMAND (the high word of wParam is 1)
// with the entry's command id. An entry with FVIRTKEY matches WM_KEYDOWN / WM_SYSKEYDOWN of a
// virtual key with exactly the modifiers it names; one without matches WM_CHAR of its character.
struct HACCEL__;
typedef HACCEL__* HACCEL;
#define FVIRTKEY 0x01u
#define FNOINVERT 0x02u
#define FSHIFT 0x04u
#define FCONTROL 0x08u
#define FALT 0x10u
typedef struct tagACCEL {
  BYTE fVirt;
  WORD key;
  WORD cmd;
} ACCEL, *LPACCEL;
HACCEL WINAPI CreateAcceleratorTableW(LPACCEL entries, int count);
// An accelerator table resource (see <ui/Resources.h>), as a table of its own.
HACCEL WINAPI LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);
BOOL WINAPI DestroyAcceleratorTable(HACCEL table);
// Sends the command of the entry that matches the key message to `window` and returns TRUE
// once the window has handled it; FALSE when no entry matches.
int WINAPI TranslateAcceleratorW(HWND window, HACCEL table, LPMSG message);

// Message boxes.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Icons. The program's icons are resources held as data (see <ui/Resources.h>); an icon handle
// is a copy that DestroyIcon frees.
#define IMAGE_ICON 1u
#define LR_DEFAULTCOLOR 0x0000u
#define LR_SHARED 0x8000u
HICON WINAPI LoadIconW(HINSTANCE instance, LPCWSTR name);
HANDLE WINAPI LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
BOOL WINAPI DestroyIcon(HICON icon);
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);
#ifndef MAKEINTRESOURCEW
#define MAKEINTRESOURCEW(id) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id))))
#endif
// Dialogs from dialog resources.
HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC dialogProc,
                               LPARAM initParam);
INT_PTR WINAPI DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC dialogProc,
                               LPARAM initParam);

// Menus: menu bars and popup menus with command ids. A chosen command reaches the owner as
// WM_COMMAND with the id in the low word and 0 in the high word.
#define MF_STRING 0x00000000u
#define MF_ENABLED 0x00000000u
#define MF_UNCHECKED 0x00000000u
#define MF_BYCOMMAND 0x00000000u
#define MF_GRAYED 0x00000001u
#define MF_DISABLED 0x00000002u
#define MF_CHECKED 0x00000008u
#define MF_POPUP 0x00000010u
#define MF_BYPOSITION 0x00000400u
#define MF_SEPARATOR 0x00000800u
#define TPM_LEFTALIGN 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u
HMENU WINAPI CreateMenu();
HMENU WINAPI CreatePopupMenu();
BOOL WINAPI AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCWSTR text);
HMENU WINAPI LoadMenuW(HINSTANCE instance, LPCWSTR name);
HMENU WINAPI GetSubMenu(HMENU menu, int position);
int WINAPI GetMenuItemCount(HMENU menu);
UINT WINAPI GetMenuItemID(HMENU menu, int position);
// Returns the previous state (MF_GRAYED / MF_CHECKED bits) or -1 when there is no such item.
UINT WINAPI EnableMenuItem(HMENU menu, UINT item, UINT enable);
DWORD WINAPI CheckMenuItem(HMENU menu, UINT item, UINT check);
// Destroys the menu and its sub-menus.
BOOL WINAPI DestroyMenu(HMENU menu);
// Shows the popup menu at a screen point and returns when it closes: with TPM_RETURNCMD the
// chosen id (0 for none), otherwise TRUE and the command is posted to the owner.
BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
BOOL WINAPI GetCursorPos(LPPOINT point);
