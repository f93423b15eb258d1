// The toolkit application of the process (which turns key events into key messages first), the
// registry of surfaces, and what keeps the surfaces in step with the window core (the core's
// observer).
#include "Surface.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <QApplication>
#include <QFont>
#include <QKeyEvent>
#include <QMetaObject>
#include <QStyleFactory>
#include <QThread>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace ui {
namespace {

const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != 0 ? value : nullptr;
}

// Whether an X display can be reached: a local display (":N", "unix:N") needs its server's
// socket; a display on another host is left to the toolkit.
bool XDisplayReachable() {
  const char* display = Environment("DISPLAY");
  if (display == nullptr) return false;
  const char* colon = std::strrchr(display, ':');
  if (colon == nullptr) return false;
  const std::string host(display, colon);
  if (!host.empty() && host != "unix") return true;
  const std::string number(colon + 1, std::strcspn(colon + 1, "."));
  struct stat info;
  return !number.empty() && stat(("/tmp/.X11-unix/X" + number).c_str(), &info) == 0;
}

// Surfaces by window; touched on the thread of the user interface only.
std::unordered_map<HWND, Surface*>& Surfaces() {
  static auto* surfaces = new std::unordered_map<HWND, Surface*>;
  return *surfaces;
}

// The application of the layer: every key event passes through the window's key messages
// before the widget it is for sees it.
class Application final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && receiver->isWidgetType() &&
        TranslateKeyEvent(static_cast<QWidget*>(receiver), static_cast<QKeyEvent*>(event))) {
      event->accept();
      return true;
    }
    return QApplication::notify(receiver, event);
  }
};

void ApplyChange(HWND window, UINT change) {
  auto it = Surfaces().find(window);
  if (it == Surfaces().end()) return;
  Surface* surface = it->second;
  switch (change) {
    case W32_WINDOW_STYLE: surface->StyleChanged(); break;
    case W32_WINDOW_TEXT: surface->TextChanged(); break;
    case W32_WINDOW_FOREGROUND:
      if (QWidget* widget = surface->Widget(); widget != nullptr && widget->isWindow() && widget->isVisible()) {
        widget->raise();
        widget->activateWindow();
      }
      break;
    case W32_WINDOW_DESTROYED: {
      Surfaces().erase(it);
      if (Surface* parent = FindSurface(surface->parentWindow)) std::erase(parent->children, window);
      delete surface;
      break;
    }
    default: break;
  }
}

// Changes made on other threads (ShowWindow from another process arrives on the window
// server's thread) are applied on the thread of the user interface.
VOID CALLBACK ObserveWindow(HWND window, UINT change) {
  if (IsUiThread()) {
    ApplyChange(window, change);
    return;
  }
  if (QCoreApplication::instance() == nullptr) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [window, change] { ApplyChange(window, change); }, Qt::QueuedConnection);
}

}  // namespace

bool DisplayUsable() {
  // The toolkit ends the process when its platform cannot start, so the obvious cases are told
  // apart first: a headless platform needs nothing, X needs a reachable server, Wayland a socket.
  const char* platform = Environment("QT_QPA_PLATFORM");
  if (platform != nullptr) {
    if (std::strncmp(platform, "xcb", 3) == 0) return XDisplayReachable();
    if (std::strncmp(platform, "wayland", 7) == 0) return Environment("WAYLAND_DISPLAY") != nullptr;
    return true;
  }
  return Environment("WAYLAND_DISPLAY") != nullptr || XDisplayReachable();
}

void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "tavorn";
  static char* argv[] = {name, nullptr};
  auto* application = new Application(argc, argv);  // lives as long as the process
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // The dialog font: an 8-point sans-serif face, as the templates ask for; Liberation Sans has
  // the widths the layouts were made for, DejaVu Sans stands in where it is missing.
  QFont font(QStringLiteral("Liberation Sans"));
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setPointSize(8);
  QApplication::setFont(font);
  application->setQuitOnLastWindowClosed(false);
  W32SetWindowObserver(ObserveWindow);
  RegisterControlClasses();
}

bool IsUiThread() {
  return QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread();
}

QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString ToQString(LPCWSTR text) { return text == nullptr ? QString() : QString::fromUtf16(text); }

std::u16string FromQString(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

Surface::~Surface() {
  if (widget_ != nullptr) {
    widget_->hide();
    delete widget_.data();
  }
}

LRESULT Surface::Message(UINT, WPARAM, LPARAM, bool* handled) {
  *handled = false;
  return 0;
}

void Surface::SetWidget(QWidget* widget) {
  widget_ = widget;
  widget->setProperty("tavornWindow", QVariant::fromValue(reinterpret_cast<qulonglong>(hwnd)));
}

void Surface::Place(int x, int y, int cx, int cy) {
  if (widget_ == nullptr) return;
  widget_->setGeometry(x, y, cx < 0 ? 0 : cx, cy < 0 ? 0 : cy);
}

void Surface::StyleChanged() {
  style_ = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
  exStyle_ = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE));
  if (widget_ == nullptr) return;
  widget_->setEnabled((style_ & WS_DISABLED) == 0);
  const bool visible = (style_ & WS_VISIBLE) != 0;
  if (widget_->isWindow()) {
    if (!visible) {
      widget_->hide();
    } else if ((style_ & WS_MINIMIZE) != 0) {
      widget_->showMinimized();
    } else if ((style_ & WS_MAXIMIZE) != 0) {
      widget_->showMaximized();
    } else {
      widget_->showNormal();
    }
  } else {
    widget_->setVisible(visible);
  }
  StyleChangedExtra();
}

std::u16string Surface::DisplayedText() const { return WindowText(hwnd); }

Surface* FindSurface(HWND window) {
  auto it = Surfaces().find(window);
  return it == Surfaces().end() ? nullptr : it->second;
}

QWidget* WidgetOf(HWND window) {
  Surface* surface = FindSurface(window);
  return surface == nullptr ? nullptr : surface->Widget();
}

void RegisterSurface(HWND window, Surface* surface) {
  Surfaces()[window] = surface;
  if ((GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_CHILD)) == 0) return;
  surface->parentWindow = GetParent(window);
  if (Surface* parent = FindSurface(surface->parentWindow)) parent->children.push_back(window);
}

std::vector<HWND> Children(HWND parent) {
  Surface* surface = FindSurface(parent);
  return surface == nullptr ? std::vector<HWND>{} : surface->children;
}

HWND WindowOfWidget(const QWidget* widget) {
  for (; widget != nullptr; widget = widget->parentWidget()) {
    const QVariant value = widget->property("tavornWindow");
    if (value.isValid()) return reinterpret_cast<HWND>(value.toULongLong());
  }
  return nullptr;
}

std::u16string WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(copied < 0 ? 0 : copied));
  return text;
}

LRESULT NotifyParentCommand(HWND control, WORD code) {
  HWND parent = GetParent(control);
  if (parent == nullptr) return 0;
  const WORD id = static_cast<WORD>(GetWindowLongPtrW(control, GWLP_ID));
  return SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
}

LRESULT NotifyParent(HWND control, NMHDR* header, UINT code) {
  header->hwndFrom = control;
  header->idFrom = static_cast<UINT_PTR>(GetWindowLongPtrW(control, GWLP_ID));
  header->code = code;
  HWND parent = GetParent(control);
  if (parent == nullptr) return 0;
  return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

}  // namespace ui

using namespace ui;

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
  if (init == nullptr || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Without a display there are no controls to initialise.
  if (QApplication::instance() == nullptr && !DisplayUsable()) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  EnsureApplication();
  return TRUE;
}
