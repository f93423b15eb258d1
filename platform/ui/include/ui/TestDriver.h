// A driver for tests of windows with surfaces that acts as a person would: it moves the mouse,
// clicks, double-clicks, presses keys and drags through the toolkit's input path, so the
// controls react and notify exactly as they do for a user; it reads what is shown and saves
// screenshots. Every action waits, with a deadline, until its events have been handled.
#pragma once

#include <commctrl.h>

#include <functional>
#include <string>

namespace uitest {

// Selects the headless platform for this process unless one is chosen already; call before
// the first window is created.
void UseHeadlessPlatform();

// Runs the loop until `condition` holds or `milliseconds` pass; returns whether it held.
bool WaitFor(const std::function<bool()>& condition, DWORD milliseconds = 5000);
// Handles everything that is pending now (messages, input, painting).
void Settle();

// Mouse. Points are in the window's client coordinates; without one, the centre.
bool Click(HWND window);
bool ClickAt(HWND window, int x, int y);
bool RightClickAt(HWND window, int x, int y);
bool DoubleClick(HWND window);
bool DoubleClickAt(HWND window, int x, int y);
// Presses at `from`, moves in a few steps to `to` and releases there.
bool Drag(HWND window, POINT from, POINT to);

// The buttons of a top-level window's caption.
bool Close(HWND window);
bool Minimise(HWND window);

// Keys, as virtual-key codes, sent to the window (which gets the focus first), with the
// modifiers held down around the key.
enum KeyModifiers : UINT { kShift = 1, kControl = 2, kAlt = 4 };
bool PressKey(HWND window, UINT virtualKey, UINT modifiers = 0);
bool TypeText(HWND window, const std::u16string& text);

// Controls, as a person uses them.
// Opens a drop-down list and clicks its item.
bool SelectComboItem(HWND combo, int index);
// Clicks an item of a list view (in its first column).
bool ClickListItem(HWND list, int item);
// The client rectangle of a list view cell (the header excluded).
RECT ListCellRect(HWND list, int item, int subItem);
// The client rectangle of a tree view item's row.
RECT TreeItemRect(HWND tree, HTREEITEM item);
// The client rectangle of a trackbar's thumb.
RECT TrackbarThumbRect(HWND trackbar);
// The client point at the middle of the channel where the thumb would stand at `position`.
POINT TrackbarPointOf(HWND trackbar, int position);

// Menus: chooses the command in the popup menu that is open now, or in a menu bar (opening
// the drop-down menu that holds it first).
bool ChoosePopupMenuItem(UINT id);
bool ChooseMenuBarItem(HWND menuBar, UINT id);
// Opens the drop-down menu of the bar that holds the command, counts the pixels of the command's
// item drawn close to `color`, and closes the menu again; -1 when the bar has no such command.
int CountMenuItemPixels(HWND menuBar, UINT id, COLORREF color, int tolerance = 40);
// Closes the open popup menu without a choice (a test's way out when its person failed).
bool DismissPopupMenu();

// Reading.
// The text a person sees on the control (label, button, current item of a combo box...).
std::u16string ReadText(HWND window);
std::u16string ReadCell(HWND list, int item, int subItem);
// Whether the text of a label (a static, a check box or radio button, or part `part` of a status
// bar) is shown whole, not cut off at the label's edge.
bool ShowsWholeText(HWND window, int part = 0);
// Whether the window and all its parents are shown on screen.
bool IsShown(HWND window);
// Whether a top-level window is minimised on screen (only its task-bar entry left).
bool IsMinimised(HWND window);
// The colour of a pixel of the window as drawn now (client coordinates).
COLORREF PixelAt(HWND window, int x, int y);
// How many pixels of a client rectangle of the window are drawn close to `color`.
int CountPixels(HWND window, RECT rect, COLORREF color, int tolerance = 40);
// How many pixels of the window on screen, as the loop's paints left them, differ from the window
// drawn afresh (0 when every change was painted where it belongs); -1 when it is not shown.
int PixelsOnScreenNotAsDrawn(HWND window);
// Saves what the window shows, with its children, as a PNG file.
bool SaveScreenshot(HWND window, const std::string& path);

// Painting, as the screen is redrawn: while the watch runs, the pixels each window's own surface
// paints (its children's not included) are counted. Starting the watch clears the counts.
// Reading pixels or taking a screenshot paints too.
void WatchPaints(bool watch);
long long PaintedPixels(HWND window);

// Whether a task bar lists the window: a shown top-level window that is not transient for
// another window (an owned window is, unless it has WS_EX_APPWINDOW).
bool HasTaskbarEntry(HWND window);

// Message boxes: with a recorder set, MessageBoxW calls it and returns its answer at once,
// without showing anything. Null shows real boxes again.
typedef int (*MessageBoxRecorder)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, void* context);
void SetMessageBoxRecorder(MessageBoxRecorder recorder, void* context);

// A message box shown for real: its text as a person reads it ("" when none is open) and the
// click on the button that gives `answer` (IDOK, IDCANCEL, IDYES, IDNO).
std::u16string ReadMessageBox();
bool AnswerMessageBox(int answer);
// Closes an open message box without an answer (a test's way out when its person failed).
bool DismissMessageBox();

// The test tray: while used, Shell_NotifyIconW puts icons there (even where the desktop has no
// tray), and a test can read them and click them as a person would (the clicks reach the icon's
// window as its callback message).
void UseTestTray(bool use);
bool TrayIconPresent(HWND window, UINT id);
std::u16string TrayIconTip(HWND window, UINT id);
bool ClickTrayIcon(HWND window, UINT id, bool right, bool twice);

// Addresses opened by hyperlinks: with an opener set, it gets them instead of the desktop.
typedef void (*UrlOpener)(const std::u16string& address, void* context);
void SetUrlOpener(UrlOpener opener, void* context);

// The tooltip a person sees when resting the mouse on the control ("" when none shows), and how
// it looks: its size in pixels and whether its corners are rounded (a balloon) or square.
struct TipLook {
  std::u16string text;
  int width = 0;
  int height = 0;
  bool roundedCorners = false;
};
TipLook HoverTipLook(HWND control);
std::u16string HoverTip(HWND control);

}  // namespace uitest
