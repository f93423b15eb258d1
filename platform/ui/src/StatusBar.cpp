// The status bar: parts with texts, a size grip, always along the bottom of its parent.
#include <ui/Frame.h>

#include "Control.h"

#include <QEvent>
#include <QLabel>
#include <QSizeGrip>

#include <map>

namespace ui {
namespace {

class StatusWidget final : public QWidget {
 public:
  StatusWidget(QWidget* parent, bool grip) : QWidget(parent) {
    if (grip) grip_ = new QSizeGrip(this);
    if (parent != nullptr) parent->installEventFilter(this);
  }

  std::vector<int> edges{-1};
  std::vector<int> paneWidths;  // when set, the edges follow from them and the width
  std::vector<QLabel*> labels;

  void Layout() {
    if (parentWidget() != nullptr) {
      const int height = fontMetrics().height() + 8;
      setGeometry(0, parentWidget()->height() - height, parentWidget()->width(), height);
    }
    const int gripWidth = grip_ != nullptr ? height() : 0;
    // Panes given by widths are laid out from the right, the last one ending where the size
    // grip begins, so the grip takes none of its width.
    if (!paneWidths.empty() && paneWidths.size() == edges.size()) {
      int right = width() - gripWidth;
      edges.back() = -1;
      for (size_t i = paneWidths.size() - 1; i > 0; --i) {
        right -= paneWidths[i];
        edges[i - 1] = std::max(right, 0);
      }
    }
    int left = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
      int right = edges[i] < 0 ? width() - gripWidth : std::min(edges[i], width());
      if (right < left) right = left;
      labels[i]->setGeometry(left, 2, right - left - 2, height() - 3);
      left = right;
    }
    if (grip_ != nullptr) grip_->setGeometry(width() - gripWidth, 0, gripWidth, height());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) Layout();
    return false;
  }
  void resizeEvent(QResizeEvent*) override { Layout(); }

 private:
  QSizeGrip* grip_ = nullptr;
};

class StatusSurface final : public ControlSurface {
 public:
  StatusSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    auto* status = new StatusWidget(ParentWidget(), (style_ & SBARS_SIZEGRIP) != 0);
    Attach(status);
    SetParts({-1});
    SetText(0, WindowText(hwnd));
    status->Layout();
  }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    StatusWidget* status = Status();
    switch (message) {
      case SB_SETPARTS: {
        const int count = static_cast<int>(wParam);
        const auto* edges = reinterpret_cast<const int*>(lParam);
        if (count <= 0 || count > 256 || edges == nullptr) return FALSE;
        SetParts(std::vector<int>(edges, edges + count));
        return TRUE;
      }
      case SB_GETPARTS: {
        const int count = static_cast<int>(wParam);
        auto* edges = reinterpret_cast<int*>(lParam);
        for (int i = 0; edges != nullptr && i < count && i < static_cast<int>(status->edges.size()); ++i)
          edges[i] = status->edges[static_cast<size_t>(i)];
        return static_cast<LRESULT>(status->edges.size());
      }
      case SB_SETTEXTW: {
        const int part = static_cast<int>(wParam & 0xFFu);  // the low byte; the high bits are drawing kinds
        if (part == SB_SIMPLEID || part >= static_cast<int>(status->labels.size())) return FALSE;
        SetText(part, lParam == 0 ? std::u16string() : std::u16string(reinterpret_cast<LPCWSTR>(lParam)));
        return TRUE;
      }
      case SB_GETTEXTLENGTHW:
      case SB_GETTEXTW: {
        const auto part = static_cast<size_t>(wParam);
        if (part >= status->labels.size()) return 0;
        const std::u16string text = FromQString(status->labels[part]->text());
        if (message == SB_GETTEXTW && lParam != 0) {
          auto* buffer = reinterpret_cast<LPWSTR>(lParam);
          std::copy(text.begin(), text.end(), buffer);
          buffer[text.size()] = 0;
        }
        return static_cast<LRESULT>(text.size());
      }
      case SB_SIMPLE: return 0;
      case SB_SETPANEWIDTHS: {
        const int count = static_cast<int>(wParam);
        const auto* widths = reinterpret_cast<const int*>(lParam);
        if (count <= 0 || count > 256 || widths == nullptr) return FALSE;
        status->paneWidths.assign(widths, widths + count);
        SetParts(std::vector<int>(static_cast<size_t>(count), -1));
        return TRUE;
      }
      case WM_SIZE: status->Layout(); return 0;
      case WM_SETTEXT: {
        *handled = false;
        return 0;
      }
      default:
        *handled = false;
        return 0;
    }
  }

  void TextChanged() override { SetText(0, WindowText(hwnd)); }
  std::u16string DisplayedText() const override {
    std::u16string text;
    for (QLabel* label : Status()->labels) {
      if (!text.empty()) text += u" | ";
      text += FromQString(label->text());
    }
    return text;
  }

 private:
  StatusWidget* Status() const { return static_cast<StatusWidget*>(widget_.data()); }

  void SetParts(const std::vector<int>& edges) {
    StatusWidget* status = Status();
    status->edges = edges;
    while (status->labels.size() < edges.size()) {
      auto* label = new QLabel(status);
      label->setFrameShape(QFrame::Panel);
      label->setFrameShadow(QFrame::Sunken);
      label->setTextFormat(Qt::PlainText);
      label->show();
      status->labels.push_back(label);
    }
    while (status->labels.size() > edges.size()) {
      delete status->labels.back();
      status->labels.pop_back();
    }
    status->Layout();
  }

  void SetText(int part, const std::u16string& text) {
    StatusWidget* status = Status();
    if (part < 0 || static_cast<size_t>(part) >= status->labels.size()) return;
    status->labels[static_cast<size_t>(part)]->setText(ToQString(text));
  }
};

}  // namespace

void RegisterStatusBar() {
  RegisterControlClass<StatusSurface>(STATUSCLASSNAMEW);
}

}  // namespace ui
