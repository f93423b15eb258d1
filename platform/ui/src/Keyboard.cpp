// Keys through the message loop: a key event of the toolkit for a window of the layer becomes
// WM_KEYDOWN / WM_KEYUP (WM_SYSKEYDOWN / WM_SYSKEYUP while Alt is held) and WM_CHAR for the
// focused window, offered to the thread's message filters and dispatched before the control
// sees the key; the key state that GetKeyState reads; accelerator tables.
#include <ui/MessageLoop.h>
#include <ui/Resources.h>

#include "Surface.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <QKeyEvent>

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ui {
namespace {

struct KeyName {
  int qt;
  UINT vk;
  BYTE scan;      // scan code of set 1
  bool extended;  // one of the keys the enhanced keyboard added (arrows, the block above them)
};

// The keys that are neither letters, digits nor function keys (those map by range below).
constexpr KeyName kKeys[] = {
    {Qt::Key_Backspace, VK_BACK, 0x0E, false},    {Qt::Key_Tab, VK_TAB, 0x0F, false},
    {Qt::Key_Backtab, VK_TAB, 0x0F, false},       {Qt::Key_Return, VK_RETURN, 0x1C, false},
    {Qt::Key_Enter, VK_RETURN, 0x1C, true},       {Qt::Key_Shift, VK_SHIFT, 0x2A, false},
    {Qt::Key_Control, VK_CONTROL, 0x1D, false},   {Qt::Key_Alt, VK_MENU, 0x38, false},
    {Qt::Key_Pause, VK_PAUSE, 0x45, false},       {Qt::Key_CapsLock, VK_CAPITAL, 0x3A, false},
    {Qt::Key_Escape, VK_ESCAPE, 0x01, false},     {Qt::Key_Space, VK_SPACE, 0x39, false},
    {Qt::Key_PageUp, VK_PRIOR, 0x49, true},       {Qt::Key_PageDown, VK_NEXT, 0x51, true},
    {Qt::Key_End, VK_END, 0x4F, true},            {Qt::Key_Home, VK_HOME, 0x47, true},
    {Qt::Key_Left, VK_LEFT, 0x4B, true},          {Qt::Key_Up, VK_UP, 0x48, true},
    {Qt::Key_Right, VK_RIGHT, 0x4D, true},        {Qt::Key_Down, VK_DOWN, 0x50, true},
    {Qt::Key_Print, VK_SNAPSHOT, 0x37, true},     {Qt::Key_Insert, VK_INSERT, 0x52, true},
    {Qt::Key_Delete, VK_DELETE, 0x53, true},      {Qt::Key_Menu, VK_APPS, 0x5D, true},
    {Qt::Key_Semicolon, VK_OEM_1, 0x27, false},   {Qt::Key_Colon, VK_OEM_1, 0x27, false},
    {Qt::Key_Equal, VK_OEM_PLUS, 0x0D, false},    {Qt::Key_Plus, VK_OEM_PLUS, 0x0D, false},
    {Qt::Key_Comma, VK_OEM_COMMA, 0x33, false},   {Qt::Key_Less, VK_OEM_COMMA, 0x33, false},
    {Qt::Key_Minus, VK_OEM_MINUS, 0x0C, false},   {Qt::Key_Underscore, VK_OEM_MINUS, 0x0C, false},
    {Qt::Key_Period, VK_OEM_PERIOD, 0x34, false}, {Qt::Key_Greater, VK_OEM_PERIOD, 0x34, false},
    {Qt::Key_Slash, VK_OEM_2, 0x35, false},       {Qt::Key_Question, VK_OEM_2, 0x35, false},
    {Qt::Key_QuoteLeft, VK_OEM_3, 0x29, false},   {Qt::Key_AsciiTilde, VK_OEM_3, 0x29, false},
    {Qt::Key_BracketLeft, VK_OEM_4, 0x1A, false}, {Qt::Key_BraceLeft, VK_OEM_4, 0x1A, false},
    {Qt::Key_Backslash, VK_OEM_5, 0x2B, false},   {Qt::Key_Bar, VK_OEM_5, 0x2B, false},
    {Qt::Key_BracketRight, VK_OEM_6, 0x1B, false}, {Qt::Key_BraceRight, VK_OEM_6, 0x1B, false},
    {Qt::Key_Apostrophe, VK_OEM_7, 0x28, false},  {Qt::Key_QuoteDbl, VK_OEM_7, 0x28, false},
};

// Scan codes of set 1 for the letters (A..Z) and the digit row (1..9, 0).
constexpr BYTE kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                  0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
constexpr BYTE kFunctionScan[12] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58};

// The scan code and extended flag of a virtual key (0 where the key has none we know).
BYTE ScanCodeOf(UINT vk, bool* extended) {
  *extended = false;
  if (vk >= 'A' && vk <= 'Z') return kLetterScan[vk - 'A'];
  if (vk >= '1' && vk <= '9') return static_cast<BYTE>(0x02 + (vk - '1'));
  if (vk == '0') return 0x0B;
  if (vk >= VK_F1 && vk < VK_F1 + 12) return kFunctionScan[vk - VK_F1];
  for (const KeyName& key : kKeys)
    if (key.vk == vk) {
      *extended = key.extended;
      return key.scan;
    }
  return 0;
}

// Which keys are down, as the key messages handled so far tell.
std::array<bool, 256>& KeyDown() {
  static std::array<bool, 256> down{};
  return down;
}

void NoteKey(UINT vk, bool down, Qt::KeyboardModifiers modifiers) {
  auto& state = KeyDown();
  if (vk < state.size()) state[vk] = down;
  // The modifiers the event carries are the truth, whoever saw their own key events.
  if (vk != VK_SHIFT) state[VK_SHIFT] = (modifiers & Qt::ShiftModifier) != 0;
  if (vk != VK_CONTROL) state[VK_CONTROL] = (modifiers & Qt::ControlModifier) != 0;
  if (vk != VK_MENU) state[VK_MENU] = (modifiers & Qt::AltModifier) != 0;
}

HWND TopLevelOf(HWND window) {
  while (window != nullptr && (GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_CHILD)) != 0) {
    HWND parent = GetParent(window);
    if (parent == nullptr) break;
    window = parent;
  }
  return window;
}

// Offers a key message to the filters of the thread's loop, then dispatches it; true when a
// filter took it.
bool Deliver(MSG* message) {
  CMessageLoop* loop = GetThreadMessageLoop();
  if (loop != nullptr && loop->PreTranslateMessage(message)) return true;
  DispatchMessageW(message);
  return false;
}

}  // namespace

UINT VirtualKeyOf(int qtKey, bool keypad) {
  if (keypad && qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return VK_NUMPAD0 + static_cast<UINT>(qtKey - Qt::Key_0);
  if (keypad) {
    switch (qtKey) {
      case Qt::Key_Asterisk: return VK_MULTIPLY;
      case Qt::Key_Plus: return VK_ADD;
      case Qt::Key_Minus: return VK_SUBTRACT;
      case Qt::Key_Period: return VK_DECIMAL;
      case Qt::Key_Slash: return VK_DIVIDE;
      default: break;
    }
  }
  if ((qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) || (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9))
    return static_cast<UINT>(qtKey);
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return VK_F1 + static_cast<UINT>(qtKey - Qt::Key_F1);
  for (const KeyName& key : kKeys)
    if (key.qt == qtKey) return key.vk;
  return 0;
}

int QtKeyOf(UINT vk) {
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return static_cast<int>(vk);
  if (vk >= VK_F1 && vk <= VK_F24) return Qt::Key_F1 + static_cast<int>(vk - VK_F1);
  for (const KeyName& key : kKeys)
    if (key.vk == vk) return key.qt;
  return Qt::Key_unknown;
}

bool TranslateKeyEvent(QWidget* receiver, QKeyEvent* event) {
  // Popup menus run a loop of their own and keep their keys, as menus do.
  if (receiver == nullptr || (receiver->window()->windowType() == Qt::Popup)) return false;
  const HWND window = WindowOfWidget(receiver);
  if (window == nullptr || !IsWindow(window)) return false;
  const bool press = event->type() == QEvent::KeyPress;
  const UINT vk = VirtualKeyOf(event->key(), (event->modifiers() & Qt::KeypadModifier) != 0);
  if (vk == 0) return false;
  NoteKey(vk, press, event->modifiers());
  const bool alt = (event->modifiers() & Qt::AltModifier) != 0 || vk == VK_MENU;
  bool extended = false;
  const BYTE scan = ScanCodeOf(vk, &extended);
  const DWORD repeat = event->count() > 0 ? static_cast<DWORD>(event->count()) : 1u;
  DWORD bits = (repeat & 0xFFFFu) | (static_cast<DWORD>(scan) << 16) | (extended ? 1u << 24 : 0u) |
               (alt && (event->modifiers() & Qt::AltModifier) != 0 ? 1u << 29 : 0u);
  if (!press) bits |= (1u << 30) | (1u << 31);
  else if (event->isAutoRepeat()) bits |= 1u << 30;

  MSG message = {};
  message.hwnd = window;
  message.message = press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
  message.wParam = vk;
  message.lParam = static_cast<LPARAM>(bits);
  message.time = static_cast<DWORD>(event->timestamp());
  if (Deliver(&message)) return true;
  if (!press) return false;

  // Alt+F4 closes the top-level window as its caption's close button does.
  if (message.message == WM_SYSKEYDOWN && vk == VK_F4) {
    SendMessageW(TopLevelOf(window), WM_SYSCOMMAND, SC_CLOSE, 0);
    return true;
  }
  // The characters the key types, as TranslateMessage makes them: Ctrl with a letter types its
  // control character (Ctrl+A is 1); Alt held types none here (those are the menus' mnemonics).
  if (alt) return false;
  QString text = event->text();
  if ((event->modifiers() & Qt::ControlModifier) != 0)
    text = vk >= 'A' && vk <= 'Z' ? QString(QChar(static_cast<char16_t>(vk - 'A' + 1))) : QString();
  for (QChar character : text) {
    if (!character.isPrint() && character.unicode() >= 0x20) continue;
    MSG typed = message;
    typed.message = WM_CHAR;
    typed.wParam = character.unicode();
    if (Deliver(&typed)) return true;
  }
  return false;
}

}  // namespace ui

using namespace ui;

SHORT WINAPI GetKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey >= static_cast<int>(KeyDown().size())) return 0;
  return KeyDown()[static_cast<size_t>(virtualKey)] ? static_cast<SHORT>(0x8000u) : 0;
}

namespace {

struct AcceleratorTable {
  std::vector<ACCEL> entries;
};

std::unordered_map<void*, std::unique_ptr<AcceleratorTable>>& Tables() {
  static auto* tables = new std::unordered_map<void*, std::unique_ptr<AcceleratorTable>>;
  return *tables;
}

AcceleratorTable* FindTable(HACCEL table) {
  auto it = Tables().find(table);
  if (it == Tables().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

HACCEL MakeTable(const ACCEL* entries, UINT count) {
  auto table = std::make_unique<AcceleratorTable>();
  table->entries.assign(entries, entries + count);
  auto* handle = reinterpret_cast<HACCEL>(table.get());
  Tables()[handle] = std::move(table);
  return handle;
}

bool Down(UINT vk) { return (GetKeyState(static_cast<int>(vk)) & 0x8000) != 0; }

}  // namespace

HACCEL WINAPI CreateAcceleratorTableW(LPACCEL entries, int count) {
  if (entries == nullptr || count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return MakeTable(entries, static_cast<UINT>(count));
}

HACCEL WINAPI LoadAcceleratorsW(HINSTANCE, LPCWSTR name) {
  const AcceleratorResource* resource = FindAcceleratorResource(name);
  if (resource == nullptr || resource->count == 0) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return MakeTable(resource->entries, resource->count);
}

BOOL WINAPI DestroyAcceleratorTable(HACCEL table) {
  if (FindTable(table) == nullptr) return FALSE;
  Tables().erase(table);
  return TRUE;
}

int WINAPI TranslateAcceleratorW(HWND window, HACCEL table, LPMSG message) {
  AcceleratorTable* accelerators = FindTable(table);
  if (accelerators == nullptr) return 0;
  if (message == nullptr || !IsWindow(window)) {
    SetLastError(message == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const bool keyDown = message->message == WM_KEYDOWN || message->message == WM_SYSKEYDOWN;
  const bool character = message->message == WM_CHAR;
  if (!keyDown && !character) return 0;
  for (const ACCEL& entry : accelerators->entries) {
    bool matches;
    if ((entry.fVirt & FVIRTKEY) != 0) {
      matches = keyDown && entry.key == message->wParam && ((entry.fVirt & FSHIFT) != 0) == Down(VK_SHIFT) &&
                ((entry.fVirt & FCONTROL) != 0) == Down(VK_CONTROL) && ((entry.fVirt & FALT) != 0) == Down(VK_MENU);
    } else {
      // A character entry: the character typed, with Alt only when the entry names it.
      matches = character && entry.key == message->wParam && ((entry.fVirt & FALT) != 0) == Down(VK_MENU);
    }
    if (!matches) continue;
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0);
    return 1;
  }
  return 0;
}
