// Window classes: registered per process by name (ignoring case) and module, each with an atom.
// Every module is the program's own here, so in effect a class is found by its name.
#include "User.h"

#include <w32/handleapi.h>
#include <w32/stringapiset.h>
#include <w32/winerror.h>

#include <algorithm>

namespace w32 {
namespace {

// The longest class name Windows accepts.
constexpr size_t kMaxClassName = 256;

// The registered classes (kernel lock).
struct ClassTable {
  std::vector<std::shared_ptr<WindowClass>> classes;
  ATOM nextAtom = 0xC000;  // atoms of registered names start here
};

ClassTable& Classes() {
  static auto* table = new ClassTable;
  return *table;
}

HINSTANCE Normalise(HINSTANCE instance) { return instance == nullptr ? ProgramModule() : instance; }

}  // namespace

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  return lstrcmpiW(std::u16string(a).c_str(), std::u16string(b).c_str()) == 0;
}

std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR nameOrAtom, HINSTANCE instance) {
  if (nameOrAtom == nullptr) return nullptr;
  instance = Normalise(instance);
  for (const auto& windowClass : Classes().classes) {
    if (windowClass->instance != instance) continue;
    if (IS_INTRESOURCE(nameOrAtom)) {
      if (windowClass->atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(nameOrAtom))) return windowClass;
    } else if (lstrcmpiW(windowClass->name.c_str(), nameOrAtom) == 0) {
      return windowClass;
    }
  }
  return nullptr;
}

}  // namespace w32

using namespace w32;

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* windowClass) {
  if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) ||
      windowClass->lpszClassName == nullptr || windowClass->lpfnWndProc == nullptr ||
      windowClass->cbWndExtra < 0 || windowClass->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (IS_INTRESOURCE(windowClass->lpszClassName)) {
    NotImplemented("RegisterClassExW with an atom as the class name");
    return 0;
  }
  if (windowClass->cbClsExtra != 0) {
    NotImplemented("class extra bytes");
    return 0;
  }
  const std::u16string name(windowClass->lpszClassName);
  if (name.empty() || name.size() > kMaxClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  KernelGuard guard;
  if (FindClassLocked(name.c_str(), windowClass->hInstance) != nullptr) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ClassTable& table = Classes();
  auto entry = std::make_shared<WindowClass>();
  entry->name = name;
  // Atoms run through 0xC000..0xFFFF and skip those still in use.
  for (;;) {
    const ATOM atom = table.nextAtom;
    table.nextAtom = table.nextAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(table.nextAtom + 1);
    const bool used = std::any_of(table.classes.begin(), table.classes.end(),
                                  [&](const auto& c) { return c->atom == atom; });
    if (!used) {
      entry->atom = atom;
      break;
    }
  }
  entry->style = windowClass->style;
  entry->procedure = windowClass->lpfnWndProc;
  entry->windowExtra = windowClass->cbWndExtra;
  entry->instance = windowClass->hInstance == nullptr ? ProgramModule() : windowClass->hInstance;
  entry->icon = windowClass->hIcon;
  entry->smallIcon = windowClass->hIconSm;
  entry->cursor = windowClass->hCursor;
  entry->background = windowClass->hbrBackground;
  entry->menuName = windowClass->lpszMenuName;
  table.classes.push_back(entry);
  return entry->atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
  KernelGuard guard;
  std::shared_ptr<WindowClass> found = FindClassLocked(className, instance);
  if (found == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (found->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  auto& classes = Classes().classes;
  classes.erase(std::find(classes.begin(), classes.end(), found));
  return TRUE;
}

int WINAPI GetClassNameW(HWND window, LPWSTR className, int maxCount) {
  if (className == nullptr || maxCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name;
  if (window != nullptr && !IsLocalWindow(window)) {
    RemoteWindowInfo info;
    if (!RemoteQueryWindow(window, &info)) return 0;
    name = info.className;
  } else {
    KernelGuard guard;
    std::shared_ptr<Window> found = LookupWindowLocked(window);
    if (found == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    name = found->windowClass->name;
  }
  const size_t count = std::min(name.size(), static_cast<size_t>(maxCount - 1));
  std::copy_n(name.begin(), count, className);
  className[count] = 0;
  return static_cast<int>(count);
}
