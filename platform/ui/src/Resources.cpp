// Resources held as data (strings, icons, dialogs, menus, accelerators, toolbars), icon handles
// and image lists.
#include <ui/Resources.h>

#include "Surface.h"

#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ui {
namespace {

const ResourceTable* g_resources = nullptr;

struct IconObject {
  QImage image;
};

struct ImageListObject {
  int cx = 16;
  int cy = 16;
  std::vector<QImage> images;
  // The pixmap of each image, made when a control first shows it and then shared by every
  // control and item that shows the image. Qt keeps the pixmaps it derives for painting (the
  // disabled and selected looks) in its pixmap cache under the source pixmap's key: one pixmap
  // per image keeps those entries to one set per image, where a pixmap per item made a new set
  // for every item ever inserted.
  std::vector<QPixmap> pixmaps;
};

std::mutex g_lock;
std::unordered_map<void*, std::unique_ptr<IconObject>>& Icons() {
  static auto* icons = new std::unordered_map<void*, std::unique_ptr<IconObject>>;
  return *icons;
}
std::unordered_map<void*, std::unique_ptr<ImageListObject>>& Lists() {
  static auto* lists = new std::unordered_map<void*, std::unique_ptr<ImageListObject>>;
  return *lists;
}

const IconResource* FindIcon(LPCWSTR name) {
  if (g_resources == nullptr || !IS_INTRESOURCE(name)) return nullptr;
  const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  for (UINT i = 0; i < g_resources->iconCount; ++i)
    if (g_resources->icons[i].id == id) return &g_resources->icons[i];
  return nullptr;
}

HICON MakeIcon(const QImage& image) {
  auto icon = std::make_unique<IconObject>();
  icon->image = image;
  auto* handle = reinterpret_cast<HICON>(icon.get());
  std::lock_guard<std::mutex> guard(g_lock);
  Icons()[handle] = std::move(icon);
  return handle;
}

}  // namespace

void SetResources(const ResourceTable* table) { g_resources = table; }

const DialogTemplate* FindDialogResource(LPCWSTR name) {
  if (g_resources == nullptr || !IS_INTRESOURCE(name)) return nullptr;
  const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  for (UINT i = 0; i < g_resources->dialogCount; ++i)
    if (g_resources->dialogs[i].id == id) return g_resources->dialogs[i].dialogTemplate;
  return nullptr;
}

const MenuResource* FindMenuResource(LPCWSTR name) {
  if (g_resources == nullptr || !IS_INTRESOURCE(name)) return nullptr;
  const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  for (UINT i = 0; i < g_resources->menuCount; ++i)
    if (g_resources->menus[i].id == id) return &g_resources->menus[i];
  return nullptr;
}

const AcceleratorResource* FindAcceleratorResource(LPCWSTR name) {
  if (g_resources == nullptr || !IS_INTRESOURCE(name)) return nullptr;
  const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  for (UINT i = 0; i < g_resources->acceleratorCount; ++i)
    if (g_resources->accelerators[i].id == id) return &g_resources->accelerators[i];
  return nullptr;
}

const ToolBarResource* FindToolBarResource(LPCWSTR name) {
  if (g_resources == nullptr || !IS_INTRESOURCE(name)) return nullptr;
  const auto id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  for (UINT i = 0; i < g_resources->toolBarCount; ++i)
    if (g_resources->toolBars[i].id == id) return &g_resources->toolBars[i];
  return nullptr;
}

QImage IconImage(HICON icon) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Icons().find(icon);
  return it == Icons().end() ? QImage() : it->second->image;
}

QImage ImageListImage(HIMAGELIST list, int index) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Lists().find(list);
  if (it == Lists().end() || index < 0 || static_cast<size_t>(index) >= it->second->images.size()) return QImage();
  return it->second->images[static_cast<size_t>(index)];
}

QPixmap ImageListPixmap(HIMAGELIST list, int index) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Lists().find(list);
  if (it == Lists().end() || index < 0 || static_cast<size_t>(index) >= it->second->images.size()) return QPixmap();
  ImageListObject& target = *it->second;
  const auto at = static_cast<size_t>(index);
  if (target.pixmaps.size() <= at) target.pixmaps.resize(target.images.size());
  if (target.pixmaps[at].isNull()) target.pixmaps[at] = QPixmap::fromImage(target.images[at]);
  return target.pixmaps[at];
}

bool IsImageList(HIMAGELIST list) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Lists().count(list) != 0;
}

}  // namespace ui

using namespace ui;

int WINAPI LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int bufferMax) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (g_resources != nullptr) {
    for (UINT i = 0; i < g_resources->stringCount; ++i) {
      if (g_resources->strings[i].id != id) continue;
      const std::u16string text = g_resources->strings[i].text;
      if (bufferMax == 0) {
        // The caller gets a read-only pointer to the resource itself.
        *reinterpret_cast<LPCWSTR*>(buffer) = g_resources->strings[i].text;
        return static_cast<int>(text.size());
      }
      const size_t count = std::min(text.size(), static_cast<size_t>(bufferMax - 1));
      std::copy_n(text.begin(), count, buffer);
      buffer[count] = 0;
      return static_cast<int>(count);
    }
  }
  if (bufferMax > 0) buffer[0] = 0;
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}

HANDLE WINAPI LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  if (type != IMAGE_ICON) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  const IconResource* resource = FindIcon(name);
  if (resource == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  QImage image(resource->width, resource->height, QImage::Format_ARGB32);
  for (int y = 0; y < resource->height; ++y)
    for (int x = 0; x < resource->width; ++x)
      image.setPixel(x, y, resource->pixels[y * resource->width + x]);
  if (cx > 0 && cy > 0 && (cx != resource->width || cy != resource->height))
    image = image.scaled(cx, cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return MakeIcon(image);
}

HICON WINAPI LoadIconW(HINSTANCE instance, LPCWSTR name) {
  return static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, 0, 0, LR_DEFAULTCOLOR));
}

BOOL WINAPI DestroyIcon(HICON icon) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (Icons().erase(icon) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT, int initial, int) {
  if (cx <= 0 || cy <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto list = std::make_unique<ImageListObject>();
  list->cx = cx;
  list->cy = cy;
  list->images.reserve(static_cast<size_t>(std::max(initial, 0)));
  auto* handle = reinterpret_cast<HIMAGELIST>(list.get());
  std::lock_guard<std::mutex> guard(g_lock);
  Lists()[handle] = std::move(list);
  return handle;
}

BOOL WINAPI ImageList_Destroy(HIMAGELIST list) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Lists().erase(list) != 0 ? TRUE : FALSE;
}

int WINAPI ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon) {
  const QImage image = IconImage(icon);
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Lists().find(list);
  if (it == Lists().end() || image.isNull()) return -1;
  ImageListObject& target = *it->second;
  const QImage sized = image.size() == QSize(target.cx, target.cy)
                           ? image
                           : image.scaled(target.cx, target.cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (index == -1) {
    target.images.push_back(sized);
    return static_cast<int>(target.images.size()) - 1;
  }
  if (index < 0 || static_cast<size_t>(index) >= target.images.size()) return -1;
  target.images[static_cast<size_t>(index)] = sized;
  if (static_cast<size_t>(index) < target.pixmaps.size()) target.pixmaps[static_cast<size_t>(index)] = QPixmap();
  return index;
}

int WINAPI ImageList_GetImageCount(HIMAGELIST list) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Lists().find(list);
  return it == Lists().end() ? 0 : static_cast<int>(it->second->images.size());
}

HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC dialogProc,
                               LPARAM initParam) {
  const DialogTemplate* dialogTemplate = FindDialogResource(templateName);
  if (dialogTemplate == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return CreateDialogIndirectParamW(instance, dialogTemplate, parent, dialogProc, initParam);
}

INT_PTR WINAPI DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC dialogProc,
                               LPARAM initParam) {
  const DialogTemplate* dialogTemplate = FindDialogResource(templateName);
  if (dialogTemplate == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  return DialogBoxIndirectParamW(instance, dialogTemplate, owner, dialogProc, initParam);
}
