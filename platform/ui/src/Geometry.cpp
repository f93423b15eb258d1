// Window geometry, enabling, focus and the colour state of device contexts and brushes.
#include "Surface.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <mutex>
#include <unordered_map>

namespace ui {
namespace {

// The desktop window: a handle no window of the core can have (its process part is 0).
const HWND kDesktop = reinterpret_cast<HWND>(static_cast<LONG_PTR>(0x10010));

// The desktop window, the screen metrics and the centring of dialogs use only the primary screen's
// geometry.
QRect ScreenRect() {
  EnsureApplication();
  return QGuiApplication::primaryScreen()->geometry();
}

// Distinguishes a live window that has no widget (ERROR_CALL_NOT_IMPLEMENTED) from a handle that
// is not a window at all.
QWidget* WidgetOrFail(HWND window) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) SetLastError(IsWindow(window) ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_WINDOW_HANDLE);
  return widget;
}

// RECT edges are exclusive: QRect(10, 20, 100, 50) gives {10, 20, 110, 70}.
RECT ToRect(const QRect& rect) { return RECT{rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()}; }

// Device contexts and brushes are small records; a handle is the record's address, kept in a
// table so that a stray value is refused.
struct DeviceContext {
  ControlColors colors;
};
struct Brush {
  COLORREF color = 0;
};
// Guards both tables; FindDc expects its caller to hold it already.
std::mutex g_gdiLock;
std::unordered_map<void*, std::unique_ptr<DeviceContext>>& Dcs() {
  // Allocated once and never deleted, so the table stays usable while other static objects are
  // destroyed at exit.
  static auto* dcs = new std::unordered_map<void*, std::unique_ptr<DeviceContext>>;
  return *dcs;
}
std::unordered_map<void*, std::unique_ptr<Brush>>& Brushes() {
  static auto* brushes = new std::unordered_map<void*, std::unique_ptr<Brush>>;
  return *brushes;
}
DeviceContext* FindDc(HDC dc) {
  auto it = Dcs().find(dc);
  return it == Dcs().end() ? nullptr : it->second.get();
}

}  // namespace

QColor ToQColor(COLORREF color) { return QColor(GetRValue(color), GetGValue(color), GetBValue(color)); }
COLORREF FromQColor(const QColor& color) { return RGB(color.red(), color.green(), color.blue()); }

// The handle is the record's own address and stays valid until ReleaseDc erases it, which frees
// the record.
HDC AcquireDc() {
  auto dc = std::make_unique<DeviceContext>();
  auto* handle = reinterpret_cast<HDC>(dc.get());
  std::lock_guard<std::mutex> guard(g_gdiLock);
  Dcs()[handle] = std::move(dc);
  return handle;
}

// Colours are copied out before the record is erased; an unknown handle is ignored and leaves
// colors untouched.
void ReleaseDc(HDC dc, ControlColors* colors) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  auto it = Dcs().find(dc);
  if (it == Dcs().end()) return;
  if (colors != nullptr) *colors = it->second->colors;
  Dcs().erase(it);
}

ControlColors AskParentColors(HWND control, UINT message) {
  ControlColors colors;
  HWND parent = GetParent(control);
  if (parent == nullptr) return colors;
  HDC dc = AcquireDc();
  // The lock is not held during the send because the parent's handler calls SetTextColor and
  // friends, which take the same non-recursive mutex.
  const LRESULT result = SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
  ReleaseDc(dc, &colors);
  std::lock_guard<std::mutex> guard(g_gdiLock);
  // The parent's return value counts as a brush only if it is in the brush table; any other value
  // leaves hasBrush false.
  auto it = Brushes().find(reinterpret_cast<void*>(result));
  if (it != Brushes().end()) {
    colors.hasBrush = true;
    colors.brush = it->second->color;
  }
  return colors;
}

}  // namespace ui

using namespace ui;

COLORREF WINAPI SetTextColor(HDC dc, COLORREF color) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  DeviceContext* context = FindDc(dc);
  if (context == nullptr) return CLR_INVALID;
  const COLORREF previous = context->colors.text;
  context->colors.text = color;
  // Only text colour carries a was-set flag; SetBkColor changes the background without marking it.
  context->colors.hasText = true;
  return previous;
}

COLORREF WINAPI SetBkColor(HDC dc, COLORREF color) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  DeviceContext* context = FindDc(dc);
  if (context == nullptr) return CLR_INVALID;
  const COLORREF previous = context->colors.background;
  context->colors.background = color;
  return previous;
}

int WINAPI SetBkMode(HDC dc, int mode) {
  std::lock_guard<std::mutex> guard(g_gdiLock);
  DeviceContext* context = FindDc(dc);
  // An unknown context or a mode other than TRANSPARENT and OPAQUE returns 0 and changes nothing.
  if (context == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  const int previous = context->colors.opaqueBackground ? OPAQUE : TRANSPARENT;
  context->colors.opaqueBackground = mode == OPAQUE;
  return previous;
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
  auto brush = std::make_unique<Brush>();
  // Only the low 24 bits, the red, green and blue bytes, are kept.
  brush->color = color & 0x00FFFFFFu;
  auto* handle = reinterpret_cast<HBRUSH>(brush.get());
  std::lock_guard<std::mutex> guard(g_gdiLock);
  Brushes()[handle] = std::move(brush);
  return handle;
}

BOOL WINAPI DeleteObject(HGDIOBJ object) {
  // The stock font is never freed and reports success; otherwise only brushes are removed, so any
  // other handle yields FALSE.
  if (object != nullptr && object == GetStockObject(DEFAULT_GUI_FONT)) return TRUE;  // stock objects stay
  std::lock_guard<std::mutex> guard(g_gdiLock);
  return Brushes().erase(object) != 0 ? TRUE : FALSE;
}

namespace {
// The one stock font: its handle is the address of this marker.
struct StockFont {
  int index;
};
constexpr StockFont kDefaultGuiFont{DEFAULT_GUI_FONT};
}  // namespace

HGDIOBJ WINAPI GetStockObject(int index) {
  // DEFAULT_GUI_FONT is the only stock object; its handle is the marker's address, fixed for the
  // process.
  if (index == DEFAULT_GUI_FONT) return const_cast<StockFont*>(&kDefaultGuiFont);
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

bool ui::FontOfHandle(HFONT handle, QFont* font) {
  // Only the stock GUI font is recognised: it is the application font at 8 points.
  if (handle == nullptr || handle != GetStockObject(DEFAULT_GUI_FONT)) return false;
  EnsureApplication();
  QFont result = QGuiApplication::font();
  result.setPointSize(8);
  *font = result;
  return true;
}

// Negative sizes are clamped to 0. Sizable styles get a plain resize; others get a fixed size,
// which also stops the user from resizing.
void ui::SetTopLevelClientSize(QWidget* widget, DWORD style, int width, int height) {
  width = std::max(0, width);
  height = std::max(0, height);
  if (Sizable(style)) {
    widget->resize(width, height);
  } else {
    widget->setFixedSize(width, height);
  }
}

DWORD WINAPI GetSysColor(int index) {
  EnsureApplication();
  const QPalette palette = QApplication::palette();
  // Only three colour indexes are mapped from the application palette; any other returns 0, black.
  switch (index) {
    case COLOR_WINDOW: return FromQColor(palette.color(QPalette::Base));
    case COLOR_WINDOWTEXT: return FromQColor(palette.color(QPalette::WindowText));
    case COLOR_BTNFACE: return FromQColor(palette.color(QPalette::Button));
    default: return 0;
  }
}

// Brushes are cached per index, so an unmapped index also gets a black brush that is shared from
// then on.
HBRUSH WINAPI GetSysColorBrush(int index) {
  // One brush per system colour, never deleted (DeleteObject of it is harmless).
  static std::unordered_map<int, HBRUSH> brushes;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  auto it = brushes.find(index);
  if (it != brushes.end()) return it->second;
  HBRUSH brush = CreateSolidBrush(GetSysColor(index));
  brushes[index] = brush;
  return brush;
}

BOOL WINAPI GetWindowRect(HWND window, LPRECT rect) {
  if (rect == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (window == kDesktop) {
    *rect = ToRect(ScreenRect());
    return TRUE;
  }
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr) return FALSE;
  // A top-level window's rectangle includes the toolkit's frame; a child's is its global origin
  // plus its size.
  if (widget->isWindow()) {
    *rect = ToRect(widget->frameGeometry());
  } else {
    *rect = ToRect(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
  }
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND window, LPRECT rect) {
  if (rect == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (window == kDesktop) {
    const QRect screen = ScreenRect();
    *rect = RECT{0, 0, screen.width(), screen.height()};
    return TRUE;
  }
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr) return FALSE;
  *rect = RECT{0, 0, widget->width(), widget->height()};
  return TRUE;
}

// The insert-after window is ignored, so z-order never changes here.
BOOL WINAPI SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr) return FALSE;
  if ((flags & SWP_NOMOVE) == 0) widget->move(x, y);
  if ((flags & SWP_NOSIZE) == 0) {
    if (widget->isWindow()) {
      // The rectangle is the window's; the frame around the client area is the toolkit's.
      const QSize frame = widget->frameGeometry().size() - widget->size();
      SetTopLevelClientSize(widget, static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)), cx - frame.width(),
                            cy - frame.height());
    } else {
      widget->resize(std::max(0, cx), std::max(0, cy));
    }
  }
  if ((flags & SWP_SHOWWINDOW) != 0) ShowWindow(window, (flags & SWP_NOACTIVATE) != 0 ? SW_SHOWNA : SW_SHOW);
  if ((flags & SWP_HIDEWINDOW) != 0) ShowWindow(window, SW_HIDE);
  return TRUE;
}

// The repaint flag is ignored; the widget's own update handling decides when to redraw.
BOOL WINAPI MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL WINAPI ScreenToClient(HWND window, LPPOINT point) {
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr || point == nullptr) return FALSE;
  const QPoint local = widget->mapFromGlobal(QPoint(point->x, point->y));
  *point = POINT{local.x(), local.y()};
  return TRUE;
}

BOOL WINAPI ClientToScreen(HWND window, LPPOINT point) {
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr || point == nullptr) return FALSE;
  const QPoint global = widget->mapToGlobal(QPoint(point->x, point->y));
  *point = POINT{global.x(), global.y()};
  return TRUE;
}

int WINAPI GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return ScreenRect().width();
    case SM_CYSCREEN: return ScreenRect().height();
    case SM_CXVSCROLL: return 16;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    default: return 0;
  }
}

HWND WINAPI GetDesktopWindow() { return kDesktop; }

BOOL WINAPI InvalidateRect(HWND window, LPCRECT rect, BOOL) {
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr) return FALSE;
  if (rect == nullptr) {
    widget->update();
  } else {
    // RECT edges are exclusive, so right minus left is the width: {10, 20, 110, 70} becomes
    // QRect(10, 20, 100, 50).
    widget->update(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top));
  }
  return TRUE;
}

BOOL WINAPI UpdateWindow(HWND window) {
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr) return FALSE;
  // repaint paints at once, unlike the deferred update used by InvalidateRect.
  widget->repaint();
  return TRUE;
}

// Only the WS_DISABLED style bit is changed; the return value is TRUE when the window was disabled
// before the call.
BOOL WINAPI EnableWindow(HWND window, BOOL enable) {
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  const bool wasDisabled = (style & static_cast<LONG>(WS_DISABLED)) != 0;
  if (!IsWindow(window)) return FALSE;
  const LONG changed = enable ? (style & ~static_cast<LONG>(WS_DISABLED)) : (style | static_cast<LONG>(WS_DISABLED));
  if (changed != style) SetWindowLongW(window, GWL_STYLE, changed);
  return wasDisabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND window) {
  if (!IsWindow(window)) return FALSE;
  return (GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_DISABLED)) == 0 ? TRUE : FALSE;
}

HWND WINAPI SetFocus(HWND window) {
  const HWND previous = GetFocus();
  // A null window clears whatever widget has focus and still returns the previous focus window.
  if (window == nullptr) {
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    return previous;
  }
  QWidget* widget = WidgetOrFail(window);
  if (widget == nullptr) return nullptr;
  widget->setFocus(Qt::OtherFocusReason);
  return previous;
}

HWND WINAPI GetFocus() {
  // With no application object there can be no focus, so null is returned without touching the
  // toolkit.
  if (QApplication::instance() == nullptr) return nullptr;
  return WindowOfWidget(QApplication::focusWidget());
}

HWND WINAPI GetActiveWindow() {
  if (QApplication::instance() == nullptr) return nullptr;
  return WindowOfWidget(QApplication::activeWindow());
}
