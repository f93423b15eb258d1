// The vertical splitter: places its two panes left and right of a bar that a person drags, and
// passes the panes' notifications on to its own parent.
#include <ui/Frame.h>

#include "Control.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace ui {
namespace {

class SplitterSurface;

class SplitterWidget final : public QWidget {
 public:
  SplitterWidget(SplitterSurface* surface, QWidget* parent) : QWidget(parent), surface_(surface) {
    setMouseTracking(true);
  }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }
  void paintEvent(QPaintEvent*) override;

 private:
  SplitterSurface* surface_;
  bool dragging_ = false;
};

class SplitterSurface final : public ControlSurface {
 public:
  SplitterSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    Attach(new SplitterWidget(this, ParentWidget()));
  }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    switch (message) {
      case SPM_SETPANE:
        if (wParam > 1) return FALSE;
        panes_[wParam] = reinterpret_cast<HWND>(lParam);
        return TRUE;
      case SPM_GETPANE: return wParam > 1 ? 0 : reinterpret_cast<LRESULT>(panes_[wParam]);
      case SPM_SETPOS: {
        const int position = static_cast<int>(static_cast<INT_PTR>(wParam));
        position_ = position < 0 ? widget_->width() / 2 : position;
        return TRUE;
      }
      case SPM_GETPOS: return position_;
      case SPM_UPDATELAYOUT: Layout(); return 0;
      case WM_COMMAND:
      case WM_NOTIFY:
      case WM_HSCROLL:
      case WM_VSCROLL:
      case WM_CTLCOLORBTN:
      case WM_CTLCOLORDLG:
      case WM_CTLCOLORSTATIC:
      case WM_DRAWITEM:
      case WM_MEASUREITEM:
      case WM_PARENTNOTIFY: {
        HWND parent = GetParent(hwnd);
        return parent == nullptr ? 0 : SendMessageW(parent, message, wParam, lParam);
      }
      default:
        *handled = false;
        return 0;
    }
  }

  std::u16string DisplayedText() const override { return {}; }

  void Layout() {
    if (widget_ == nullptr) return;
    const int width = widget_->width();
    const int height = widget_->height();
    const int bar = std::clamp(position_, 0, std::max(0, width - SPLITTER_BAR_WIDTH));
    if (panes_[0] != nullptr && panes_[1] == nullptr) {
      SetWindowPos(panes_[0], nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    } else if (panes_[0] == nullptr && panes_[1] != nullptr) {
      SetWindowPos(panes_[1], nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
      if (panes_[0] != nullptr) SetWindowPos(panes_[0], nullptr, 0, 0, bar, height, SWP_NOZORDER | SWP_NOACTIVATE);
      if (panes_[1] != nullptr)
        SetWindowPos(panes_[1], nullptr, bar + SPLITTER_BAR_WIDTH, 0, width - bar - SPLITTER_BAR_WIDTH, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    widget_->update();
  }

  bool OnBar(int x) const { return panes_[0] != nullptr && panes_[1] != nullptr && x >= position_ && x < position_ + SPLITTER_BAR_WIDTH; }
  void MoveBar(int x) {
    position_ = std::clamp(x, 0, std::max(0, widget_->width() - SPLITTER_BAR_WIDTH));
    Layout();
  }
  int Position() const { return position_; }

 private:
  HWND panes_[2] = {nullptr, nullptr};
  int position_ = 150;
};

void SplitterWidget::resizeEvent(QResizeEvent*) { surface_->Layout(); }

void SplitterWidget::mousePressEvent(QMouseEvent* event) {
  dragging_ = event->button() == Qt::LeftButton && surface_->OnBar(event->position().toPoint().x());
}

void SplitterWidget::mouseMoveEvent(QMouseEvent* event) {
  const int x = event->position().toPoint().x();
  setCursor(dragging_ || surface_->OnBar(x) ? Qt::SplitHCursor : Qt::ArrowCursor);
  if (dragging_) surface_->MoveBar(x - SPLITTER_BAR_WIDTH / 2);
}

void SplitterWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(QRect(surface_->Position(), 0, SPLITTER_BAR_WIDTH, height()), palette().color(QPalette::Window));
}

}  // namespace

void RegisterSplitter() { RegisterControlClass<SplitterSurface>(SPLITTERCLASSW); }

}  // namespace ui
