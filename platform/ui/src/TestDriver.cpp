// The test driver: input goes through the toolkit's test input path (the same events a person's
// mouse and keyboard produce), then the loop runs until the events have been handled.
#include <ui/TestDriver.h>

#include <ui/MessageLoop.h>

#include "Surface.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QAbstractButton>
#include <QMenu>
#include <QMessageBox>
#include <QMenuBar>
#include <QTest>
#include <QLabel>
#include <QHelpEvent>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QPaintEvent>
#include <QScreen>
#include <QWindow>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace uitest {
namespace {

using namespace ui;

QWidget* Widget(HWND window) {
  EnsureApplication();
  return WidgetOf(window);
}

// The widget that receives mouse input at a point of the window's widget: for item views, the
// viewport, with the point moved into it.
QWidget* Target(QWidget* widget, QPoint* point) {
  if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
    *point = view->viewport()->mapFrom(view, *point);
    return view->viewport();
  }
  return widget;
}

Qt::Key KeyOf(UINT virtualKey) { return static_cast<Qt::Key>(QtKeyOf(virtualKey)); }

// The character a key types on a US layout (0 for none).
char CharacterOf(UINT virtualKey, bool shift) {
  if (virtualKey >= 'A' && virtualKey <= 'Z') return static_cast<char>(shift ? virtualKey : virtualKey - 'A' + 'a');
  if (virtualKey >= '0' && virtualKey <= '9') return shift ? ")!@#$%^&*("[virtualKey - '0'] : static_cast<char>(virtualKey);
  const struct {
    UINT key;
    char plain;
    char shifted;
  } punctuation[] = {
      {VK_OEM_1, ';', ':'},  {VK_OEM_PLUS, '=', '+'},   {VK_OEM_COMMA, ',', '<'}, {VK_OEM_MINUS, '-', '_'},
      {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'}, {VK_OEM_3, '`', '~'},     {VK_OEM_4, '[', '{'},
      {VK_OEM_5, '\\', '|'}, {VK_OEM_6, ']', '}'},      {VK_OEM_7, '\'', '"'},   {VK_SPACE, ' ', ' '},
  };
  for (const auto& entry : punctuation)
    if (entry.key == virtualKey) return shift ? entry.shifted : entry.plain;
  return 0;
}

bool Usable(QWidget* widget) { return widget != nullptr && widget->isVisible(); }

}  // namespace

void UseHeadlessPlatform() { setenv("QT_QPA_PLATFORM", "offscreen", 0); }

bool WaitFor(const std::function<bool()>& condition, DWORD milliseconds) {
  EnsureApplication();
  struct Context {
    const std::function<bool()>* condition;
  } context{&condition};
  // A condition may change without any input (another process ends): look again every 10 ms.
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    const qint64 left = static_cast<qint64>(milliseconds) - clock.elapsed();
    const DWORD slice = static_cast<DWORD>(std::clamp<qint64>(left, 0, 10));
    if (PumpUntil([](void* c) { return (*static_cast<Context*>(c)->condition)(); }, &context, slice)) return true;
    if (left <= 0) return false;
  }
}

void Settle() {
  EnsureApplication();
  PumpPending();
}

bool ClickAt(HWND window, int x, int y) {
  QWidget* widget = Widget(window);
  if (!Usable(widget)) return false;
  QPoint point(x, y);
  QWidget* target = Target(widget, &point);
  QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, point);
  Settle();
  return true;
}

bool Click(HWND window) {
  QWidget* widget = Widget(window);
  if (widget == nullptr) return false;
  return ClickAt(window, widget->width() / 2, widget->height() / 2);
}

bool RightClickAt(HWND window, int x, int y) {
  QWidget* widget = Widget(window);
  if (!Usable(widget)) return false;
  QPoint point(x, y);
  QWidget* target = Target(widget, &point);
  QTest::mouseClick(target, Qt::RightButton, Qt::NoModifier, point);
  Settle();
  return true;
}

bool DoubleClickAt(HWND window, int x, int y) {
  QWidget* widget = Widget(window);
  if (!Usable(widget)) return false;
  QPoint point(x, y);
  QWidget* target = Target(widget, &point);
  // A double click is a press and release followed by the double-click event and a release.
  QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, point);
  QTest::mouseDClick(target, Qt::LeftButton, Qt::NoModifier, point);
  Settle();
  return true;
}

bool DoubleClick(HWND window) {
  QWidget* widget = Widget(window);
  if (widget == nullptr) return false;
  return DoubleClickAt(window, widget->width() / 2, widget->height() / 2);
}

bool Drag(HWND window, POINT from, POINT to) {
  QWidget* widget = Widget(window);
  if (!Usable(widget)) return false;
  QPoint start(from.x, from.y);
  QWidget* target = Target(widget, &start);
  QPoint end = target->mapFrom(widget, QPoint(to.x, to.y));
  QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, start);
  constexpr int kSteps = 4;
  for (int step = 1; step <= kSteps; ++step) {
    const QPoint at = start + (end - start) * step / kSteps;
    QTest::mouseMove(target, at);
    Settle();
  }
  QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, end);
  Settle();
  return true;
}

bool Close(HWND window) {
  QWidget* widget = Widget(window);
  if (!Usable(widget) || !widget->isWindow()) return false;
  // What the window manager sends when the close button is clicked.
  QCloseEvent event;
  QApplication::sendEvent(widget, &event);
  Settle();
  return true;
}

bool Minimise(HWND window) {
  QWidget* widget = Widget(window);
  if (!Usable(widget) || !widget->isWindow()) return false;
  widget->setWindowState(widget->windowState() | Qt::WindowMinimized);
  Settle();
  return true;
}

bool PressKey(HWND window, UINT virtualKey, UINT modifiers) {
  QWidget* widget = Widget(window);
  const Qt::Key key = KeyOf(virtualKey);
  if (!Usable(widget) || key == Qt::Key_unknown) return false;
  widget->activateWindow();
  widget->setFocus(Qt::OtherFocusReason);
  Qt::KeyboardModifiers held;
  if ((modifiers & kShift) != 0) held |= Qt::ShiftModifier;
  if ((modifiers & kControl) != 0) held |= Qt::ControlModifier;
  if ((modifiers & kAlt) != 0) held |= Qt::AltModifier;
  // The modifiers go down before the key and up after it, as a person's fingers do; a key that
  // types a character carries it (of a US layout, Shift giving the upper one).
  if (const char typed = CharacterOf(virtualKey, (modifiers & kShift) != 0); typed != 0)
    QTest::keyClick(widget, typed, held);
  else
    QTest::keyClick(widget, key, held);
  Settle();
  return true;
}

bool TypeText(HWND window, const std::u16string& text) {
  QWidget* widget = Widget(window);
  if (!Usable(widget)) return false;
  widget->setFocus(Qt::OtherFocusReason);
  QTest::keyClicks(widget, ToQString(text));
  Settle();
  return true;
}

bool SelectComboItem(HWND combo, int index) {
  auto* box = qobject_cast<QComboBox*>(Widget(combo));
  if (!Usable(box) || index < 0 || index >= box->count()) return false;
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, box->rect().center());
  Settle();
  QAbstractItemView* view = box->view();
  if (!WaitFor([view] { return view->isVisible(); }, 2000)) return false;
  // The list ignores a release that comes within a double-click time of its opening (the end of
  // the click that opened it); a person's second click comes later.
  QElapsedTimer opened;
  opened.start();
  const qint64 interval = QApplication::doubleClickInterval() + 50;
  WaitFor([&opened, interval] { return opened.elapsed() > interval; }, static_cast<DWORD>(interval) + 1000);
  const QModelIndex item = view->model()->index(index, box->modelColumn());
  view->scrollTo(item);
  Settle();
  const QPoint point = view->visualRect(item).center();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, point);
  Settle();
  return WaitFor([view] { return !view->isVisible(); }, 2000);
}

RECT ListCellRect(HWND list, int item, int subItem) {
  auto* view = qobject_cast<QTreeWidget*>(Widget(list));
  if (view == nullptr || item < 0 || item >= view->topLevelItemCount()) return RECT{};
  const QRect rect = view->visualRect(view->model()->index(item, subItem));
  const QPoint origin = view->viewport()->mapTo(view, rect.topLeft());
  return RECT{origin.x(), origin.y(), origin.x() + rect.width(), origin.y() + rect.height()};
}

bool ClickListItem(HWND list, int item) {
  const RECT cell = ListCellRect(list, item, 0);
  if (cell.right <= cell.left) return false;
  return ClickAt(list, (cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2);
}

RECT TreeItemRect(HWND tree, HTREEITEM item) {
  auto* view = qobject_cast<QTreeWidget*>(Widget(tree));
  if (view == nullptr || item == nullptr) return RECT{};
  // The handle is the item itself; only items of this tree have a rectangle.
  auto* wanted = reinterpret_cast<QTreeWidgetItem*>(item);
  QTreeWidgetItemIterator it(view);
  for (; *it != nullptr && *it != wanted; ++it) {
  }
  if (*it == nullptr) return RECT{};
  const QRect rect = view->visualItemRect(wanted);
  const QPoint origin = view->viewport()->mapTo(view, rect.topLeft());
  return RECT{origin.x(), origin.y(), origin.x() + rect.width(), origin.y() + rect.height()};
}

RECT TrackbarThumbRect(HWND trackbar) {
  const QRect thumb = TrackbarThumb(Widget(trackbar));
  return RECT{thumb.left(), thumb.top(), thumb.left() + thumb.width(), thumb.top() + thumb.height()};
}

POINT TrackbarPointOf(HWND trackbar, int position) {
  const QPoint point = TrackbarPoint(Widget(trackbar), position);
  return POINT{point.x(), point.y()};
}

namespace {

QAction* ActionWithId(QMenu* menu, UINT id) {
  for (QAction* action : menu->actions())
    if (action->data().isValid() && action->data().toUInt() == id) return action;
  return nullptr;
}

bool ClickAction(QMenu* menu, QAction* action) {
  if (!WaitFor([menu] { return menu->isVisible(); }, 2000)) return false;
  const QRect rect = menu->actionGeometry(action);
  QTest::mouseMove(menu, rect.center());
  Settle();
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, rect.center());
  Settle();
  return true;
}

}  // namespace

bool ChoosePopupMenuItem(UINT id) {
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (menu == nullptr) return false;
  QAction* action = ActionWithId(menu, id);
  return action != nullptr && ClickAction(menu, action);
}

bool DismissPopupMenu() {
  QWidget* popup = QApplication::activePopupWidget();
  if (popup == nullptr) return false;
  popup->close();
  return true;
}

namespace {

// Opens the drop-down menu of the menu bar that holds the command `id`, as a click on its title
// does; the menu and the command's item, or nulls when no drop-down holds it.
std::pair<QMenu*, QAction*> OpenMenuHolding(HWND menuBar, UINT id) {
  auto* bar = qobject_cast<QMenuBar*>(Widget(menuBar));
  if (!Usable(bar)) return {nullptr, nullptr};
  for (QAction* top : bar->actions()) {
    QMenu* menu = top->menu();
    if (menu == nullptr) continue;
    QAction* action = ActionWithId(menu, id);
    if (action == nullptr) continue;
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(top).center());
    Settle();
    return {menu, action};
  }
  return {nullptr, nullptr};
}

}  // namespace

bool ChooseMenuBarItem(HWND menuBar, UINT id) {
  const auto [menu, action] = OpenMenuHolding(menuBar, id);
  return menu != nullptr && ClickAction(menu, action);
}

int CountMenuItemPixels(HWND menuBar, UINT id, COLORREF color, int tolerance) {
  const auto [menu, action] = OpenMenuHolding(menuBar, id);
  if (menu == nullptr) return -1;
  if (!WaitFor([menu] { return menu->isVisible(); }, 2000)) return -1;
  const QImage image = menu->grab().toImage();
  const QRect row = menu->actionGeometry(action);
  const QColor wanted = ToQColor(color);
  int count = 0;
  for (int y = row.top(); y <= row.bottom(); ++y)
    for (int x = row.left(); x <= row.right(); ++x) {
      if (!image.rect().contains(x, y)) continue;
      const QColor pixel = image.pixelColor(x, y);
      if (std::abs(pixel.red() - wanted.red()) <= tolerance && std::abs(pixel.green() - wanted.green()) <= tolerance &&
          std::abs(pixel.blue() - wanted.blue()) <= tolerance)
        ++count;
    }
  menu->close();
  WaitFor([menu] { return !menu->isVisible(); }, 2000);
  return count;
}

namespace {

QMessageBox* OpenMessageBox() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  return nullptr;
}

}  // namespace

bool DismissMessageBox() {
  QMessageBox* box = OpenMessageBox();
  if (box == nullptr) return false;
  box->done(QMessageBox::Cancel);
  return true;
}

std::u16string ReadMessageBox() {
  QMessageBox* box = OpenMessageBox();
  return box == nullptr ? std::u16string() : FromQString(box->text());
}

bool AnswerMessageBox(int answer) {
  QMessageBox* box = OpenMessageBox();
  if (box == nullptr) return false;
  QMessageBox::StandardButton wanted = QMessageBox::Ok;
  switch (answer) {
    case IDCANCEL: wanted = QMessageBox::Cancel; break;
    case IDYES: wanted = QMessageBox::Yes; break;
    case IDNO: wanted = QMessageBox::No; break;
    default: break;
  }
  QAbstractButton* button = box->button(wanted);
  if (button == nullptr) return false;
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
  Settle();
  return true;
}

std::u16string ReadText(HWND window) {
  EnsureApplication();
  Surface* surface = FindSurface(window);
  return surface == nullptr ? std::u16string() : surface->DisplayedText();
}

std::u16string ReadCell(HWND list, int item, int subItem) {
  auto* view = qobject_cast<QTreeWidget*>(Widget(list));
  if (view == nullptr || item < 0 || item >= view->topLevelItemCount()) return {};
  return FromQString(view->topLevelItem(item)->text(subItem));
}

namespace {

// A check box's or radio button's text beside its box: on one line, or wrapped at word boundaries
// when the button has BS_MULTILINE.
bool ShowsWholeButtonText(HWND window, QAbstractButton* button) {
  const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  const QRect room = button->style()->subElementRect(
      radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &option, button);
  QString text = button->text();
  text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  const QFontMetrics metrics = button->fontMetrics();
  if ((GetWindowLongW(window, GWL_STYLE) & BS_MULTILINE) != 0) {
    const QRect needed = metrics.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, text);
    return needed.width() <= room.width() && needed.height() <= room.height();
  }
  int needed = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) needed = std::max(needed, metrics.horizontalAdvance(line));
  return needed <= room.width();
}

}  // namespace

bool ShowsWholeText(HWND window, int part) {
  QWidget* widget = Widget(window);
  if (!Usable(widget)) return false;
  if (auto* button = qobject_cast<QAbstractButton*>(widget);
      button != nullptr && (qobject_cast<QRadioButton*>(widget) != nullptr || qobject_cast<QCheckBox*>(widget) != nullptr))
    return part == 0 && ShowsWholeButtonText(window, button);
  QList<QLabel*> labels;
  if (auto* label = qobject_cast<QLabel*>(widget)) labels.append(label);
  else labels = widget->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
  if (part < 0 || part >= labels.size()) return false;
  QLabel* label = labels[part];
  const QFontMetrics metrics = label->fontMetrics();
  // A framed label indents its text by half an 'x' unless told otherwise.
  const int indent = label->indent() >= 0 ? label->indent()
                     : label->frameWidth() > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) / 2 : 0;
  const int room = label->contentsRect().width() - 2 * label->margin() - indent;
  int needed = 0;
  for (const QString& line : label->text().split(QLatin1Char('\n'))) needed = std::max(needed, metrics.horizontalAdvance(line));
  return needed <= room;
}

bool IsShown(HWND window) {
  QWidget* widget = Widget(window);
  return widget != nullptr && widget->isVisible();
}

bool IsMinimised(HWND window) {
  QWidget* widget = Widget(window);
  return widget != nullptr && widget->isWindow() && widget->isMinimized();
}

namespace {

// Counts the pixels of every paint event of a window's own widget.
class PaintWatch final : public QObject {
 public:
  std::unordered_map<HWND, long long> pixels;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Paint || !object->isWidgetType()) return false;
    const QVariant window = object->property("tavornWindow");
    if (!window.isValid()) return false;
    long long area = 0;
    for (const QRect& rect : static_cast<QPaintEvent*>(event)->region())
      area += static_cast<long long>(rect.width()) * rect.height();
    pixels[reinterpret_cast<HWND>(window.toULongLong())] += area;
    return false;
  }
};

PaintWatch* g_paintWatch = nullptr;

}  // namespace

void WatchPaints(bool watch) {
  EnsureApplication();
  if (g_paintWatch != nullptr) {
    qApp->removeEventFilter(g_paintWatch);
    delete g_paintWatch;
    g_paintWatch = nullptr;
  }
  if (!watch) return;
  g_paintWatch = new PaintWatch;
  qApp->installEventFilter(g_paintWatch);
}

long long PaintedPixels(HWND window) {
  if (g_paintWatch == nullptr) return 0;
  const auto found = g_paintWatch->pixels.find(window);
  return found == g_paintWatch->pixels.end() ? 0 : found->second;
}

bool HasTaskbarEntry(HWND window) {
  QWidget* widget = Widget(window);
  if (widget == nullptr || !widget->isWindow() || !widget->isVisible()) return false;
  const Qt::WindowType type = widget->windowType();
  if (type != Qt::Window && type != Qt::Dialog) return false;
  const QWindow* handle = widget->windowHandle();
  return handle != nullptr && handle->transientParent() == nullptr;
}

COLORREF PixelAt(HWND window, int x, int y) {
  QWidget* widget = Widget(window);
  if (widget == nullptr) return CLR_INVALID;
  const QImage image = widget->grab().toImage();
  if (!image.rect().contains(x, y)) return CLR_INVALID;
  return FromQColor(image.pixelColor(x, y));
}

int CountPixels(HWND window, RECT rect, COLORREF color, int tolerance) {
  QWidget* widget = Widget(window);
  if (widget == nullptr) return 0;
  const QImage image = widget->grab().toImage();
  const QColor wanted = ToQColor(color);
  int count = 0;
  for (int y = rect.top; y < rect.bottom; ++y) {
    for (int x = rect.left; x < rect.right; ++x) {
      if (!image.rect().contains(x, y)) continue;
      const QColor pixel = image.pixelColor(x, y);
      if (std::abs(pixel.red() - wanted.red()) <= tolerance && std::abs(pixel.green() - wanted.green()) <= tolerance &&
          std::abs(pixel.blue() - wanted.blue()) <= tolerance)
        ++count;
    }
  }
  return count;
}

namespace {

QLabel* ShownTip() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == QLatin1String("TavornTip") && widget->isVisible()) return qobject_cast<QLabel*>(widget);
  return nullptr;
}

}  // namespace

TipLook HoverTipLook(HWND control) {
  QWidget* widget = Widget(control);
  if (!Usable(widget)) return {};
  // The mouse leaves whatever it rested on before, and its tip goes.
  if (QLabel* tip = ShownTip()) {
    QEvent leave(QEvent::Leave);
    for (QWidget* other : QApplication::allWidgets())
      if (other->underMouse()) QApplication::sendEvent(other, &leave);
    tip->hide();
  }
  const QPoint local = widget->rect().center();
  QHelpEvent event(QEvent::ToolTip, local, widget->mapToGlobal(local));
  QApplication::sendEvent(widget, &event);
  // A tip shows at once when there is one; give it a moment, as a person's eye would.
  WaitFor([] { return ShownTip() != nullptr; }, 300);
  QLabel* tip = ShownTip();
  if (tip == nullptr) return {};
  TipLook look;
  look.text = FromQString(tip->text());
  look.width = tip->width();
  look.height = tip->height();
  // Rounded: the corner is not drawn while the middle of the same edge is.
  const QImage image = tip->grab().toImage();
  const int middle = image.height() * 3 / 4;
  look.roundedCorners = qAlpha(image.pixel(image.width() - 1, image.height() - 1)) == 0 &&
                        qAlpha(image.pixel(image.width() - 1, middle)) != 0;
  return look;
}

std::u16string HoverTip(HWND control) { return HoverTipLook(control).text; }

int PixelsOnScreenNotAsDrawn(HWND window) {
  QWidget* widget = Widget(window);
  if (!Usable(widget)) return -1;
  Settle();
  QWidget* top = widget->window();
  if (top->screen() == nullptr) return -1;
  // What the window's surface holds now, as the loop's paints left it, against the window drawn
  // afresh.
  const QPoint origin = widget->mapTo(top, QPoint());
  const QImage shown = top->screen()
                           ->grabWindow(top->winId(), origin.x(), origin.y(), widget->width(), widget->height())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
  const QImage drawn = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (shown.size() != drawn.size()) return -1;
  int count = 0;
  for (int y = 0; y < shown.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
    for (int x = 0; x < shown.width(); ++x) count += a[x] != b[x] ? 1 : 0;
  }
  return count;
}

bool SaveScreenshot(HWND window, const std::string& path) {
  QWidget* widget = Widget(window);
  if (widget == nullptr) return false;
  Settle();
  return widget->grab().save(QString::fromStdString(path), "PNG");
}

}  // namespace uitest
