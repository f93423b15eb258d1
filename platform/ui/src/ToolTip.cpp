// The tooltip control: one tool per control (the tool is the control's window), texts given as
// strings or string resources and replaceable, shown by the layer's own tip window when a person
// rests the mouse on the control. A plain tip is a rectangle; TTS_BALLOON draws a balloon
// (rounded, with a stem pointing at the mouse). TTM_SETMAXTIPWIDTH wraps longer texts at word
// breaks. An empty text, or a string resource that does not exist, shows no tip.
#include "Control.h"

#include <QApplication>
#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include <map>

namespace ui {
namespace {

constexpr int kBalloonRadius = 8;
constexpr int kStemHeight = 12;
constexpr int kStemOffset = 16;   // from the balloon's left edge to the stem's point
constexpr int kAutoPopMs = 5000;  // how long a tip stays while the mouse rests

// The window of a shown tip. The text is the label's; the frame is drawn around it.
class TipWindow final : public QLabel {
 public:
  TipWindow() : QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("TavornTip"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setForegroundRole(QPalette::ToolTipText);
    setTextFormat(Qt::PlainText);
    hide_.setSingleShot(true);
    QObject::connect(&hide_, &QTimer::timeout, this, &QWidget::hide);
  }

  // Shows `text` with its top-left (plain) or its stem's point (balloon) at `point`.
  void ShowAt(const QString& text, bool balloon, int maxWidth, const QPoint& point, const QFont& font) {
    balloon_ = balloon;
    setFont(font);
    setText(text);
    if (balloon) setContentsMargins(10, 6 + kStemHeight, 10, 6);
    else setContentsMargins(4, 2, 4, 2);
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font);
    // Without a maximum width a tip is one line per line of its text; with one, longer lines
    // wrap at word breaks (a word wider than the maximum stays whole).
    int textWidth = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
      textWidth = std::max(textWidth, metrics.horizontalAdvance(line));
    if (maxWidth > 0) {
      const int room = std::max(1, maxWidth - margins.left() - margins.right() - 1);
      const QRect wrapped = metrics.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, text);
      textWidth = std::min(textWidth, std::max(room, wrapped.width()));
    }
    setWordWrap(maxWidth > 0);
    const int width = textWidth + margins.left() + margins.right() + 1;
    const int textHeight = metrics.boundingRect(QRect(0, 0, textWidth + 1, 100000), Qt::TextWordWrap, text).height();
    setFixedSize(width, textHeight + margins.top() + margins.bottom());
    QPoint at = balloon ? point - QPoint(kStemOffset, 0) : point + QPoint(0, 20);
    if (const QScreen* screen = QGuiApplication::screenAt(point)) {
      const QRect area = screen->availableGeometry();
      at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width)));
      at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    setMask(Outline().toFillPolygon().toPolygon());
    move(at);
    show();
    raise();
    hide_.start(kAutoPopMs);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing, balloon_);
      painter.setPen(palette().color(QPalette::ToolTipText));
      painter.setBrush(palette().color(QPalette::ToolTipBase));
      painter.drawPath(Outline());
    }
    QLabel::paintEvent(event);
  }

 private:
  // A rectangle, or a rounded body with a stem on its top edge pointing up.
  QPainterPath Outline() const {
    QPainterPath path;
    const QRectF all = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (!balloon_) {
      path.addRect(all);
      return path;
    }
    const QRectF body = all.adjusted(0, kStemHeight, 0, 0);
    path.addRoundedRect(body, kBalloonRadius, kBalloonRadius);
    QPainterPath stem;
    stem.moveTo(kStemOffset, all.top());
    stem.lineTo(kStemOffset + kStemHeight, body.top() + 1);
    stem.lineTo(kStemOffset - 2, body.top() + 1);
    stem.closeSubpath();
    return path.united(stem);
  }

  bool balloon_ = false;
  QTimer hide_;
};

// The process's one tip window, made on first use.
TipWindow* Tip() {
  static QPointer<TipWindow> tip;
  if (tip == nullptr) tip = new TipWindow;
  return tip;
}

class ToolTipSurface;

// Watches the widgets of the tools: resting the mouse shows the tip, leaving, clicking or typing
// hides it.
class ToolWatcher final : public QObject {
 public:
  explicit ToolWatcher(ToolTipSurface* surface) : surface_(surface) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ToolTipSurface* surface_;
};

class ToolTipSurface final : public ControlSurface {
 public:
  ToolTipSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create), watcher_(this) {}

  ~ToolTipSurface() override {
    if (shownFor_ != nullptr) Tip()->hide();
  }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    const auto* tool = reinterpret_cast<const TTTOOLINFOW*>(lParam);
    switch (message) {
      case TTM_ADDTOOLW:
      case TTM_UPDATETIPTEXTW: {
        if (tool == nullptr || tool->cbSize < sizeof(UINT) * 2 + sizeof(HWND) + sizeof(UINT_PTR)) return FALSE;
        HWND target = TargetOf(*tool);
        QWidget* widget = WidgetOf(target);
        if (message == TTM_UPDATETIPTEXTW && tips_.count(target) == 0) return FALSE;
        if (message == TTM_ADDTOOLW && widget == nullptr) return FALSE;
        tips_[target] = TextOf(*tool);
        if (message == TTM_ADDTOOLW) widget->installEventFilter(&watcher_);
        if (shownFor_ == target) Show(target, lastPoint_);
        return TRUE;
      }
      case TTM_DELTOOLW: {
        if (tool == nullptr) return 0;
        HWND target = TargetOf(*tool);
        tips_.erase(target);
        if (QWidget* widget = WidgetOf(target)) widget->removeEventFilter(&watcher_);
        if (shownFor_ == target) Hide();
        return 0;
      }
      case TTM_ACTIVATE:
        active_ = wParam != 0;
        if (!active_) Hide();
        return 0;
      case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(tips_.size());
      case TTM_SETMAXTIPWIDTH: {
        const int previous = maxWidth_;
        maxWidth_ = static_cast<int>(lParam);
        return previous;
      }
      case TTM_RELAYEVENT: return 0;  // the tool's widget is watched directly
      default:
        *handled = false;
        return 0;
    }
  }

  // The mouse rests on the tool's widget at a screen point.
  void Rest(QWidget* widget, const QPoint& point) {
    const HWND target = WindowOfWidget(widget);
    if (tips_.count(target) == 0) return;
    Show(target, point);
  }

  void Hide() {
    if (shownFor_ == nullptr) return;
    shownFor_ = nullptr;
    Tip()->hide();
  }

 private:
  static HWND TargetOf(const TTTOOLINFOW& tool) {
    return (tool.uFlags & TTF_IDISHWND) != 0 ? reinterpret_cast<HWND>(tool.uId) : tool.hwnd;
  }

  static QString TextOf(const TTTOOLINFOW& tool) {
    if (tool.lpszText == nullptr || tool.lpszText == LPSTR_TEXTCALLBACKW) return QString();
    if (IS_INTRESOURCE(tool.lpszText)) {
      char16_t buffer[512] = {};
      const int length = LoadStringW(tool.hinst, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(tool.lpszText)), buffer, 512);
      return length > 0 ? ToQString(std::u16string_view(buffer, static_cast<size_t>(length))) : QString();
    }
    return ToQString(tool.lpszText);
  }

  void Show(HWND target, const QPoint& point) {
    QString text = active_ ? tips_[target] : QString();
    if ((style_ & TTS_NOPREFIX) == 0) text.remove(QLatin1Char('&'));
    if (text.isEmpty()) {
      Hide();
      return;
    }
    QWidget* widget = WidgetOf(target);
    shownFor_ = target;
    lastPoint_ = point;
    Tip()->ShowAt(text, (style_ & TTS_BALLOON) != 0, maxWidth_, point,
                  widget != nullptr ? widget->font() : QApplication::font());
  }

  std::map<HWND, QString> tips_;
  ToolWatcher watcher_;
  HWND shownFor_ = nullptr;
  QPoint lastPoint_;
  bool active_ = true;
  int maxWidth_ = -1;
};

bool ToolWatcher::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip:
      surface_->Rest(static_cast<QWidget*>(watched), static_cast<QHelpEvent*>(event)->globalPos());
      return true;  // the toolkit's own tip never shows for a tool
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
    case QEvent::Wheel:
    case QEvent::Hide:
      surface_->Hide();
      return false;
    default:
      return false;
  }
}

}  // namespace

void RegisterToolTips() { RegisterControlClass<ToolTipSurface>(TOOLTIPS_CLASSW); }

}  // namespace ui
