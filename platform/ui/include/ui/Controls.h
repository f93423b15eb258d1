// Control classes over the control messages, for programs that prefer calls to messages: each
// holds the control's window and sends the messages of its class.
#pragma once

#include <ui/Window.h>

#include <string>

class CButton : public CWindow {
 public:
  CButton(HWND window = nullptr) : CWindow(window) {}  // NOLINT: converts like the handle
  int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
  void SetCheck(int check) const { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
  void Click() const { SendMessage(BM_CLICK); }
};

class CStatic : public CWindow {
 public:
  CStatic(HWND window = nullptr) : CWindow(window) {}  // NOLINT
};

class CComboBox : public CWindow {
 public:
  CComboBox(HWND window = nullptr) : CWindow(window) {}  // NOLINT
  int AddString(LPCWSTR text) const { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
  int InsertString(int index, LPCWSTR text) const {
    return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
  }
  int DeleteString(int index) const { return static_cast<int>(SendMessage(CB_DELETESTRING, static_cast<WPARAM>(index))); }
  void ResetContent() const { SendMessage(CB_RESETCONTENT); }
  int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
  int SetCurSel(int index) const { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
  DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index))); }
  int SetItemData(int index, DWORD_PTR data) const {
    return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
  }
  std::u16string GetLBText(int index) const {
    const auto length = SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index));
    if (length < 0) return {};
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(length));
    return text;
  }
  int FindStringExact(int start, LPCWSTR text) const {
    return static_cast<int>(SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
  }
};

class CListViewCtrl : public CWindow {
 public:
  CListViewCtrl(HWND window = nullptr) : CWindow(window) {}  // NOLINT
  DWORD SetExtendedListViewStyle(DWORD style, DWORD mask = 0) const {
    return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, mask, static_cast<LPARAM>(style)));
  }
  DWORD GetExtendedListViewStyle() const { return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
  int InsertColumn(int index, LPCWSTR text, int format = LVCFMT_LEFT, int width = -1) const {
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_FMT | (width >= 0 ? LVCF_WIDTH : 0u);
    column.fmt = format;
    column.cx = width;
    column.pszText = const_cast<LPWSTR>(text);
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column)));
  }
  BOOL SetColumnWidth(int column, int width) const {
    return static_cast<BOOL>(SendMessage(LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), width));
  }
  int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
  int InsertItem(int index, LPCWSTR text, LPARAM data = 0) const {
    LVITEMW item = {};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = index;
    item.pszText = const_cast<LPWSTR>(text);
    item.lParam = data;
    return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  }
  BOOL SetItemText(int index, int subItem, LPCWSTR text) const {
    LVITEMW item = {};
    item.iSubItem = subItem;
    item.pszText = const_cast<LPWSTR>(text);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
  }
  std::u16string GetItemText(int index, int subItem) const {
    char16_t buffer[512] = {};
    LVITEMW item = {};
    item.iSubItem = subItem;
    item.pszText = buffer;
    item.cchTextMax = 512;
    const auto length = SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return std::u16string(buffer, static_cast<size_t>(length));
  }
  LPARAM GetItemData(int index) const {
    LVITEMW item = {};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    return SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) ? item.lParam : 0;
  }
  BOOL DeleteAllItems() const { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
  int GetNextItem(int start, UINT flags) const {
    return static_cast<int>(SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(start), static_cast<LPARAM>(flags)));
  }
  int GetSelectedIndex() const { return GetNextItem(-1, LVNI_SELECTED); }
  BOOL SetItemState(int index, UINT state, UINT mask) const {
    LVITEMW item = {};
    item.state = state;
    item.stateMask = mask;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
  }
  BOOL SelectItem(int index) const { return SetItemState(index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED); }
};

class CTreeViewCtrl : public CWindow {
 public:
  CTreeViewCtrl(HWND window = nullptr) : CWindow(window) {}  // NOLINT
  HIMAGELIST SetImageList(HIMAGELIST images, int kind = TVSIL_NORMAL) const {
    return reinterpret_cast<HIMAGELIST>(SendMessage(TVM_SETIMAGELIST, static_cast<WPARAM>(kind), reinterpret_cast<LPARAM>(images)));
  }
  HTREEITEM InsertItem(LPCWSTR text, int image, int selectedImage, HTREEITEM parent, HTREEITEM after, LPARAM data = 0) const {
    TVINSERTSTRUCTW insert = {};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    insert.item.pszText = const_cast<LPWSTR>(text);
    insert.item.iImage = image;
    insert.item.iSelectedImage = selectedImage;
    insert.item.lParam = data;
    return reinterpret_cast<HTREEITEM>(SendMessage(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  }
  BOOL DeleteItem(HTREEITEM item) const { return static_cast<BOOL>(SendMessage(TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item))); }
  BOOL Expand(HTREEITEM item, UINT action = TVE_EXPAND) const {
    return static_cast<BOOL>(SendMessage(TVM_EXPAND, action, reinterpret_cast<LPARAM>(item)));
  }
  BOOL SelectItem(HTREEITEM item) const {
    return static_cast<BOOL>(SendMessage(TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)));
  }
  HTREEITEM GetNextItem(HTREEITEM item, UINT relation) const {
    return reinterpret_cast<HTREEITEM>(SendMessage(TVM_GETNEXTITEM, relation, reinterpret_cast<LPARAM>(item)));
  }
  HTREEITEM GetRootItem() const { return GetNextItem(nullptr, TVGN_ROOT); }
  HTREEITEM GetSelectedItem() const { return GetNextItem(nullptr, TVGN_CARET); }
  BOOL SetItemData(HTREEITEM handle, LPARAM data) const {
    TVITEMW item = {};
    item.mask = TVIF_PARAM;
    item.hItem = handle;
    item.lParam = data;
    return static_cast<BOOL>(SendMessage(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  }
  LPARAM GetItemData(HTREEITEM handle) const {
    TVITEMW item = {};
    item.mask = TVIF_PARAM;
    item.hItem = handle;
    return SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) ? item.lParam : 0;
  }
};

class CTrackBarCtrl : public CWindow {
 public:
  CTrackBarCtrl(HWND window = nullptr) : CWindow(window) {}  // NOLINT
  void SetRange(int minimum, int maximum, BOOL redraw = TRUE) const {
    SendMessage(TBM_SETRANGEMIN, FALSE, minimum);
    SendMessage(TBM_SETRANGEMAX, static_cast<WPARAM>(redraw), maximum);
  }
  int GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
  int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
  int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
  void SetPos(int position) const { SendMessage(TBM_SETPOS, TRUE, position); }
  void SetTicFreq(int frequency) const { SendMessage(TBM_SETTICFREQ, static_cast<WPARAM>(frequency)); }
  int SetPageSize(int size) const { return static_cast<int>(SendMessage(TBM_SETPAGESIZE, 0, size)); }
  int SetLineSize(int size) const { return static_cast<int>(SendMessage(TBM_SETLINESIZE, 0, size)); }
};

class CProgressBarCtrl : public CWindow {
 public:
  CProgressBarCtrl(HWND window = nullptr) : CWindow(window) {}  // NOLINT
  DWORD SetRange32(int low, int high) const { return static_cast<DWORD>(SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(low), high)); }
  int SetPos(int position) const { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(position))); }
  int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
  int SetStep(int step) const { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step))); }
  int StepIt() const { return static_cast<int>(SendMessage(PBM_STEPIT)); }
};

class CToolTipCtrl : public CWindow {
 public:
  HWND Create(HWND parent, DWORD style = TTS_NOPREFIX | TTS_BALLOON) {
    m_hWnd = ::CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | style, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
    return m_hWnd;
  }
  // One tool per control window; the text may be a string resource id (MAKEINTRESOURCEW).
  BOOL AddTool(HWND owner, HWND control, LPCWSTR text, UINT flags = TTF_IDISHWND | TTF_SUBCLASS) const {
    TTTOOLINFOW tool = Describe(owner, control, text, flags);
    return static_cast<BOOL>(SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool)));
  }
  void UpdateTipText(HWND owner, HWND control, LPCWSTR text) const {
    TTTOOLINFOW tool = Describe(owner, control, text, TTF_IDISHWND);
    SendMessage(TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  void Activate(BOOL active) const { SendMessage(TTM_ACTIVATE, static_cast<WPARAM>(active)); }
  int SetMaxTipWidth(int width) const { return static_cast<int>(SendMessage(TTM_SETMAXTIPWIDTH, 0, width)); }
  void RelayEvent(MSG* message) const { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(message)); }

 private:
  static TTTOOLINFOW Describe(HWND owner, HWND control, LPCWSTR text, UINT flags) {
    TTTOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    tool.uFlags = flags;
    tool.hwnd = owner;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = const_cast<LPWSTR>(text);
    return tool;
  }
};
