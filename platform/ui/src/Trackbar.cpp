// The trackbar: range, position, line and page sizes, tick frequency, orientation and tick
// side. A person's keys, clicks on the channel and drags of the thumb are turned into the TB_
// codes sent to the parent with WM_HSCROLL or WM_VSCROLL, as the control does: arrows give
// TB_LINEUP and TB_LINEDOWN, Page Up and Page Down TB_PAGEUP and TB_PAGEDOWN, Home and End
// TB_TOP and TB_BOTTOM, a drag TB_THUMBTRACK and then TB_THUMBPOSITION, and the end of each
// action TB_ENDTRACK. A vertical trackbar has its minimum at the top.
#include "Control.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

namespace ui {
namespace {

class TrackbarSurface;

class TrackbarWidget final : public QSlider {
 public:
  TrackbarWidget(TrackbarSurface* surface, Qt::Orientation orientation, QWidget* parent)
      : QSlider(orientation, parent), surface_(surface) {}

  QRect ThumbRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  }
  // The position at a point of the widget, from the channel's geometry.
  int PositionAt(const QPoint& point) const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect thumb = ThumbRect();
    const bool vertical = orientation() == Qt::Vertical;
    const int length = vertical ? thumb.height() : thumb.width();
    const int start = vertical ? groove.y() : groove.x();
    const int span = (vertical ? groove.height() : groove.width()) - length;
    const int offset = (vertical ? point.y() : point.x()) - start - length / 2;
    return QStyle::sliderValueFromPosition(minimum(), maximum(), std::clamp(offset, 0, std::max(span, 0)), span,
                                           option.upsideDown);
  }
  // The centre of the thumb if it stood at `position`.
  QPoint PointOf(int position) const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect thumb = ThumbRect();
    const bool vertical = orientation() == Qt::Vertical;
    const int length = vertical ? thumb.height() : thumb.width();
    const int span = (vertical ? groove.height() : groove.width()) - length;
    const int offset = QStyle::sliderPositionFromValue(minimum(), maximum(), position, span, option.upsideDown);
    return vertical ? QPoint(thumb.center().x(), groove.y() + offset + length / 2)
                    : QPoint(groove.x() + offset + length / 2, thumb.center().y());
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }

 private:
  TrackbarSurface* surface_;
};

class TrackbarSurface final : public ControlSurface {
 public:
  TrackbarSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    const bool vertical = (style_ & TBS_VERT) != 0;
    auto* slider = new TrackbarWidget(this, vertical ? Qt::Vertical : Qt::Horizontal, ParentWidget());
    slider->setInvertedAppearance(vertical);  // minimum at the top
    slider->setRange(0, 100);
    slider->setPageStep(20);
    slider->setSingleStep(1);
    slider->setFocusPolicy(Qt::StrongFocus);
    Attach(slider);
    UpdateTicks();
  }

  TrackbarWidget* Slider() const { return static_cast<TrackbarWidget*>(widget_.data()); }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    TrackbarWidget* slider = Slider();
    switch (message) {
      case TBM_GETPOS: return slider->value();
      case TBM_GETRANGEMIN: return slider->minimum();
      case TBM_GETRANGEMAX: return slider->maximum();
      case TBM_SETPOS: slider->setValue(static_cast<int>(lParam)); return 0;
      case TBM_SETRANGE:
        slider->setRange(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
        UpdateTicks();
        return 0;
      case TBM_SETRANGEMIN: slider->setMinimum(static_cast<int>(lParam)); UpdateTicks(); return 0;
      case TBM_SETRANGEMAX: slider->setMaximum(static_cast<int>(lParam)); UpdateTicks(); return 0;
      case TBM_SETTICFREQ: frequency_ = std::max(1, static_cast<int>(static_cast<INT_PTR>(wParam))); UpdateTicks(); return 0;
      case TBM_SETPAGESIZE: {
        const int previous = slider->pageStep();
        slider->setPageStep(static_cast<int>(lParam));
        return previous;
      }
      case TBM_GETPAGESIZE: return slider->pageStep();
      case TBM_SETLINESIZE: {
        const int previous = slider->singleStep();
        slider->setSingleStep(static_cast<int>(lParam));
        return previous;
      }
      case TBM_GETLINESIZE: return slider->singleStep();
      default:
        *handled = false;
        return 0;
    }
  }

  std::u16string DisplayedText() const override { return {}; }

  // Moves to `position` (clamped) and tells the parent with `code`.
  void Act(int code, int position) {
    TrackbarWidget* slider = Slider();
    slider->setValue(std::clamp(position, slider->minimum(), slider->maximum()));
    Scroll(code);
  }

  void Scroll(int code) {
    const WORD position = code == TB_THUMBTRACK || code == TB_THUMBPOSITION ? static_cast<WORD>(Slider()->value()) : 0;
    HWND parent = GetParent(hwnd);
    if (parent == nullptr) return;
    SendMessageW(parent, (style_ & TBS_VERT) != 0 ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(static_cast<WORD>(code), position),
                 reinterpret_cast<LPARAM>(hwnd));
  }

  bool dragging = false;
  bool paging = false;

 private:
  void UpdateTicks() {
    TrackbarWidget* slider = Slider();
    if ((style_ & TBS_NOTICKS) != 0) {
      slider->setTickPosition(QSlider::NoTicks);
      return;
    }
    const bool vertical = (style_ & TBS_VERT) != 0;
    if ((style_ & TBS_BOTH) != 0) slider->setTickPosition(QSlider::TicksBothSides);
    else if ((style_ & TBS_LEFT) != 0) slider->setTickPosition(vertical ? QSlider::TicksLeft : QSlider::TicksAbove);
    else slider->setTickPosition(vertical ? QSlider::TicksRight : QSlider::TicksBelow);
    // Without TBS_AUTOTICKS only the ends are marked.
    slider->setTickInterval((style_ & TBS_AUTOTICKS) != 0 ? frequency_
                                                          : std::max(1, slider->maximum() - slider->minimum()));
  }

  int frequency_ = 1;
};

void TrackbarWidget::keyPressEvent(QKeyEvent* event) {
  const int value = this->value();
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left: surface_->Act(TB_LINEUP, value - singleStep()); break;
    case Qt::Key_Down:
    case Qt::Key_Right: surface_->Act(TB_LINEDOWN, value + singleStep()); break;
    case Qt::Key_PageUp: surface_->Act(TB_PAGEUP, value - pageStep()); break;
    case Qt::Key_PageDown: surface_->Act(TB_PAGEDOWN, value + pageStep()); break;
    case Qt::Key_Home: surface_->Act(TB_TOP, minimum()); break;
    case Qt::Key_End: surface_->Act(TB_BOTTOM, maximum()); break;
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
}

void TrackbarWidget::keyReleaseEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left:
    case Qt::Key_Down:
    case Qt::Key_Right:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      if (!event->isAutoRepeat()) surface_->Scroll(TB_ENDTRACK);
      event->accept();
      return;
    default: QWidget::keyReleaseEvent(event);
  }
}

void TrackbarWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  const QPoint point = event->position().toPoint();
  if (ThumbRect().contains(point)) {
    surface_->dragging = true;
    return;
  }
  // A click on the channel pages towards the click.
  surface_->paging = true;
  const int target = PositionAt(point);
  if (target < value()) surface_->Act(TB_PAGEUP, std::max(target, value() - pageStep()));
  else if (target > value()) surface_->Act(TB_PAGEDOWN, std::min(target, value() + pageStep()));
}

void TrackbarWidget::mouseMoveEvent(QMouseEvent* event) {
  if (!surface_->dragging) return;
  const int position = PositionAt(event->position().toPoint());
  if (position != value()) surface_->Act(TB_THUMBTRACK, position);
}

void TrackbarWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (surface_->dragging) {
    surface_->dragging = false;
    surface_->Act(TB_THUMBPOSITION, PositionAt(event->position().toPoint()));
    surface_->Scroll(TB_ENDTRACK);
  } else if (surface_->paging) {
    surface_->paging = false;
    surface_->Scroll(TB_ENDTRACK);
  }
}

}  // namespace

void RegisterTrackbar() { RegisterControlClass<TrackbarSurface>(TRACKBAR_CLASSW); }

// The thumb and channel geometry for the test driver.
QRect TrackbarThumb(QWidget* widget) {
  auto* slider = dynamic_cast<TrackbarWidget*>(widget);
  return slider == nullptr ? QRect() : slider->ThumbRect();
}

QPoint TrackbarPoint(QWidget* widget, int position) {
  auto* slider = dynamic_cast<TrackbarWidget*>(widget);
  return slider == nullptr ? QPoint() : slider->PointOf(position);
}

}  // namespace ui
