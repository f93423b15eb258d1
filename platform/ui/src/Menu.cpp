// Menus as data of the layer (items with ids, texts, states and sub-menus), menus from
// resources, popup menus shown on screen and the menu bar control that frames put at their top,
// with images beside the commands that a toolbar resource has images for.
#include <ui/Frame.h>
#include <ui/MessageLoop.h>
#include <ui/Resources.h>

#include "Control.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ui {
namespace {

// The items of one menu, in display order; the menu's handle is this object's address.
struct MenuObject {
  struct Item {
    // MF_ bits as given to AppendMenuW. EnableMenuItem and CheckMenuItem later rewrite only the
    // grayed, disabled and checked bits.
    UINT flags = 0;
    UINT id = 0;
    std::u16string text;
    // Non-null marks a sub-menu item, whose id stays 0. The parent's DestroyMenu destroys this
    // menu too.
    HMENU popup = nullptr;
  };
  std::vector<Item> items;
};

// Maps each live handle to the object that owns it. The map is never deleted, so it stays usable
// while static objects are destroyed.
std::unordered_map<void*, std::unique_ptr<MenuObject>>& Menus() {
  static auto* menus = new std::unordered_map<void*, std::unique_ptr<MenuObject>>;
  return *menus;
}

// Every menu call here checks its handle through this, so an unknown or destroyed handle fails
// with ERROR_INVALID_MENU_HANDLE.
MenuObject* Find(HMENU menu) {
  auto it = Menus().find(menu);
  if (it == Menus().end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

HMENU NewMenu() {
  auto menu = std::make_unique<MenuObject>();
  // The address is unique while the menu lives, but a later menu may get the address of a
  // destroyed one.
  auto* handle = reinterpret_cast<HMENU>(menu.get());
  Menus()[handle] = std::move(menu);
  return handle;
}

// The item named by id (searching sub-menus) or by position.
MenuObject::Item* Locate(HMENU menu, UINT item, UINT flags) {
  MenuObject* object = Find(menu);
  if (object == nullptr) return nullptr;
  // By position, only the top level is searched.
  if ((flags & MF_BYPOSITION) != 0) return item < object->items.size() ? &object->items[item] : nullptr;
  for (MenuObject::Item& entry : object->items) {
    // By id, the search is depth-first in item order, so with duplicate ids the first one reached
    // wins. Sub-menu items themselves never match an id.
    if (entry.popup == nullptr && entry.id == item) return &entry;
    if (entry.popup != nullptr)
      if (MenuObject::Item* inner = Locate(entry.popup, item, flags)) return inner;
  }
  return nullptr;
}

// Fills a toolkit menu from a menu; each action carries its command id.
void Fill(QMenu* target, HMENU menu) {
  // Separators, sub-menus and commands are rebuilt recursively. Only commands get data, which is
  // how the triggered handlers tell commands from sub-menu titles.
  MenuObject* object = Find(menu);
  if (object == nullptr) return;
  for (const MenuObject::Item& item : object->items) {
    if ((item.flags & MF_SEPARATOR) != 0) {
      target->addSeparator();
    } else if (item.popup != nullptr) {
      Fill(target->addMenu(ToQString(item.text)), item.popup);
    } else {
      QAction* action = target->addAction(ToQString(item.text));
      action->setData(item.id);
      // Both MF_GRAYED and MF_DISABLED disable the action.
      action->setEnabled((item.flags & (MF_GRAYED | MF_DISABLED)) == 0);
      if ((item.flags & MF_CHECKED) != 0) {
        action->setCheckable(true);
        action->setChecked(true);
      }
    }
  }
}

class MenuBarSurface final : public ControlSurface {
 public:
  MenuBarSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    auto* bar = new QMenuBar(ParentWidget());
    bar->setNativeMenuBar(false);
    // The bar's height is one line of text plus 8 pixels.
    Attach(bar, bar->fontMetrics().height() + 8);
    // QMenuBar::triggered also fires for actions inside its drop-down menus, so this one handler
    // serves the whole menu tree.
    QObject::connect(bar, &QMenuBar::triggered, [window](QAction* action) {
      if (!action->data().isValid()) return;
      // The command goes to the top-level window the bar belongs to.
      HWND owner = GetParent(window);
      while (owner != nullptr && (GetWindowLongW(owner, GWL_STYLE) & static_cast<LONG>(WS_CHILD)) != 0) owner = GetParent(owner);
      // The command is posted, so it runs later from the queue rather than inside the click.
      PostMessageW(owner, WM_COMMAND, MAKEWPARAM(action->data().toUInt(), 0), 0);
    });
  }

  LRESULT Message(UINT message, WPARAM, LPARAM lParam, bool* handled) override {
    switch (message) {
      // The menu handle arrives in lParam. Any other message is marked unhandled.
      case MBM_SETMENU: return SetMenu(reinterpret_cast<HMENU>(lParam));
      case MBM_LOADIMAGES: return LoadImages(reinterpret_cast<LPCWSTR>(lParam));
      default:
        *handled = false;
        return 0;
    }
  }

  // The top-level titles joined by single spaces, e.g. "File Edit Help".
  std::u16string DisplayedText() const override {
    std::u16string text;
    for (QAction* action : static_cast<QMenuBar*>(widget_.data())->actions()) {
      if (!text.empty()) text += u" ";
      text += FromQString(action->text());
    }
    return text;
  }

 private:
  BOOL SetMenu(HMENU menu) {
    auto* bar = static_cast<QMenuBar*>(widget_.data());
    // The bar is cleared before the handle is checked, so a bad handle leaves an empty bar and
    // returns FALSE.
    bar->clear();
    MenuObject* object = Find(menu);
    if (object == nullptr) return FALSE;
    for (const MenuObject::Item& item : object->items) {
      if (item.popup != nullptr) {
        Fill(bar->addMenu(ToQString(item.text)), item.popup);
      } else if ((item.flags & MF_SEPARATOR) == 0) {
        QAction* action = bar->addAction(ToQString(item.text));
        action->setData(item.id);
      }
    }
    // The actions were just rebuilt without icons, so images loaded earlier are applied again.
    ShowImages();
    // One line of menu titles high; the frame's layout keeps this height.
    bar->resize(bar->width(), std::max(bar->sizeHint().height(), bar->fontMetrics().height() + 8));
    return TRUE;
  }

  // Cuts the toolbar's strip into one image per command; the menu shows them beside its items.
  BOOL LoadImages(LPCWSTR name) {
    // The resource needs pixels and positive image sizes. Otherwise it fails with
    // ERROR_RESOURCE_NAME_NOT_FOUND and the images already loaded are kept.
    const ToolBarResource* toolBar = FindToolBarResource(name);
    if (toolBar == nullptr || toolBar->pixels == nullptr || toolBar->imageWidth <= 0 || toolBar->imageHeight <= 0) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return FALSE;
    }
    UINT images = 0;
    for (UINT i = 0; i < toolBar->count; ++i)
      if (toolBar->commands[i] != 0) ++images;
    // The images sit side by side in one strip, one per non-zero command. For example, with
    // 16-pixel images and 5 commands the stride is 80, and row y of the third image starts at
    // y*80+32.
    const int stride = toolBar->imageWidth * static_cast<int>(images);
    int index = 0;
    for (UINT i = 0; i < toolBar->count; ++i) {
      if (toolBar->commands[i] == 0) continue;  // a separator
      QImage image(toolBar->imageWidth, toolBar->imageHeight, QImage::Format_ARGB32);
      for (int y = 0; y < toolBar->imageHeight; ++y)
        for (int x = 0; x < toolBar->imageWidth; ++x)
          image.setPixel(x, y, toolBar->pixels[static_cast<size_t>(y) * static_cast<size_t>(stride) +
                                               static_cast<size_t>(index * toolBar->imageWidth + x)]);
      // A command loaded again gets the new image; images of other commands are kept.
      images_[toolBar->commands[i]] = QIcon(QPixmap::fromImage(image));
      ++index;
    }
    ShowImages();
    return TRUE;
  }

  void ShowImages() {
    // Images go beside the items of the drop-down menus, not on the bar's titles.
    for (QAction* action : static_cast<QMenuBar*>(widget_.data())->actions())
      if (action->menu() != nullptr) ShowImages(action);
  }
  // Sub-menus are walked recursively. A command with no image gets an empty icon, which clears any
  // icon it had before.
  void ShowImages(QAction* action) {
    if (QMenu* menu = action->menu()) {
      for (QAction* inner : menu->actions()) ShowImages(inner);
      return;
    }
    if (!action->data().isValid()) return;
    auto it = images_.find(action->data().toUInt());
    action->setIcon(it == images_.end() ? QIcon() : it->second);
  }

  std::map<UINT, QIcon> images_;  // menu images by command id

};

}  // namespace

// Registers MenuBarSurface as the control class for MENUBARCLASSW.
void RegisterMenuBar() { RegisterControlClass<MenuBarSurface>(MENUBARCLASSW); }

}  // namespace ui

using namespace ui;

// Bar menus and popup menus are the same kind of object, so either can be used in either place.
HMENU WINAPI CreateMenu() { return NewMenu(); }
HMENU WINAPI CreatePopupMenu() { return NewMenu(); }

// With MF_POPUP the value is a menu handle that must already exist; otherwise it is the command
// id. Separators keep no text.
BOOL WINAPI AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCWSTR text) {
  MenuObject* object = Find(menu);
  if (object == nullptr) return FALSE;
  MenuObject::Item item;
  item.flags = flags;
  if ((flags & MF_POPUP) != 0) {
    item.popup = reinterpret_cast<HMENU>(idOrPopup);
    // An unknown sub-menu handle fails without adding anything.
    if (Find(item.popup) == nullptr) return FALSE;
  } else {
    item.id = static_cast<UINT>(idOrPopup);
  }
  if ((flags & MF_SEPARATOR) == 0 && text != nullptr) item.text = text;
  object->items.push_back(std::move(item));
  return TRUE;
}

HMENU WINAPI LoadMenuW(HINSTANCE, LPCWSTR name) {
  const MenuResource* resource = FindMenuResource(name);
  if (resource == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // A stack of open menus. Each item goes to the innermost one, and Popup pushes a new level.
  std::vector<HMENU> open{CreateMenu()};
  for (UINT i = 0; i < resource->count; ++i) {
    const MenuItemResource& item = resource->items[i];
    switch (item.kind) {
      case MenuItemResource::Command: AppendMenuW(open.back(), MF_STRING, item.id, item.text); break;
      case MenuItemResource::Separator: AppendMenuW(open.back(), MF_SEPARATOR, 0, nullptr); break;
      case MenuItemResource::Popup: {
        HMENU popup = CreatePopupMenu();
        AppendMenuW(open.back(), MF_POPUP, reinterpret_cast<UINT_PTR>(popup), item.text);
        open.push_back(popup);
        break;
      }
      case MenuItemResource::EndPopup:
        // An unmatched EndPopup never pops the root, and popups left open at the end are simply
        // kept.
        if (open.size() > 1) open.pop_back();
        break;
    }
  }
  return open.front();
}

HMENU WINAPI GetSubMenu(HMENU menu, int position) {
  MenuObject* object = Find(menu);
  if (object == nullptr || position < 0 || static_cast<size_t>(position) >= object->items.size()) return nullptr;
  // Returns null for command and separator items.
  return object->items[static_cast<size_t>(position)].popup;
}

int WINAPI GetMenuItemCount(HMENU menu) {
  MenuObject* object = Find(menu);
  return object == nullptr ? -1 : static_cast<int>(object->items.size());
}

UINT WINAPI GetMenuItemID(HMENU menu, int position) {
  MenuObject* object = Find(menu);
  if (object == nullptr || position < 0 || static_cast<size_t>(position) >= object->items.size()) return 0xFFFFFFFFu;
  const MenuObject::Item& item = object->items[static_cast<size_t>(position)];
  // A sub-menu reports 0xFFFFFFFF as its id.
  return item.popup != nullptr ? 0xFFFFFFFFu : item.id;
}

UINT WINAPI EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  // The third argument both selects by position (MF_BYPOSITION) and carries the new state.
  MenuObject::Item* entry = Locate(menu, item, enable);
  if (entry == nullptr) return 0xFFFFFFFFu;
  const UINT previous = entry->flags & (MF_GRAYED | MF_DISABLED);
  // For example, if the item has MF_GRAYED and enable is 0, the gray bit is cleared and MF_GRAYED
  // is returned. The bar only shows this once SetMenu rebuilds it, while popups are rebuilt on
  // each TrackPopupMenu.
  entry->flags = (entry->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return previous;
}

DWORD WINAPI CheckMenuItem(HMENU menu, UINT item, UINT check) {
  MenuObject::Item* entry = Locate(menu, item, check);
  if (entry == nullptr) return 0xFFFFFFFFu;
  // Returns MF_CHECKED or 0, the state before the change.
  const DWORD previous = entry->flags & MF_CHECKED;
  entry->flags = (entry->flags & ~MF_CHECKED) | (check & MF_CHECKED);
  return previous;
}

BOOL WINAPI DestroyMenu(HMENU menu) {
  MenuObject* object = Find(menu);
  if (object == nullptr) return FALSE;
  // The sub-menu handles are collected first, because erasing the entry frees the object that
  // lists them.
  std::vector<HMENU> popups;
  for (const MenuObject::Item& item : object->items)
    if (item.popup != nullptr) popups.push_back(item.popup);
  Menus().erase(menu);
  for (HMENU popup : popups) DestroyMenu(popup);
  return TRUE;
}

// x and y are screen coordinates. The call blocks until the popup hides, while window messages
// keep being dispatched.
BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (Find(menu) == nullptr) return FALSE;
  EnsureApplication();
  QMenu popup(WidgetOf(owner));
  popup.setObjectName(QStringLiteral("TavornPopupMenu"));
  Fill(&popup, menu);
  UINT chosen = 0;
  bool closed = false;
  // The popup lives on this stack frame until the call returns, so capturing chosen and closed by
  // reference stays valid.
  QObject::connect(&popup, &QMenu::triggered, [&chosen](QAction* action) {
    if (action->data().isValid()) chosen = action->data().toUInt();
  });
  QObject::connect(&popup, &QMenu::aboutToHide, [&closed] { closed = true; });
  popup.popup(QPoint(x, y));
  PumpUntil([](void* done) { return *static_cast<bool*>(done); }, &closed, INFINITE);
  // The chosen action is reported after the menu starts to hide; let that happen.
  PumpPending();
  // With TPM_RETURNCMD the result is the chosen id, or 0 if the menu was dismissed, and nothing is
  // posted.
  if ((flags & TPM_RETURNCMD) != 0) return static_cast<BOOL>(chosen);
  // Otherwise, a chosen command is posted to the owner unless TPM_NONOTIFY is set.
  if (chosen != 0 && (flags & TPM_NONOTIFY) == 0) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
  return TRUE;
}

// The cursor position is read from the toolkit in screen coordinates. The call fails only for a
// null pointer.
BOOL WINAPI GetCursorPos(LPPOINT point) {
  if (point == nullptr) return FALSE;
  EnsureApplication();
  const QPoint position = QCursor::pos();
  *point = POINT{position.x(), position.y()};
  return TRUE;
}
