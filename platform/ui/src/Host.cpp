// Windows without a control class (frames, dialogs, pages): a plain widget that turns what a
// person does to a window (close button, minimise, resize, keys) into the window's messages.
#include "Host.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <algorithm>
#include <vector>

namespace ui {

HostWidget::HostWidget(HostSurface* surface, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), surface_(surface) {
  setAutoFillBackground(true);
}

void HostWidget::closeEvent(QCloseEvent* event) {
  // The window decides: WM_SYSCOMMAND with SC_CLOSE, whose default sends WM_CLOSE.
  event->ignore();
  SendMessageW(surface_->hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void HostWidget::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isWindow() || stateCheckPending_) return;
  // The platform reports every state the layer asked of it some time later, and a report may be
  // out of date when it arrives: a window minimised and restored before the loop ran hears
  // "minimised" after the restore. The state is therefore looked at once every report that has
  // arrived has been handled; only a state that still differs from the window's then is a
  // person's act.
  stateCheckPending_ = true;
  QMetaObject::invokeMethod(this, &HostWidget::CheckWindowState, Qt::QueuedConnection);
}

void HostWidget::CheckWindowState() {
  stateCheckPending_ = false;
  const HWND window = surface_->hwnd;
  if (!IsWindow(window)) return;
  if ((windowState() & Qt::WindowMinimized) != 0 && !IsIconic(window)) {
    // Minimised by a person: the window hears SC_MINIMIZE and its default minimises it.
    SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    if (!IsIconic(window) && IsWindow(window)) setWindowState(windowState() & ~Qt::WindowMinimized);
  }
}

void HostWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const HWND window = surface_->hwnd;
  const WPARAM kind = IsIconic(window) ? SIZE_MINIMIZED : IsZoomed(window) ? SIZE_MAXIMIZED : SIZE_RESTORED;
  SendMessageW(window, WM_SIZE, kind, MAKELPARAM(width(), height()));
}

void HostWidget::keyPressEvent(QKeyEvent* event) {
  if (surface_->KeyPressed(event->key())) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

namespace {

// The owned windows with WS_EX_APPWINDOW, in creation order.
std::vector<HostSurface*>& AppWindows() {
  static auto* windows = new std::vector<HostSurface*>;
  return *windows;
}

}  // namespace

HostSurface::HostSurface(HWND window, DWORD style, DWORD exStyle, HWND parent, const RECT& rect)
    : Surface(window, style, exStyle) {
  QWidget* parentWidget = parent != nullptr ? WidgetOf(parent) : nullptr;
  const bool child = (style & WS_CHILD) != 0;
  const bool owned = !child && parentWidget != nullptr;
  // An owned window stays above its owner and has no task-bar entry: it is transient for the
  // owner. With WS_EX_APPWINDOW it gets an entry of its own, as on Windows: for the window
  // manager it is a window of its own, and the layer does what the manager did for it: it hides
  // it while the owner is minimised. It stays owned in the window core (GetParent names the
  // owner of a popup; it goes when the owner is destroyed).
  const bool appWindow = owned && (exStyle & WS_EX_APPWINDOW) != 0;
  Qt::WindowFlags flags = child ? Qt::Widget : Qt::Window;
  if (owned && !appWindow) flags = Qt::Dialog;
  // A popup without a caption has no title bar and no frame of the toolkit's.
  if (!child && (style & WS_POPUP) != 0 && (style & WS_CAPTION) != WS_CAPTION) flags |= Qt::FramelessWindowHint;
  QWidget* qtParent = child ? parentWidget : (owned && !appWindow ? parentWidget->window() : nullptr);
  auto* widget = new HostWidget(this, qtParent, flags);
  if (appWindow) {
    appWindowOwner_ = WindowOfWidget(parentWidget->window());
    AppWindows().push_back(this);
  }
  SetWidget(widget);
  widget->setWindowTitle(ToQString(WindowText(window)));
  if (!child) {
    widget->setWindowFlag(Qt::WindowMaximizeButtonHint, (style & WS_MAXIMIZEBOX) != 0);
    widget->setWindowFlag(Qt::WindowMinimizeButtonHint, (style & WS_MINIMIZEBOX) != 0);
  }
  if ((exStyle & WS_EX_CLIENTEDGE) != 0) widget->setContentsMargins(2, 2, 2, 2);
  int x = rect.left;
  int y = rect.top;
  int cx = rect.right - rect.left;
  int cy = rect.bottom - rect.top;
  if (!child && x == CW_USEDEFAULT) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    x = screen.width() / 8;
    y = screen.height() / 8;
  }
  if (cx <= 0 || rect.right == CW_USEDEFAULT) cx = 400;
  if (cy <= 0 || rect.bottom == CW_USEDEFAULT) cy = 300;
  if (child) {
    widget->setGeometry(x, y, cx, cy);
  } else {
    // The rectangle is the window's, frame included: make the native window now so that its
    // frame is known, and give the client area the rest.
    widget->winId();
    widget->move(x, y);
    const QSize frame = widget->frameGeometry().size() - widget->size();
    SetTopLevelClientSize(widget, style, cx - frame.width(), cy - frame.height());
  }
}

HostSurface::~HostSurface() { std::erase(AppWindows(), this); }

void HostSurface::StyleChangedExtra() {
  ApplyTrackSizes();
  FollowOwner();
}

void HostSurface::FollowOwner() {
  if (widget_ == nullptr || !widget_->isWindow()) return;
  // Shown by the program while its owner is minimised: it waits for the owner.
  if (appWindowOwner_ != nullptr && IsIconic(appWindowOwner_) && widget_->isVisible()) {
    widget_->hide();
    hiddenWithOwner_ = true;
  }
  const bool minimised = IsIconic(hwnd) != FALSE;
  // A copy: showing a window may create or destroy others.
  const std::vector<HostSurface*> owned = AppWindows();
  for (HostSurface* window : owned) {
    if (window->appWindowOwner_ != hwnd || window->widget_ == nullptr ||
        std::find(AppWindows().begin(), AppWindows().end(), window) == AppWindows().end())
      continue;
    if (minimised && window->widget_->isVisible()) {
      window->widget_->hide();
      window->hiddenWithOwner_ = true;
    } else if (!minimised && window->hiddenWithOwner_) {
      window->hiddenWithOwner_ = false;
      window->StyleChanged();  // shown again as the window core has it
    }
  }
}

void HostSurface::ApplyTrackSizes() {
  if (widget_ == nullptr || !widget_->isWindow()) return;
  // Without a sizing border the window keeps the size the program gives it.
  if (!Sizable(style_)) return;
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  MINMAXINFO info = {};
  info.ptMaxSize = POINT{screen.width(), screen.height()};
  info.ptMaxTrackSize = POINT{screen.width(), screen.height()};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  // The sizes are the window's; the frame around the client area is the toolkit's.
  const QSize frame = widget_->frameGeometry().size() - widget_->size();
  widget_->setMinimumSize(std::max(0, info.ptMinTrackSize.x - frame.width()),
                          std::max(0, info.ptMinTrackSize.y - frame.height()));
  if (info.ptMaxTrackSize.x > 0 && info.ptMaxTrackSize.y > 0)
    widget_->setMaximumSize(std::max(info.ptMaxTrackSize.x - frame.width(), widget_->minimumWidth()),
                            std::max(info.ptMaxTrackSize.y - frame.height(), widget_->minimumHeight()));
}

void HostSurface::TextChanged() {
  if (widget_ != nullptr) widget_->setWindowTitle(ToQString(WindowText(hwnd)));
}

Surface* AttachHostSurface(HWND window, DWORD style, DWORD exStyle, HWND parent, const RECT& rect) {
  EnsureApplication();
  auto* surface = new HostSurface(window, style, exStyle, parent, rect);
  RegisterSurface(window, surface);
  return surface;
}

}  // namespace ui
