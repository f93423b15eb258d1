// The gallery: one dialog template holding one of every control of the layer, laid out as a
// page of the control panel would be. The layer's tests drive it and save its screenshot.
#pragma once

#include <commctrl.h>

#include <initializer_list>
#include <string>

namespace gallery {

// Control ids of the gallery template; tests look controls up by them, so each must be unique
// within kItems.
enum : int {
  kClickableText = 1001,
  kColouredText = 1002,
  kSeparator = 1003,
  kApply = 1010,
  kEnable = 1011,
  kLink = 1012,
  kManual = 1013,
  kModeGroup = 1020,
  kFirst = 1021,
  kSecond = 1022,
  kLeft = 1023,
  kRight = 1024,
  kSortedList = 1030,
  kPlainList = 1031,
  kCounters = 1040,
  kFader = 1050,
  kBareFader = 1051,
  kLevel = 1060,
  kMeter = 1061,
  kPages = 1070,
  kHyperlink = 1028,
  kStatus = 0xE801,
};

// Item adds this to every style, so every control is a visible child of the dialog.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// One control entry: id, class, text, style, rectangle in dialog units.
constexpr DialogItemTemplate Item(int id, LPCWSTR className, LPCWSTR text, DWORD style, short x, short y, short cx,
                                  short cy, DWORD exStyle = 0) {
  // The given style is joined with kChild, and exStyle defaults to none.
  return DialogItemTemplate{id, className, text, kChild | style, exStyle, x, y, cx, cy};
}

// There are two radio groups: kFirst with WS_GROUP begins one that holds kSecond, and kLeft with
// WS_GROUP begins another that holds kRight. A combo box's height is that of its dropped list, 60
// here, and the status bar's empty rectangle leaves its size and place to the bar.
inline constexpr DialogItemTemplate kItems[] = {
    Item(kClickableText, u"Static", u"Click &me", SS_CENTER | SS_NOTIFY | SS_SUNKEN, 7, 7, 100, 12),
    Item(kColouredText, u"Static", u"Coloured by the parent", SS_LEFT, 7, 23, 100, 12),
    Item(kSeparator, u"Static", nullptr, SS_ETCHEDHORZ, 7, 39, 100, 2),
    Item(kApply, u"Button", u"&Apply", BS_PUSHBUTTON | WS_TABSTOP, 7, 45, 50, 14),
    Item(kEnable, u"Button", u"Enable", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 63, 90, 10),
    Item(kLink, u"Button", u"Link", BS_AUTOCHECKBOX | BS_PUSHLIKE | WS_TABSTOP, 7, 77, 50, 14),
    Item(kManual, u"Button", u"Manual", BS_CHECKBOX | WS_TABSTOP, 7, 95, 90, 10),
    Item(kModeGroup, u"Button", u"Mode", BS_GROUPBOX, 7, 109, 100, 50),
    Item(kFirst, u"Button", u"First", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 121, 80, 10),
    Item(kSecond, u"Button", u"Second", BS_AUTORADIOBUTTON, 14, 133, 80, 10),
    Item(kLeft, u"Button", u"Left", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 145, 40, 10),
    Item(kRight, u"Button", u"Right", BS_AUTORADIOBUTTON, 56, 145, 40, 10),
    Item(kSortedList, u"ComboBox", nullptr, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 115, 7, 90, 60),
    Item(kPlainList, u"ComboBox", nullptr, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 115, 24, 90, 60),
    Item(kCounters, WC_LISTVIEWW, nullptr, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 115,
         42, 150, 80),
    Item(kLevel, PROGRESS_CLASSW, nullptr, 0, 115, 128, 150, 10),
    Item(kFader, TRACKBAR_CLASSW, nullptr, TBS_VERT | TBS_LEFT | TBS_AUTOTICKS | WS_TABSTOP, 272, 7, 22, 110),
    Item(kBareFader, TRACKBAR_CLASSW, nullptr, TBS_VERT | TBS_NOTICKS | WS_TABSTOP, 298, 7, 16, 110),
    Item(kMeter, PROGRESS_CLASSW, nullptr, PBS_VERTICAL, 320, 7, 8, 110),
    Item(kPages, WC_TREEVIEWW, nullptr,
         TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 336, 7, 96, 110),
    Item(kHyperlink, u"Static", u"www.example.com", SS_NOTIFY, 115, 144, 100, 10),
    Item(IDOK, u"Button", u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 322, 144, 50, 14),
    Item(IDCANCEL, u"Button", u"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 376, 144, 50, 14),
    Item(kStatus, STATUSCLASSNAMEW, u"Ready", SBARS_SIZEGRIP, 0, 0, 0, 0),
};

// The control count follows kItems through sizeof, so adding an entry needs no other change.
inline constexpr DialogTemplate kTemplate = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,  // style
    0,                                                                 // extended style
    0, 0, 436, 182,                                                    // rectangle
    u"Gallery",                                                        // title
    8, u"MS Shell Dlg",                                                // font
    kItems, static_cast<UINT>(sizeof kItems / sizeof kItems[0]),       // controls
};

// Fills the lists and sets the ranges, as a page's initialisation would; with an image list,
// the tree's items show its images in turn.
inline void Fill(HWND dialog, HIMAGELIST pageImages = nullptr) {
  // kSortedList sorts its items into 44100, 48000 and 96000 Hz, so the selection at index 1 below
  // is 48000 Hz; kPlainList keeps insertion order and selects Small.
  for (LPCWSTR rate : {u"48000 Hz", u"44100 Hz", u"96000 Hz"})
    SendDlgItemMessageW(dialog, kSortedList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(rate));
  for (LPCWSTR size : {u"Small", u"Medium", u"Large"})
    SendDlgItemMessageW(dialog, kPlainList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(size));
  SendDlgItemMessageW(dialog, kSortedList, CB_SETCURSEL, 1, 0);
  SendDlgItemMessageW(dialog, kPlainList, CB_SETCURSEL, 0, 0);

  HWND list = GetDlgItem(dialog, kCounters);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  // Two columns: Counter, 150 pixels and left-aligned, and Value, 70 pixels and right-aligned; the
  // struct is reused with only format, width and text changed.
  LVCOLUMNW column = {};
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
  column.fmt = LVCFMT_LEFT;
  column.cx = 150;
  column.pszText = const_cast<LPWSTR>(u"Counter");
  SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  column.fmt = LVCFMT_RIGHT;
  column.cx = 70;
  column.pszText = const_cast<LPWSTR>(u"Value");
  SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column));
  const struct {
    LPCWSTR name;
    LPCWSTR value;
  } rows[] = {{u"Sync errors", u"0"}, {u"Dropped frames", u"3"}, {u"Overruns", u"0"}};
  int index = 0;
  for (const auto& row : rows) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    // Each row is inserted at its index with item data 100 + index, giving 100, 101 and 102; the
    // same struct, its mask cut to text, then sets the second column's text through
    // LVM_SETITEMTEXTW.
    item.iItem = index;
    item.pszText = const_cast<LPWSTR>(row.name);
    item.lParam = 100 + index;
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    item.mask = LVIF_TEXT;
    item.iSubItem = 1;
    item.pszText = const_cast<LPWSTR>(row.value);
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    ++index;
  }

  // Both faders get a range of 0 to 100, a tick every 10 and page steps of 10; only kFader is
  // moved, to 30.
  for (int id : {kFader, kBareFader}) {
    SendDlgItemMessageW(dialog, id, TBM_SETRANGE, TRUE, MAKELPARAM(0, 100));
    SendDlgItemMessageW(dialog, id, TBM_SETTICFREQ, 10, 0);
    SendDlgItemMessageW(dialog, id, TBM_SETPAGESIZE, 0, 10);
  }
  SendDlgItemMessageW(dialog, kFader, TBM_SETPOS, TRUE, 30);
  // The level bar's range is 0 to 200 with position 120; the meter keeps its default range and
  // shows 70.
  SendDlgItemMessageW(dialog, kLevel, PBM_SETRANGE32, 0, 200);
  SendDlgItemMessageW(dialog, kLevel, PBM_SETPOS, 120, 0);
  SendDlgItemMessageW(dialog, kMeter, PBM_SETPOS, 70, 0);
  CheckDlgButton(dialog, kEnable, BST_CHECKED);

  HWND tree = GetDlgItem(dialog, kPages);
  // Without an image list, or with an empty one, no images are set and the items carry text only.
  const int imageCount = pageImages != nullptr ? ImageList_GetImageCount(pageImages) : 0;
  if (imageCount > 0) SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(pageImages));
  HTREEITEM devices = nullptr;
  int page = 0;
  for (LPCWSTR label : {u"Sample Rate", u"Buffer Settings", u"Devices", u"Status Info", u"Driver Info"}) {
    TVINSERTSTRUCTW insert = {};
    insert.hParent = TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<LPWSTR>(label);
    if (imageCount > 0) {
      insert.item.mask |= TVIF_IMAGE | TVIF_SELECTEDIMAGE;
      // The images cycle through the list: with three images, the five root items get 0, 1, 2, 0
      // and 1.
      insert.item.iImage = insert.item.iSelectedImage = page++ % imageCount;
    }
    HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
    // Keeps the Devices item, which is the parent of the unit entry below.
    if (std::u16string(label) == u"Devices") devices = item;
  }
  TVINSERTSTRUCTW unit = {};
  unit.hParent = devices;
  unit.hInsertAfter = TVI_LAST;
  unit.item.mask = TVIF_TEXT;
  unit.item.pszText = const_cast<LPWSTR>(u"Tavorn");
  if (imageCount > 0) {
    unit.item.mask |= TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    // The unit entry takes the last image of the list.
    unit.item.iImage = unit.item.iSelectedImage = imageCount - 1;
  }
  SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&unit));
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(devices));
  // TVGN_ROOT gives the first root item, Sample Rate, which becomes the selection.
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));

  HWND status = GetDlgItem(dialog, kStatus);
  RECT client = {};
  GetClientRect(dialog, &client);
  // The last pane holds the rate text and the size grip beside it.
  const int edges[] = {client.right - 450, client.right - 230, -1};
  SendMessageW(status, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges));
  SendMessageW(status, SB_SETTEXTW, 1, reinterpret_cast<LPARAM>(u"Streaming state: Running"));
  SendMessageW(status, SB_SETTEXTW, 2, reinterpret_cast<LPARAM>(u"Current sampling rate: 44.100 kHz"));
  SendMessageW(GetDlgItem(dialog, kHyperlink), STM_SETHYPERLINK, 0, reinterpret_cast<LPARAM>(u"https://www.example.com/"));
  // Each call leaves exactly one button of its range checked: First in the mode group and Right in
  // the other.
  CheckRadioButton(dialog, kFirst, kSecond, kFirst);
  CheckRadioButton(dialog, kLeft, kRight, kRight);
}

}  // namespace gallery
