// Resources held as data: the program hands the layer its string table, icons, dialog
// templates, menus, accelerator tables and toolbars once at start; LoadStringW, LoadIconW,
// LoadImageW, CreateDialogParamW, DialogBoxParamW, LoadMenuW and LoadAcceleratorsW find them by
// id, and the command bar takes its menu images from a toolbar. Icons are 32-bit pixels (0xAARRGGBB, rows top
// down) drawn by us.
#pragma once

#include <commctrl.h>

namespace ui {

struct StringResource {
  UINT id;
  LPCWSTR text;
};

struct IconResource {
  WORD id;
  int width;
  int height;
  const DWORD* pixels;  // width * height values, 0xAARRGGBB
};

struct DialogResource {
  WORD id;
  const DialogTemplate* dialogTemplate;
};

// A menu as data: items in order; a popup item holds the items up to its matching end marker.
struct MenuItemResource {
  enum Kind : BYTE { Command, Separator, Popup, EndPopup } kind;
  UINT id;        // command id (Command)
  LPCWSTR text;   // Command and Popup
};

struct MenuResource {
  WORD id;
  const MenuItemResource* items;
  UINT count;
};

struct AcceleratorResource {
  WORD id;
  const ACCEL* entries;
  UINT count;
};

// A toolbar as data: one strip of images side by side (imageWidth by imageHeight each, 32-bit
// pixels as icons have them) and the command id of each button in order; a 0 is a separator,
// which takes no image, so the n-th non-zero command has the n-th image.
struct ToolBarResource {
  WORD id;
  int imageWidth;
  int imageHeight;
  const DWORD* pixels;    // (images * imageWidth) * imageHeight values, 0xAARRGGBB, rows top down
  const WORD* commands;
  UINT count;
};

struct ResourceTable {
  const StringResource* strings;
  UINT stringCount;
  const IconResource* icons;
  UINT iconCount;
  const DialogResource* dialogs;
  UINT dialogCount;
  const MenuResource* menus;
  UINT menuCount;
  const AcceleratorResource* accelerators;
  UINT acceleratorCount;
  const ToolBarResource* toolBars;
  UINT toolBarCount;
};

// The toolbar resource with the id (null when there is none).
const ToolBarResource* FindToolBarResource(LPCWSTR name);

// Makes the table the program's resources (the tables must outlive their use).
void SetResources(const ResourceTable* table);

}  // namespace ui
