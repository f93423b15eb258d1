// Dialogs: the dialog window class, creation from templates held as data, modal and modeless
// dialogs, the default dialog procedure (Escape and Enter, WM_CLOSE as IDCANCEL) and the
// dialog item functions.
#include "Host.h"

#include <ui/MessageLoop.h>

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <QFontMetrics>
#include <QIcon>
#include <QPixmap>
#include <QGuiApplication>
#include <QScreen>

namespace ui {
namespace {

// Class name under which RegisterDialogClass registers DialogClassProc and which
// CreateFromTemplate passes to CreateWindowExW, so every dialog window is routed through
// DialogClassProc.
constexpr char16_t kDialogClass[] = u"#32770";

// Passed by address as the create parameter of CreateWindowExW and read only during WM_NCCREATE,
// which runs inside that call, so a stack object in CreateFromTemplate is enough.
struct DialogCreation {
  const DialogTemplate* dialogTemplate;
  DLGPROC procedure;
  QFont font;
};

// Starts from the application font and takes the template's point size only when DS_SETFONT is set
// and the size is nonzero, so a zero size keeps the application's size.
QFont TemplateFont(const DialogTemplate& dialogTemplate) {
  EnsureApplication();
  QFont font = QGuiApplication::font();
  if ((dialogTemplate.style & DS_SETFONT) != 0 && dialogTemplate.pointSize != 0) font.setPointSize(dialogTemplate.pointSize);
  return font;
}

// Dialog base units of a font: the average width of the letters and the height of a line.
QSize BaseUnitsOf(const QFont& font) {
  // The average is taken over all 52 letters and rounded: with a total advance of 364, 364 / 26 =
  // 14, (14 + 1) / 2 = 7 pixels.
  const QFontMetrics metrics(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const int width = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
  return QSize(width, metrics.height());
}

// Horizontal dialog units are quarters of the base width and vertical ones eighths of the base
// height: with base 7 by 16, 10 units give 70 / 4 = 17 pixels across and 160 / 8 = 20 down,
// integer division truncating.
int ToPixelsX(int units, const QSize& base) { return units * base.width() / 4; }
int ToPixelsY(int units, const QSize& base) { return units * base.height() / 8; }

class DialogSurface final : public HostSurface {
 public:
  // The style, parent and rectangle come from the CREATESTRUCTW of WM_NCCREATE; the procedure and
  // font are copied from the template's creation record, which does not outlive CreateWindowExW.
  DialogSurface(HWND window, const CREATESTRUCTW& create, const DialogCreation& creation)
      : HostSurface(window, static_cast<DWORD>(create.style), create.dwExStyle, create.hwndParent,
                    RECT{create.x, create.y, create.x + create.cx, create.y + create.cy}),
        procedure(creation.procedure),
        font(creation.font) {
    widget_->setFont(font);
  }

  // Returning true consumes the key; false leaves it to other handling. Escape is swallowed
  // without effect when an IDCANCEL control exists but is disabled; with no such control the
  // IDCANCEL command is still sent, with a null control handle.
  bool KeyPressed(int key) override {
    if (key == Qt::Key_Escape) {
      HWND cancel = GetDlgItem(hwnd, IDCANCEL);
      if (cancel != nullptr && !IsWindowEnabled(cancel)) return true;
      SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return true;
    }
    // Enter picks the first child styled BS_DEFPUSHBUTTON with a positive ID whose widget is a
    // QPushButton; if none qualifies, IDOK is sent whether or not such a control exists.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      int id = IDOK;
      for (HWND child : Children(hwnd)) {
        const DWORD style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
        if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && GetDlgCtrlID(child) > 0) {
          Surface* surface = FindSurface(child);
          if (surface != nullptr && surface->Widget() != nullptr && surface->Widget()->inherits("QPushButton")) {
            id = GetDlgCtrlID(child);
            break;
          }
        }
      }
      HWND button = GetDlgItem(hwnd, id);
      SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
      return true;
    }
    return false;
  }

  // WM_SETICON: the large icon is the window's icon; the small one stands in while there is
  // no large one.
  LRESULT SetIcon(WPARAM kind, HICON icon) {
    // Any kind other than ICON_BIG is stored as the small icon; the return value is the previous
    // handle held in that same slot.
    HICON& slot = kind == ICON_BIG ? bigIcon : smallIcon;
    HICON previous = slot;
    slot = icon;
    if (widget_ != nullptr && widget_->isWindow()) {
      const QImage image = IconImage(bigIcon != nullptr ? bigIcon : smallIcon);
      widget_->setWindowIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
    }
    return reinterpret_cast<LRESULT>(previous);
  }

  // The dialog procedure given at creation; DialogClassProc calls it first for every message after
  // WM_NCCREATE.
  DLGPROC procedure;
  // Kept so that DialogBaseUnits and MapDialogRect convert with the same font the template was
  // laid out in.
  QFont font;
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;
  // Set together with result by EndDialog; DialogEnded reads ended to stop the modal message loop,
  // and DialogBoxIndirectParamW returns result.
  bool ended = false;
  INT_PTR result = 0;
};

// Yields null both for unknown handles and for windows whose surface is not a dialog.
DialogSurface* FindDialog(HWND window) { return dynamic_cast<DialogSurface*>(FindSurface(window)); }

// Messages whose result a dialog procedure returns directly instead of through DWLP_MSGRESULT.
bool ReturnsDirectly(UINT message) {
  switch (message) {
    case WM_INITDIALOG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
      return true;
    default:
      return false;
  }
}

// WM_NCCREATE builds and registers the dialog surface; returning FALSE when there is no creation
// record makes CreateWindowExW fail, so this class cannot be created outside CreateFromTemplate.
LRESULT CALLBACK DialogClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    const auto* creation = static_cast<const DialogCreation*>(create->lpCreateParams);
    if (creation == nullptr) return FALSE;  // dialogs come from templates only
    auto* surface = new DialogSurface(window, *create, *creation);
    RegisterSurface(window, surface);
    SetWindowLongPtrW(window, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(creation->procedure));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  DialogSurface* surface = FindDialog(window);
  DLGPROC procedure = surface != nullptr ? surface->procedure : nullptr;
  if (procedure != nullptr) {
    // Cleared before each call so that a procedure which returns nonzero without setting
    // DWLP_MSGRESULT yields 0 rather than a result left from an earlier message.
    SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
    const INT_PTR handled = procedure(window, message, wParam, lParam);
    // A zero return means unhandled and falls through to DefDlgProcW; a nonzero return is the
    // result itself for the ReturnsDirectly messages and DWLP_MSGRESULT for all others.
    if (handled != 0) return ReturnsDirectly(message) ? handled : GetWindowLongPtrW(window, DWLP_MSGRESULT);
  }
  return DefDlgProcW(window, message, wParam, lParam);
}

bool RegisterDialogClass() {
  // The lambda runs once per process; a failed registration is cached too, so later calls keep
  // returning false without trying again.
  static const bool registered = [] {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DialogClassProc;
    // Three pointer-sized extra slots, which the DWLP_ offsets used by DialogClassProc index into.
    windowClass.cbWndExtra = 3 * static_cast<int>(sizeof(LONG_PTR));
    windowClass.lpszClassName = kDialogClass;
    return RegisterClassExW(&windowClass) != 0;
  }();
  return registered;
}

HWND CreateFromTemplate(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent, DLGPROC procedure,
                        LPARAM initParam, bool modal) {
  // A template that claims items but has no item array is refused before anything is created.
  if (dialogTemplate == nullptr || (dialogTemplate->itemCount != 0 && dialogTemplate->items == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  EnsureApplication();
  if (!RegisterDialogClass()) return nullptr;
  DialogCreation creation{dialogTemplate, procedure, TemplateFont(*dialogTemplate)};
  const QSize base = BaseUnitsOf(creation.font);
  const bool child = (dialogTemplate->style & WS_CHILD) != 0;
  int x = ToPixelsX(dialogTemplate->x, base);
  int y = ToPixelsY(dialogTemplate->y, base);
  const int cx = ToPixelsX(dialogTemplate->cx, base);
  const int cy = ToPixelsY(dialogTemplate->cy, base);
  // Top-level dialogs are centred when DS_CENTER is set or when modal, over the parent's window
  // rectangle or else the screen: a parent spanning x 100 to 500 and a dialog 200 wide give x =
  // (100 + 500 - 200) / 2 = 200. Child dialogs keep their template position.
  if (!child && ((dialogTemplate->style & DS_CENTER) != 0 || modal)) {
    RECT area = {};
    if (parent == nullptr || !GetWindowRect(parent, &area)) GetWindowRect(GetDesktopWindow(), &area);
    x = (area.left + area.right - cx) / 2;
    y = (area.top + area.bottom - cy) / 2;
  }
  // WS_VISIBLE is stripped so the dialog stays hidden while its controls are built and
  // WM_INITDIALOG runs; it is shown at the end if the template asked for it or the dialog is
  // modal.
  const DWORD style = dialogTemplate->style & ~WS_VISIBLE;
  HWND dialog = CreateWindowExW(dialogTemplate->exStyle, kDialogClass,
                                dialogTemplate->title != nullptr ? dialogTemplate->title : u"", style, x, y, cx, cy,
                                parent, nullptr, instance, &creation);
  if (dialog == nullptr) return nullptr;
  // The template gives the client area; a top-level dialog's frame comes on top of it.
  if (QWidget* widget = WidgetOf(dialog); widget != nullptr && widget->isWindow())
    SetTopLevelClientSize(widget, style, cx, cy);
  HWND firstTabStop = nullptr;
  for (UINT i = 0; i < dialogTemplate->itemCount; ++i) {
    const DialogItemTemplate& item = dialogTemplate->items[i];
    HWND control = CreateWindowExW(item.exStyle, item.className, item.text != nullptr ? item.text : u"",
                                   item.style | WS_CHILD, ToPixelsX(item.x, base), ToPixelsY(item.y, base),
                                   ToPixelsX(item.cx, base), ToPixelsY(item.cy, base), dialog,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(item.id)), instance, nullptr);
    // A failed control takes the whole dialog down; the error code is saved first because
    // DestroyWindow may overwrite it.
    if (control == nullptr) {
      const DWORD error = GetLastError();
      DestroyWindow(dialog);
      SetLastError(error);
      return nullptr;
    }
    if (firstTabStop == nullptr && (item.style & WS_TABSTOP) != 0) firstTabStop = control;
  }
  // WM_INITDIALOG is one of the directly returned messages, so focus is the procedure's own return
  // value. The procedure may destroy the dialog here, which is why the handle is checked again
  // before use.
  const LRESULT focus = SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), initParam);
  if (!IsWindow(dialog)) return nullptr;
  if (focus != 0 && firstTabStop != nullptr) SetFocus(firstTabStop);
  if ((dialogTemplate->style & WS_VISIBLE) != 0 || modal) ShowWindow(dialog, SW_SHOW);
  return dialog;
}

// Predicate for PumpUntil; it also reports true once the dialog's surface is gone, so a dialog
// destroyed without EndDialog still ends the loop.
bool DialogEnded(void* context) {
  const HWND dialog = static_cast<HWND>(context);
  DialogSurface* surface = FindDialog(dialog);
  return surface == nullptr || surface->ended;
}

}  // namespace

// Falls back to the application font's base units when the handle is not a dialog.
QSize DialogBaseUnits(HWND dialog) {
  DialogSurface* surface = FindDialog(dialog);
  EnsureApplication();
  return BaseUnitsOf(surface != nullptr ? surface->font : QGuiApplication::font());
}

}  // namespace ui

using namespace ui;

HWND WINAPI CreateDialogIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND parent,
                                       DLGPROC dialogProc, LPARAM initParam) {
  return CreateFromTemplate(instance, dialogTemplate, parent, dialogProc, initParam, false);
}

INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE instance, const DialogTemplate* dialogTemplate, HWND owner,
                                       DLGPROC dialogProc, LPARAM initParam) {
  // The owner is the top-level window of the one given; it takes no input while the dialog runs.
  while (owner != nullptr && (GetWindowLongW(owner, GWL_STYLE) & static_cast<LONG>(WS_CHILD)) != 0) owner = GetParent(owner);
  // The owner is disabled only if it was enabled, so re-enabling afterwards restores its earlier
  // state instead of enabling one disabled by someone else.
  const bool disableOwner = owner != nullptr && IsWindowEnabled(owner);
  if (disableOwner) EnableWindow(owner, FALSE);
  HWND dialog = CreateFromTemplate(instance, dialogTemplate, owner, dialogProc, initParam, true);
  if (dialog == nullptr) {
    if (disableOwner) EnableWindow(owner, TRUE);
    return -1;
  }
  // Blocks in a nested message loop until EndDialog marks the dialog ended or the dialog is
  // destroyed.
  PumpUntil(DialogEnded, dialog, INFINITE);
  DialogSurface* surface = FindDialog(dialog);
  // A dialog destroyed without EndDialog has no surface left and yields 0.
  const INT_PTR result = surface != nullptr ? surface->result : 0;
  if (disableOwner) EnableWindow(owner, TRUE);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return result;
}

// Only marks the dialog and hides it; the window is not destroyed here. DialogBoxIndirectParamW
// destroys modal dialogs once its loop returns, while a modeless one stays alive, hidden.
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
  DialogSurface* surface = FindDialog(dialog);
  if (surface == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  surface->ended = true;
  surface->result = result;
  ShowWindow(dialog, SW_HIDE);
  return TRUE;
}

LRESULT WINAPI DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Closing is turned into an IDCANCEL click so that the dialog procedure handles close and
    // Cancel in one place.
    case WM_CLOSE:
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
      return 0;
    case WM_INITDIALOG:
      return 0;
    case WM_SETICON:
      // Icon kinds above ICON_BIG are ignored and answered with 0.
      if (DialogSurface* surface = FindDialog(dialog); surface != nullptr && wParam <= ICON_BIG)
        return surface->SetIcon(wParam, reinterpret_cast<HICON>(lParam));
      return 0;
    case WM_GETICON:
      if (DialogSurface* surface = FindDialog(dialog); surface != nullptr && wParam <= ICON_BIG)
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? surface->bigIcon : surface->smallIcon);
      return 0;
    default:
      return DefWindowProcW(dialog, message, wParam, lParam);
  }
}

// Converts the rectangle in place from dialog units to pixels with the dialog's own font; e.g.
// left 10 with base width 7 becomes 17.
BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect) {
  if (rect == nullptr || FindDialog(dialog) == nullptr) {
    SetLastError(rect == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const QSize base = DialogBaseUnits(dialog);
  rect->left = ToPixelsX(rect->left, base);
  rect->right = ToPixelsX(rect->right, base);
  rect->top = ToPixelsY(rect->top, base);
  rect->bottom = ToPixelsY(rect->bottom, base);
  return TRUE;
}

// Returns the first child with a matching ID; when none matches, ERROR_CONTROL_ID_NOT_FOUND is set
// and null returned.
HWND WINAPI GetDlgItem(HWND dialog, int id) {
  for (HWND child : Children(dialog))
    if (GetWindowLongPtrW(child, GWLP_ID) == id) return child;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int WINAPI GetDlgCtrlID(HWND control) { return static_cast<int>(GetWindowLongPtrW(control, GWLP_ID)); }

LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND control = GetDlgItem(dialog, id);
  return control == nullptr ? 0 : SendMessageW(control, message, wParam, lParam);
}

BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND control = GetDlgItem(dialog, id);
  return control == nullptr ? FALSE : SetWindowTextW(control, text);
}

UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) {
    // A missing control still leaves an empty, terminated string in a usable buffer.
    if (text != nullptr && maxCount > 0) text[0] = 0;
    return 0;
  }
  return static_cast<UINT>(GetWindowTextW(control, text, maxCount));
}

BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return FALSE;
  SendMessageW(control, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  return control == nullptr ? 0 : static_cast<UINT>(SendMessageW(control, BM_GETCHECK, 0, 0));
}

// Each child with an ID in the inclusive range firstId to lastId is set: checked if its ID equals
// checkId, unchecked otherwise, so a checkId outside the range unchecks all of them. FALSE means
// no child lay in the range.
BOOL WINAPI CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
  bool found = false;
  for (HWND child : Children(dialog)) {
    const int id = GetDlgCtrlID(child);
    if (id < firstId || id > lastId) continue;
    SendMessageW(child, BM_SETCHECK, id == checkId ? BST_CHECKED : BST_UNCHECKED, 0);
    found = true;
  }
  return found ? TRUE : FALSE;
}
