// Resources held as data: the program hands the layer its string table, icons and dialog
// templates (and menus) once at start; LoadStringW, LoadIconW, LoadImageW, CreateDialogParamW,
// DialogBoxParamW and LoadMenuW find them by id. Icons are 32-bit pixels (0xAARRGGBB, rows top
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

struct ResourceTable {
  const StringResource* strings;
  UINT stringCount;
  const IconResource* icons;
  UINT iconCount;
  const DialogResource* dialogs;
  UINT dialogCount;
  const MenuResource* menus;
  UINT menuCount;
};

// Makes the table the program's resources (the tables must outlive their use).
void SetResources(const ResourceTable* table);

}  // namespace ui
