// The control panel's resources as data: handed to the window layer once at start.
#pragma once

#include <ui/Resources.h>

// The program's string table, icons, dialog templates, menus, accelerators and toolbar.
const ui::ResourceTable& CplResources();
