// What the layer keeps for each window that has a surface: the widget that shows it and the
// operations of its kind (a table of virtual operations per window class). Internal to the
// layer; nothing here is seen by programs.
#pragma once

#include <commctrl.h>

#include <QPointer>
#include <QString>
#include <QImage>
#include <QPixmap>
#include <QWidget>

class QKeyEvent;
class QFont;

#include <string>
#include <vector>

namespace ui {

// The toolkit application of the process, created on first use on the calling thread, which
// becomes the thread of the user interface.
// Whether the toolkit can start its platform here (a display, or a headless platform).
bool DisplayUsable();
void EnsureApplication();
bool IsUiThread();

// Text conversions at the edge.
QString ToQString(std::u16string_view text);
QString ToQString(LPCWSTR text);
std::u16string FromQString(const QString& text);

class Surface {
 public:
  Surface(HWND window, DWORD style, DWORD exStyle) : hwnd(window), style_(style), exStyle_(exStyle) {}
  virtual ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // The class's messages; `handled` false passes the message to the default procedure.
  virtual LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled);
  // The window's text changed (shown by labels and buttons).
  virtual void TextChanged() {}
  // Styles changed: visibility and enabling are applied here, then StyleChangedExtra.
  void StyleChanged();
  virtual void StyleChangedExtra() {}
  // The text a person reads on it.
  virtual std::u16string DisplayedText() const;

  QWidget* Widget() const { return widget_.data(); }
  DWORD Style() const { return style_; }
  DWORD ExStyle() const { return exStyle_; }

  const HWND hwnd;
  HWND parentWindow = nullptr;      // the parent of a child window
  HFONT font = nullptr;             // set by WM_SETFONT (null: the parent's font)
  std::vector<HWND> children;       // child windows with surfaces, in creation order

 protected:
  void SetWidget(QWidget* widget);
  // Places the widget from a rectangle in the parent's client pixels.
  void Place(int x, int y, int cx, int cy);

  QPointer<QWidget> widget_;
  DWORD style_;
  DWORD exStyle_;
};

// The surface of a window (null when it has none).
Surface* FindSurface(HWND window);
QWidget* WidgetOf(HWND window);
void RegisterSurface(HWND window, Surface* surface);
// The child windows of a window, in creation order (the dialog's tab order).
std::vector<HWND> Children(HWND parent);
// The window a widget shows (its own or its nearest ancestor's).
HWND WindowOfWidget(const QWidget* widget);

// The window's text as the core keeps it.
std::u16string WindowText(HWND window);
// WM_COMMAND to the parent: (id, code) and the control.
LRESULT NotifyParentCommand(HWND control, WORD code);
// WM_NOTIFY to the parent with the record (its NMHDR is filled in here).
LRESULT NotifyParent(HWND control, NMHDR* header, UINT code);

// The colours a parent chose for a control (WM_CTLCOLOR...): null brush when it did not.
struct ControlColors {
  bool hasText = false;
  COLORREF text = 0;
  bool opaqueBackground = true;
  COLORREF background = 0;
  bool hasBrush = false;
  COLORREF brush = 0;
};
ControlColors AskParentColors(HWND control, UINT message);
// Device contexts for custom draw: colours set on it are read back.
HDC AcquireDc();
void ReleaseDc(HDC dc, ControlColors* colors);
QColor ToQColor(COLORREF color);
COLORREF FromQColor(const QColor& color);

// The font behind a font handle (GetStockObject); false for a handle that is not a font.
bool FontOfHandle(HFONT handle, QFont* font);
// Whether a top-level window of this style may be resized by a person (WS_THICKFRAME).
inline bool Sizable(DWORD style) { return (style & WS_THICKFRAME) != 0; }
// Gives a top-level window's widget a client size: a window without a sizing border is held
// to it, so that a person cannot drag it to another size.
void SetTopLevelClientSize(QWidget* widget, DWORD style, int width, int height);

// Dialog base units of a window's dialog (for MapDialogRect) and of the default font.
QSize DialogBaseUnits(HWND dialog);

// Trackbar geometry for the test driver: the thumb and the thumb's centre at a position.
QRect TrackbarThumb(QWidget* widget);
QPoint TrackbarPoint(QWidget* widget, int position);

// Icons and image lists: the picture of an icon handle and of an image list entry (null images
// for handles that are not ours); the one pixmap of an image list entry that every control
// showing it shares (GUI thread).
QImage IconImage(HICON icon);
QImage ImageListImage(HIMAGELIST list, int index);
QPixmap ImageListPixmap(HIMAGELIST list, int index);
bool IsImageList(HIMAGELIST list);
}  // namespace ui
namespace ui {
struct MenuResource;
struct AcceleratorResource;
const DialogTemplate* FindDialogResource(LPCWSTR name);
const MenuResource* FindMenuResource(LPCWSTR name);
const AcceleratorResource* FindAcceleratorResource(LPCWSTR name);

// Keyboard: a key event of the toolkit for a widget of the layer becomes the window's key
// messages (offered to the thread's message filters, then dispatched); true when it was taken
// and the widget must not see it. Virtual-key codes and the toolkit's keys both ways.
bool TranslateKeyEvent(QWidget* receiver, QKeyEvent* event);
UINT VirtualKeyOf(int qtKey, bool keypad);
int QtKeyOf(UINT virtualKey);

// Registers the window classes of the controls with the core (once).
void RegisterControlClasses();

// A generic surface for windows that have no control class: a plain widget, a top-level
// window when the window is not a child. It turns a person's close, minimise, resize and
// keys into the window's messages.
Surface* AttachHostSurface(HWND window, DWORD style, DWORD exStyle, HWND parent, const RECT& rect);

}  // namespace ui
