// The standard controls: buttons (push, check, radio, group box, push-like), statics (text,
// separators, notify clicks, colours asked of the parent), drop-down lists and progress bars
// (drawn by the layer, see ProgressBar).
#include <ui/TestDriver.h>

#include "Control.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QUrl>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>
#include <compare>
#include <functional>
#include <type_traits>

namespace ui {

LRESULT CopyOut(const std::u16string& text, LPWSTR buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  const size_t count = std::min(text.size(), capacity - 1);
  std::copy_n(text.begin(), count, buffer);
  buffer[count] = 0;
  return static_cast<LRESULT>(count);
}

namespace {

// The text shown for a control text with '&' prefixes: "&&" is '&', a single '&' marks the
// mnemonic and is not shown.
QString WithoutPrefixes(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    else if (text[i] == QLatin1Char('&')) continue;
    shown.append(text[i]);
  }
  return shown;
}

// A button whose check state changes on a click only when its style is automatic. A check box or
// radio button with BS_MULTILINE wraps its text at word boundaries to the lines its rectangle
// holds, centred vertically beside the box, instead of cutting it at the right edge.
template <class Base>
class Toggle : public Base {
 public:
  using Base::Base;
  std::function<void()> onNextState;
  bool wrapsText = false;

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!wrapsText) {
      Base::paintEvent(event);
      return;
    }
    constexpr bool kRadio = std::is_same_v<Base, QRadioButton>;
    QStylePainter painter(this);
    QStyleOptionButton option;
    this->initStyleOption(&option);
    // A carriage return, alone or before a line feed, breaks the line as it does in drawn text.
    QString text = option.text;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    option.text.clear();
    painter.drawControl(kRadio ? QStyle::CE_RadioButton : QStyle::CE_CheckBox, option);
    option.text = text;
    const QRect room = this->style()->subElementRect(
        kRadio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &option, this);
    painter.drawItemText(room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, this->palette(),
                         this->isEnabled(), text, QPalette::WindowText);
  }

  // The whole rectangle of the control takes clicks, not only the box and its label.
  bool hitButton(const QPoint& point) const override { return this->rect().contains(point); }
  void nextCheckState() override {
    if (onNextState) onNextState();
  }
};

class ButtonSurface final : public ControlSurface {
 public:
  ButtonSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    const DWORD type = style_ & BS_TYPEMASK;
    const bool pushLike = (style_ & BS_PUSHLIKE) != 0;
    const QString text = WithoutPrefixes(ToQString(create.lpszName));
    QWidget* parent = ParentWidget();
    switch (type) {
      case BS_GROUPBOX: {
        auto* group = new QGroupBox(text, parent);
        Attach(group);
        group->lower();  // behind the controls it frames, which are its siblings
        return;
      }
      case BS_CHECKBOX:
      case BS_AUTOCHECKBOX:
      case BS_3STATE:
      case BS_AUTO3STATE:
      case BS_RADIOBUTTON:
      case BS_AUTORADIOBUTTON: {
        QAbstractButton* button;
        if (pushLike) {
          auto* toggle = new Toggle<QPushButton>(text, parent);
          toggle->onNextState = [this] { NextState(); };
          button = toggle;
        } else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
          auto* toggle = new Toggle<QRadioButton>(text, parent);
          toggle->onNextState = [this] { NextState(); };
          toggle->wrapsText = (style_ & BS_MULTILINE) != 0;
          button = toggle;
        } else {
          auto* toggle = new Toggle<QCheckBox>(text, parent);
          toggle->setTristate(type == BS_3STATE || type == BS_AUTO3STATE);
          toggle->onNextState = [this] { NextState(); };
          toggle->wrapsText = (style_ & BS_MULTILINE) != 0;
          button = toggle;
        }
        button->setCheckable(true);
        button->setAutoExclusive(false);
        Setup(button);
        return;
      }
      default: {
        auto* button = new QPushButton(text, parent);
        button->setDefault(type == BS_DEFPUSHBUTTON);
        button->setAutoDefault(false);
        Setup(button);
        return;
      }
    }
  }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM, bool* handled) override {
    QAbstractButton* button = Button();
    switch (message) {
      case BM_GETCHECK: return button == nullptr ? BST_UNCHECKED : CheckOf(button);
      case BM_SETCHECK:
        if (button != nullptr && button->isCheckable()) SetCheck(button, static_cast<UINT>(wParam));
        return 0;
      case BM_GETSTATE:
        return button == nullptr ? 0 : CheckOf(button) | (button->isDown() ? BST_PUSHED : 0u);
      case BM_CLICK:
        if (button != nullptr && button->isEnabled()) button->click();
        return 0;
      default:
        *handled = false;
        return 0;
    }
  }

  void TextChanged() override {
    const QString text = WithoutPrefixes(ToQString(WindowText(hwnd)));
    if (auto* group = qobject_cast<QGroupBox*>(widget_.data())) group->setTitle(text);
    else if (QAbstractButton* button = Button()) button->setText(text);
  }

  std::u16string DisplayedText() const override {
    if (auto* group = qobject_cast<QGroupBox*>(widget_.data())) return FromQString(group->title());
    if (auto* button = qobject_cast<QAbstractButton*>(widget_.data())) return FromQString(button->text());
    return {};
  }

 private:
  QAbstractButton* Button() const { return qobject_cast<QAbstractButton*>(widget_.data()); }

  void Setup(QAbstractButton* button) {
    Attach(button);
    button->setFocusPolicy((style_ & WS_TABSTOP) != 0 ? Qt::StrongFocus : Qt::ClickFocus);
    QObject::connect(button, &QAbstractButton::clicked, [window = hwnd] { NotifyParentCommand(window, BN_CLICKED); });
  }

  static UINT CheckOf(QAbstractButton* button) {
    if (auto* box = qobject_cast<QCheckBox*>(button)) {
      switch (box->checkState()) {
        case Qt::Checked: return BST_CHECKED;
        case Qt::PartiallyChecked: return BST_INDETERMINATE;
        default: return BST_UNCHECKED;
      }
    }
    return button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
  }

  static void SetCheck(QAbstractButton* button, UINT check) {
    if (auto* box = qobject_cast<QCheckBox*>(button); box != nullptr && box->isTristate()) {
      box->setCheckState(check == BST_CHECKED ? Qt::Checked : check == BST_INDETERMINATE ? Qt::PartiallyChecked : Qt::Unchecked);
      return;
    }
    button->setChecked(check == BST_CHECKED);
  }

  // A click: automatic styles change their state, an automatic radio button checks itself and
  // unchecks the other radio buttons of its group; the others leave it to the parent.
  void NextState() {
    QAbstractButton* button = Button();
    const DWORD type = style_ & BS_TYPEMASK;
    switch (type) {
      case BS_AUTOCHECKBOX: button->setChecked(!button->isChecked()); break;
      case BS_AUTO3STATE: {
        auto* box = qobject_cast<QCheckBox*>(button);
        const UINT next = (CheckOf(button) + 1) % 3;
        if (box != nullptr) box->setCheckState(next == 1 ? Qt::Checked : next == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
        break;
      }
      case BS_AUTORADIOBUTTON:
        button->setChecked(true);
        UncheckGroup();
        break;
      default: break;
    }
  }

  void UncheckGroup() {
    const std::vector<HWND> siblings = Children(parentWindow);
    auto self = std::find(siblings.begin(), siblings.end(), hwnd);
    if (self == siblings.end()) return;
    auto first = self;
    while (first != siblings.begin() && (GetWindowLongW(*first, GWL_STYLE) & static_cast<LONG>(WS_GROUP)) == 0) --first;
    for (auto it = first; it != siblings.end(); ++it) {
      if (it != first && (GetWindowLongW(*it, GWL_STYLE) & static_cast<LONG>(WS_GROUP)) != 0) break;
      if (*it == hwnd) continue;
      const DWORD type = static_cast<DWORD>(GetWindowLongW(*it, GWL_STYLE)) & BS_TYPEMASK;
      if (type == BS_AUTORADIOBUTTON || type == BS_RADIOBUTTON) SendMessageW(*it, BM_SETCHECK, BST_UNCHECKED, 0);
    }
  }
};

}  // namespace

uitest::UrlOpener g_urlOpener = nullptr;
void* g_urlOpenerContext = nullptr;

namespace {

void OpenAddress(const QString& address) {
  if (g_urlOpener != nullptr) {
    g_urlOpener(FromQString(address), g_urlOpenerContext);
    return;
  }
  QDesktopServices::openUrl(QUrl(address));
}

class StaticLabel final : public QLabel {
 public:
  StaticLabel(HWND window, QWidget* parent) : QLabel(parent), window_(window) {}
  QString address;  // set when the static is a hyperlink

 protected:
  void paintEvent(QPaintEvent* event) override {
    const ControlColors colors = AskParentColors(window_, WM_CTLCOLORSTATIC);
    if (!colors.hasBrush && !colors.hasText) {
      QLabel::paintEvent(event);
      return;
    }
    QPainter painter(this);
    if (colors.hasBrush) painter.fillRect(rect(), ToQColor(colors.brush));
    else if (colors.opaqueBackground && colors.hasText) painter.fillRect(rect(), ToQColor(colors.background));
    drawFrame(&painter);
    QPalette colored = palette();
    if (colors.hasText) colored.setColor(QPalette::WindowText, ToQColor(colors.text));
    const int flags = static_cast<int>(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0);
    style()->drawItemText(&painter, contentsRect(), flags, colored, isEnabled(), text(), QPalette::WindowText);
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (!address.isEmpty() && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      OpenAddress(address);
    if (Notifies() && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      NotifyParentCommand(window_, STN_CLICKED);
  }

  void mouseDoubleClickEvent(QMouseEvent* event) override {
    QLabel::mouseDoubleClickEvent(event);
    if (Notifies() && event->button() == Qt::LeftButton) NotifyParentCommand(window_, STN_DBLCLK);
  }

 private:
  bool Notifies() const { return (GetWindowLongW(window_, GWL_STYLE) & static_cast<LONG>(SS_NOTIFY)) != 0; }
  HWND window_;
};

class StaticSurface final : public ControlSurface {
 public:
  StaticSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    auto* label = new StaticLabel(window, ParentWidget());
    const DWORD type = style_ & SS_TYPEMASK;
    label->setTextFormat(Qt::PlainText);
    if (type == SS_ETCHEDHORZ || type == SS_ETCHEDVERT) {
      label->setFrameShape(type == SS_ETCHEDHORZ ? QFrame::HLine : QFrame::VLine);
      label->setFrameShadow(QFrame::Sunken);
    } else if ((style_ & SS_SUNKEN) != 0 || (exStyle_ & WS_EX_STATICEDGE) != 0) {
      label->setFrameShape(QFrame::Panel);
      label->setFrameShadow(QFrame::Sunken);
    }
    Qt::Alignment horizontal = type == SS_CENTER ? Qt::AlignHCenter : type == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft;
    label->setAlignment(horizontal | ((style_ & SS_CENTERIMAGE) != 0 ? Qt::AlignVCenter : Qt::AlignTop));
    label->setWordWrap(type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT);
    Attach(label);
    TextChanged();
  }

  LRESULT Message(UINT message, WPARAM, LPARAM lParam, bool* handled) override {
    if (message != STM_SETHYPERLINK) {
      *handled = false;
      return 0;
    }
    auto* label = static_cast<StaticLabel*>(widget_.data());
    label->address = ToQString(reinterpret_cast<LPCWSTR>(lParam));
    QFont font = label->font();
    font.setUnderline(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 204));
    label->setPalette(palette);
    label->setCursor(Qt::PointingHandCursor);
    return TRUE;
  }

  void TextChanged() override {
    auto* label = static_cast<QLabel*>(widget_.data());
    if (label == nullptr) return;
    const QString text = ToQString(WindowText(hwnd));
    label->setText((style_ & SS_NOPREFIX) != 0 ? text : WithoutPrefixes(text));
  }

  std::u16string DisplayedText() const override {
    auto* label = static_cast<QLabel*>(widget_.data());
    return label == nullptr ? std::u16string() : FromQString(label->text());
  }
};

class ComboWidget final : public QComboBox {
 public:
  ComboWidget(HWND window, QWidget* parent) : QComboBox(parent), window_(window) {}
  void showPopup() override {
    NotifyParentCommand(window_, CBN_DROPDOWN);
    open_ = true;
    QComboBox::showPopup();
  }
  // The toolkit also closes lists that are not open (when the box is hidden or disabled); only
  // the closing of an open list is reported.
  void hidePopup() override {
    QComboBox::hidePopup();
    if (!open_) return;
    open_ = false;
    NotifyParentCommand(window_, CBN_CLOSEUP);
  }

 private:
  HWND window_;
  bool open_ = false;
};

class ComboSurface final : public ControlSurface {
 public:
  ComboSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    auto* combo = new ComboWidget(window, ParentWidget());
    combo->setEditable((style_ & 0x3u) != CBS_DROPDOWNLIST);
    combo->setFocusPolicy(Qt::StrongFocus);
    // The template's height is that of the open list; the closed box is one line high.
    Attach(combo, combo->sizeHint().height());
    QObject::connect(combo, &QComboBox::activated, [window] { NotifyParentCommand(window, CBN_SELCHANGE); });
  }

  // Adding an item selects nothing: a list without a selection keeps none (the toolkit would
  // select the first item added to an empty list).
  static void InsertKeepingSelection(QComboBox* combo, int at, const QString& text) {
    const bool noSelection = combo->currentIndex() < 0;
    combo->insertItem(at, text);
    if (noSelection) combo->setCurrentIndex(-1);
  }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    auto* combo = static_cast<QComboBox*>(widget_.data());
    const int count = combo->count();
    const auto index = static_cast<int>(static_cast<INT_PTR>(wParam));
    switch (message) {
      case CB_ADDSTRING: {
        const QString text = ToQString(reinterpret_cast<LPCWSTR>(lParam));
        int at = count;
        if ((style_ & CBS_SORT) != 0) {
          at = 0;
          while (at < count && QString::compare(combo->itemText(at), text, Qt::CaseInsensitive) <= 0) ++at;
        }
        InsertKeepingSelection(combo, at, text);
        return at;
      }
      case CB_INSERTSTRING: {
        if (index > count) return CB_ERR;
        const int at = index < 0 ? count : index;
        InsertKeepingSelection(combo, at, ToQString(reinterpret_cast<LPCWSTR>(lParam)));
        return at;
      }
      case CB_DELETESTRING:
        if (index < 0 || index >= count) return CB_ERR;
        combo->removeItem(index);
        return combo->count();
      case CB_RESETCONTENT: combo->clear(); return 0;
      case CB_GETCOUNT: return count;
      case CB_GETCURSEL: return combo->currentIndex() < 0 ? CB_ERR : combo->currentIndex();
      case CB_SETCURSEL:
        if (index < 0 || index >= count) {
          combo->setCurrentIndex(-1);
          return CB_ERR;
        }
        combo->setCurrentIndex(index);
        return index;
      case CB_GETLBTEXT:
        if (index < 0 || index >= count || lParam == 0) return CB_ERR;
        return CopyOut(FromQString(combo->itemText(index)), reinterpret_cast<LPWSTR>(lParam),
                       static_cast<size_t>(combo->itemText(index).size()) + 1);
      case CB_GETLBTEXTLEN:
        return index < 0 || index >= count ? CB_ERR : combo->itemText(index).size();
      case CB_GETITEMDATA:
        return index < 0 || index >= count ? CB_ERR : static_cast<LRESULT>(combo->itemData(index).toLongLong());
      case CB_SETITEMDATA:
        if (index < 0 || index >= count) return CB_ERR;
        combo->setItemData(index, QVariant::fromValue(static_cast<qlonglong>(lParam)));
        return TRUE;
      case CB_FINDSTRING:
      case CB_FINDSTRINGEXACT:
      case CB_SELECTSTRING: {
        const int found = Find(combo, index, ToQString(reinterpret_cast<LPCWSTR>(lParam)), message == CB_FINDSTRINGEXACT);
        if (message == CB_SELECTSTRING && found != CB_ERR) combo->setCurrentIndex(found);
        return found;
      }
      case WM_GETTEXT:
        return CopyOut(FromQString(combo->currentText()), reinterpret_cast<LPWSTR>(lParam), wParam);
      case WM_GETTEXTLENGTH: return combo->currentText().size();
      default:
        *handled = false;
        return 0;
    }
  }

  std::u16string DisplayedText() const override {
    auto* combo = static_cast<QComboBox*>(widget_.data());
    return FromQString(combo->currentText());
  }

 private:
  // The first item after `start` (-1: from the top), wrapping round, that begins with or
  // (exact) equals `text`, ignoring case.
  static int Find(QComboBox* combo, int start, const QString& text, bool exact) {
    const int count = combo->count();
    if (count == 0) return CB_ERR;
    const int first = start < 0 || start >= count ? 0 : start + 1;
    for (int n = 0; n < count; ++n) {
      const int i = (first + n) % count;
      const QString item = combo->itemText(i);
      if (exact ? QString::compare(item, text, Qt::CaseInsensitive) == 0 : item.startsWith(text, Qt::CaseInsensitive))
        return i;
    }
    return CB_ERR;
  }
};

// The bar of a progress control: a sunken frame, the empty part in the base colour and the
// filled part in the highlight colour, drawn with plain fills. A new position repaints only the
// span between the old and the new end of the filled part (widened to the spans of the bars
// beside it that moved too), and nothing when that end stays on the same pixel; the span is
// handed to the toolkit later, in the loop, with those of every other bar that moved (see
// BarRepaints), so that one pass draws every bar that changed (the mixer's meters change fifty
// times a second, dozens at a time).
class ProgressBar final : public QFrame {
 public:
  explicit ProgressBar(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
    // The bar covers all of its rectangle: nothing below it is painted first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    inside_ = contentsRect();
  }

  bool Vertical() const { return vertical_; }
  void SetVertical(bool vertical) {
    vertical_ = vertical;
    update();
  }
  int Minimum() const { return low_; }
  int Maximum() const { return high_; }
  // A maximum below the minimum leaves the minimum as the only position.
  void SetRange(int low, int high) {
    low_ = low;
    high_ = std::max(low, high);
    update();
  }
  void SetValue(int value);

  // The span of the bar that changed since its last repaint request, in pixels from the start of
  // the filled part (the bottom of a vertical bar, the left of a horizontal one); empty when none.
  int changedFrom = 0;
  int changedTo = 0;
  // The contents rectangle, inside the frame.
  const QRect& Inside() const { return inside_; }
  // The rectangle of the bar's own pixels `from` to `to` along it.
  QRect Span(int from, int to) const {
    return vertical_ ? QRect(inside_.left(), inside_.bottom() + 1 - to, inside_.width(), to - from)
                     : QRect(inside_.left() + from, inside_.top(), to - from, inside_.height());
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QFrame::resizeEvent(event);
    inside_ = contentsRect();
  }
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    // Only what the event asks for: the empty part and the filled part, each clipped to it.
    const QRect asked = event->rect();
    const int filled = Filled(value_);
    const QRect bar = Span(0, filled);
    const QRect empty = Span(filled, vertical_ ? inside_.height() : inside_.width());
    // Plain colours take the painter's solid fill (a brush takes its general one).
    if (const QRect part = empty & asked; !part.isEmpty()) painter.fillRect(part, palette().color(QPalette::Base));
    if (const QRect part = bar & asked; !part.isEmpty()) painter.fillRect(part, palette().color(QPalette::Highlight));
    if (!inside_.contains(asked)) drawFrame(&painter);
  }

 private:
  // The pixels of the filled part at `value`.
  int Filled(int value) const {
    const QRect& inside = inside_;
    const int extent = vertical_ ? inside.height() : inside.width();
    if (high_ == low_ || extent <= 0) return 0;
    const long long part = static_cast<long long>(std::clamp(value, low_, high_) - low_) * extent / (high_ - low_);
    return static_cast<int>(part);
  }

  QRect inside_;  // the contents rectangle, inside the frame
  bool vertical_ = false;
  int low_ = 0;
  int high_ = 100;
  int value_ = 0;
};

// The bars that moved since the loop last ran, handed to the toolkit together in one pass of the
// loop. Bars in one row of a window (vertical bars of one height at one height, horizontal bars of
// one width at one x) are asked to repaint the union of their spans, and all in the order of
// their place in the window, top to bottom and left to right. The toolkit then appends each
// bar's dirty rectangle to the window's dirty region; asked bar by bar as the positions came, it
// merged dozens of rectangles of different heights into a region of hundreds, which cost more
// than the painting.
class BarRepaints final : public QObject {
 public:
  static BarRepaints& Instance() {
    static auto* instance = new BarRepaints;
    return *instance;
  }
  // Adds the span [from, to) of `bar` to what it repaints.
  void Add(ProgressBar* bar, int from, int to) {
    if (bar->changedFrom == bar->changedTo) {
      bar->changedFrom = from;
      bar->changedTo = to;
      pending_.emplace_back(bar);
    } else {
      bar->changedFrom = std::min(bar->changedFrom, from);
      bar->changedTo = std::max(bar->changedTo, to);
    }
    if (!posted_) {
      posted_ = true;
      QMetaObject::invokeMethod(this, &BarRepaints::Flush, Qt::QueuedConnection);
    }
  }

 private:
  struct Row {
    QWidget* window;
    bool vertical;
    int along;   // the top of vertical bars, the left of horizontal ones (window coordinates)
    int extent;  // their height or width
    auto operator<=>(const Row&) const = default;
  };
  struct Entry {
    ProgressBar* bar;
    Row row;
    int from;
    int to;
  };

  void Flush() {
    posted_ = false;
    std::vector<Entry> entries;
    for (const QPointer<ProgressBar>& bar : pending_) {
      if (bar == nullptr) continue;
      const int from = bar->changedFrom;
      const int to = bar->changedTo;
      bar->changedFrom = bar->changedTo = 0;
      if (from == to || !bar->isVisible()) continue;
      const QRect inside = bar->Inside().translated(bar->mapTo(bar->window(), QPoint()));
      const bool vertical = bar->Vertical();
      entries.push_back(Entry{bar, Row{bar->window(), vertical, vertical ? inside.top() : inside.left(),
                                       vertical ? inside.height() : inside.width()},
                              from, to});
    }
    pending_.clear();
    // One span per row: the union of the spans of its bars.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.row < b.row; });
    for (size_t first = 0; first < entries.size();) {
      size_t end = first;
      int from = entries[first].from;
      int to = entries[first].to;
      for (; end < entries.size() && entries[end].row == entries[first].row; ++end) {
        from = std::min(from, entries[end].from);
        to = std::max(to, entries[end].to);
      }
      for (size_t i = first; i < end; ++i) {
        entries[i].from = from;
        entries[i].to = to;
      }
      first = end;
    }
    // Top to bottom, then left to right, in each window.
    std::vector<std::pair<QRect, Entry>> rects;
    rects.reserve(entries.size());
    for (const Entry& entry : entries)
      rects.emplace_back(entry.bar->Span(entry.from, entry.to).translated(entry.bar->mapTo(entry.row.window, QPoint())),
                         entry);
    std::sort(rects.begin(), rects.end(), [](const auto& a, const auto& b) {
      if (a.second.row.window != b.second.row.window) return a.second.row.window < b.second.row.window;
      if (a.first.top() != b.first.top()) return a.first.top() < b.first.top();
      return a.first.left() < b.first.left();
    });
    for (const auto& [rect, entry] : rects) entry.bar->update(entry.bar->Span(entry.from, entry.to));
  }

  std::vector<QPointer<ProgressBar>> pending_;
  bool posted_ = false;
};

void ProgressBar::SetValue(int value) {
  const int before = Filled(value_);
  value_ = value;
  const int after = Filled(value_);
  if (before == after) return;
  BarRepaints::Instance().Add(this, std::min(before, after), std::max(before, after));
}

class ProgressSurface final : public ControlSurface {
 public:
  ProgressSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    auto* bar = new ProgressBar(ParentWidget());
    bar->SetVertical((style_ & PBS_VERTICAL) != 0);
    Attach(bar);
  }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    auto* bar = static_cast<ProgressBar*>(widget_.data());
    const int previous = position_;
    switch (message) {
      case PBM_SETRANGE: {
        const LRESULT old = MAKELONG(bar->Minimum(), bar->Maximum());
        SetRange(LOWORD(lParam), HIWORD(lParam));
        return old;
      }
      case PBM_SETRANGE32: {
        const LRESULT old = MAKELONG(bar->Minimum(), bar->Maximum());
        SetRange(static_cast<int>(static_cast<INT_PTR>(wParam)), static_cast<int>(lParam));
        return old;
      }
      case PBM_GETRANGE: return wParam != 0 ? bar->Minimum() : bar->Maximum();
      case PBM_SETPOS: SetPosition(static_cast<int>(static_cast<INT_PTR>(wParam))); return previous;
      case PBM_DELTAPOS: SetPosition(position_ + static_cast<int>(static_cast<INT_PTR>(wParam))); return previous;
      case PBM_GETPOS: return position_;
      case PBM_SETSTEP: {
        const int old = step_;
        step_ = static_cast<int>(static_cast<INT_PTR>(wParam));
        return old;
      }
      case PBM_STEPIT: {
        // Past the end, the bar starts over from the beginning.
        int next = position_ + step_;
        if (next > bar->Maximum()) next = bar->Minimum() + (next - bar->Maximum());
        SetPosition(next);
        return previous;
      }
      default:
        *handled = false;
        return 0;
    }
  }

 private:
  void SetRange(int low, int high) {
    auto* bar = static_cast<ProgressBar*>(widget_.data());
    bar->SetRange(low, high);
    SetPosition(position_);
  }
  void SetPosition(int position) {
    auto* bar = static_cast<ProgressBar*>(widget_.data());
    position_ = std::clamp(position, bar->Minimum(), std::max(bar->Minimum(), bar->Maximum()));
    bar->SetValue(position_);
  }

  int position_ = 0;
  int step_ = 10;
};

}  // namespace

}  // namespace ui

void uitest::SetUrlOpener(UrlOpener opener, void* context) {
  ui::g_urlOpener = opener;
  ui::g_urlOpenerContext = context;
}

namespace ui {

void RegisterBasicControls() {
  RegisterControlClass<ButtonSurface>(u"Button");
  RegisterControlClass<StaticSurface>(u"Static");
  RegisterControlClass<ComboSurface>(u"ComboBox");
  RegisterControlClass<ProgressSurface>(PROGRESS_CLASSW);
}

void RegisterControlClasses() {
  static const bool registered = [] {
    RegisterBasicControls();
    RegisterListView();
    RegisterTrackbar();
    RegisterTreeView();
    RegisterStatusBar();
    RegisterToolTips();
    RegisterMenuBar();
    RegisterSplitter();
    return true;
  }();
  (void)registered;
}

}  // namespace ui
