// The generic surface of windows without a control class and its widget.
#pragma once

#include "Surface.h"

namespace ui {

class HostSurface;

class HostWidget : public QWidget {
 public:
  HostWidget(HostSurface* surface, QWidget* parent, Qt::WindowFlags flags);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Compares the state on screen with the window's once the platform's pending reports are in.
  void CheckWindowState();

  HostSurface* surface_;
  bool stateCheckPending_ = false;
};

class HostSurface : public Surface {
 public:
  HostSurface(HWND window, DWORD style, DWORD exStyle, HWND parent, const RECT& rect);
  ~HostSurface() override;
  void TextChanged() override;
  // A key that reached the window itself (no control took it); true when it was used.
  virtual bool KeyPressed(int) { return false; }
  void StyleChangedExtra() override;
  // Asks the window for its minimum and maximum tracking sizes and holds the widget to them.
  void ApplyTrackSizes();

 private:
  // The owned windows with a task-bar entry of their own follow their owner here: hidden while
  // it is minimised, shown again (if the program shows them) when it is restored.
  void FollowOwner();

  // Set for an owned window with WS_EX_APPWINDOW: its owner's top-level window.
  HWND appWindowOwner_ = nullptr;
  bool hiddenWithOwner_ = false;
};

}  // namespace ui
