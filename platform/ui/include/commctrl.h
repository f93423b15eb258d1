// The common controls the control panel uses: list view (report view), trackbar and progress
// bar, with their messages, records and notifications (WM_NOTIFY with NMHDR, NM_CUSTOMDRAW).
#pragma once

#include <uiuser.h>

#define WC_LISTVIEWW u"SysListView32"
#define TRACKBAR_CLASSW u"msctls_trackbar32"
#define PROGRESS_CLASSW u"msctls_progress32"

typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;

// Generic notifications.
#define NM_FIRST 0u
#define NM_CLICK (NM_FIRST - 2u)
#define NM_DBLCLK (NM_FIRST - 3u)
#define NM_RETURN (NM_FIRST - 4u)
#define NM_RCLICK (NM_FIRST - 5u)
#define NM_SETFOCUS (NM_FIRST - 7u)
#define NM_KILLFOCUS (NM_FIRST - 8u)
#define NM_CUSTOMDRAW (NM_FIRST - 12u)

// Custom draw.
#define CDDS_PREPAINT 0x00000001u
#define CDDS_POSTPAINT 0x00000002u
#define CDDS_ITEM 0x00010000u
#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDDS_ITEMPOSTPAINT (CDDS_ITEM | CDDS_POSTPAINT)
#define CDDS_SUBITEM 0x00020000u
#define CDRF_DODEFAULT 0x00000000u
#define CDRF_NEWFONT 0x00000002u
#define CDRF_SKIPDEFAULT 0x00000004u
#define CDRF_NOTIFYPOSTPAINT 0x00000010u
#define CDRF_NOTIFYITEMDRAW 0x00000020u
#define CDRF_NOTIFYSUBITEMDRAW 0x00000020u
#define CLR_DEFAULT 0xFF000000u

typedef struct tagNMCUSTOMDRAWINFO {
  NMHDR hdr;
  DWORD dwDrawStage;
  HDC hdc;
  RECT rc;
  DWORD_PTR dwItemSpec;
  UINT uItemState;
  LPARAM lItemlParam;
} NMCUSTOMDRAW, *LPNMCUSTOMDRAW;

// List view.
#define LVS_ICON 0x0000u
#define LVS_REPORT 0x0001u
#define LVS_SMALLICON 0x0002u
#define LVS_LIST 0x0003u
#define LVS_TYPEMASK 0x0003u
#define LVS_SINGLESEL 0x0004u
#define LVS_SHOWSELALWAYS 0x0008u
#define LVS_ALIGNLEFT 0x0800u
#define LVS_NOCOLUMNHEADER 0x4000u
#define LVS_NOSORTHEADER 0x8000u
#define LVS_EX_GRIDLINES 0x00000001u
#define LVS_EX_FULLROWSELECT 0x00000020u

#define LVM_FIRST 0x1000u
#define LVM_GETITEMCOUNT (LVM_FIRST + 4u)
#define LVM_DELETEITEM (LVM_FIRST + 8u)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9u)
#define LVM_GETNEXTITEM (LVM_FIRST + 12u)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19u)
#define LVM_DELETECOLUMN (LVM_FIRST + 28u)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29u)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30u)
#define LVM_SETITEMSTATE (LVM_FIRST + 43u)
#define LVM_GETITEMSTATE (LVM_FIRST + 44u)
#define LVM_GETSELECTEDCOUNT (LVM_FIRST + 50u)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54u)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55u)
#define LVM_GETITEMW (LVM_FIRST + 75u)
#define LVM_SETITEMW (LVM_FIRST + 76u)
#define LVM_INSERTITEMW (LVM_FIRST + 77u)
#define LVM_GETCOLUMNW (LVM_FIRST + 95u)
#define LVM_SETCOLUMNW (LVM_FIRST + 96u)
#define LVM_INSERTCOLUMNW (LVM_FIRST + 97u)
#define LVM_GETITEMTEXTW (LVM_FIRST + 115u)
#define LVM_SETITEMTEXTW (LVM_FIRST + 116u)

#define LVIF_TEXT 0x0001u
#define LVIF_IMAGE 0x0002u
#define LVIF_PARAM 0x0004u
#define LVIF_STATE 0x0008u
#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u
#define LVNI_ALL 0x0000u
#define LVNI_FOCUSED 0x0001u
#define LVNI_SELECTED 0x0002u
#define LVCF_FMT 0x0001u
#define LVCF_WIDTH 0x0002u
#define LVCF_TEXT 0x0004u
#define LVCF_SUBITEM 0x0008u
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
#define LVCFMT_JUSTIFYMASK 0x0003
#define LVSCW_AUTOSIZE (-1)

#define LVN_FIRST (0u - 100u)
#define LVN_ITEMCHANGING (LVN_FIRST - 0u)
#define LVN_ITEMCHANGED (LVN_FIRST - 1u)
#define LVN_DELETEITEM (LVN_FIRST - 3u)

typedef struct tagLVITEMW {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
} LVITEMW, *LPLVITEMW;

typedef struct tagLVCOLUMNW {
  UINT mask;
  int fmt;
  int cx;
  LPWSTR pszText;
  int cchTextMax;
  int iSubItem;
} LVCOLUMNW, *LPLVCOLUMNW;

typedef struct tagNMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
} NMLISTVIEW, *LPNMLISTVIEW;

typedef struct tagNMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iSubItem;
} NMLVCUSTOMDRAW, *LPNMLVCUSTOMDRAW;

// Trackbar. Its owner gets WM_HSCROLL or WM_VSCROLL with one of the TB_ codes in the low word
// of wParam (with the position in the high word for TB_THUMBTRACK and TB_THUMBPOSITION) and the
// trackbar's window in lParam.
#define TBS_AUTOTICKS 0x0001u
#define TBS_VERT 0x0002u
#define TBS_HORZ 0x0000u
#define TBS_TOP 0x0004u
#define TBS_BOTTOM 0x0000u
#define TBS_LEFT 0x0004u
#define TBS_RIGHT 0x0000u
#define TBS_BOTH 0x0008u
#define TBS_NOTICKS 0x0010u
#define TBM_GETPOS (WM_USER + 0u)
#define TBM_GETRANGEMIN (WM_USER + 1u)
#define TBM_GETRANGEMAX (WM_USER + 2u)
#define TBM_SETPOS (WM_USER + 5u)
#define TBM_SETRANGE (WM_USER + 6u)
#define TBM_SETRANGEMIN (WM_USER + 7u)
#define TBM_SETRANGEMAX (WM_USER + 8u)
#define TBM_SETTICFREQ (WM_USER + 20u)
#define TBM_SETPAGESIZE (WM_USER + 21u)
#define TBM_GETPAGESIZE (WM_USER + 22u)
#define TBM_SETLINESIZE (WM_USER + 23u)
#define TBM_GETLINESIZE (WM_USER + 24u)
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8

// Progress bar.
#define PBS_SMOOTH 0x01u
#define PBS_VERTICAL 0x04u
#define PBM_SETRANGE (WM_USER + 1u)
#define PBM_SETPOS (WM_USER + 2u)
#define PBM_DELTAPOS (WM_USER + 3u)
#define PBM_SETSTEP (WM_USER + 4u)
#define PBM_STEPIT (WM_USER + 5u)
#define PBM_SETRANGE32 (WM_USER + 6u)
#define PBM_GETRANGE (WM_USER + 7u)
#define PBM_GETPOS (WM_USER + 8u)

// The common controls register their classes with the first window of the layer; this only
// checks the request, as programs call it at start.
#define ICC_BAR_CLASSES 0x00000004u
#define ICC_COOL_CLASSES 0x00000400u
#define ICC_LISTVIEW_CLASSES 0x00000001u
#define ICC_PROGRESS_CLASS 0x00000020u
typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// Image lists of small icons.
struct HIMAGELIST__;
typedef HIMAGELIST__* HIMAGELIST;
#define ILC_MASK 0x0001u
#define ILC_COLOR32 0x0020u
HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL WINAPI ImageList_Destroy(HIMAGELIST list);
// Adds (index -1) or replaces an image with a copy of the icon; returns its index or -1.
int WINAPI ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
inline int ImageList_AddIcon(HIMAGELIST list, HICON icon) { return ImageList_ReplaceIcon(list, -1, icon); }
int WINAPI ImageList_GetImageCount(HIMAGELIST list);

// Tree view.
#define WC_TREEVIEWW u"SysTreeView32"
struct _TREEITEM;
typedef _TREEITEM* HTREEITEM;
#define TVI_ROOT (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x10000)))
#define TVI_FIRST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFF)))
#define TVI_LAST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFE)))
#define TVS_HASBUTTONS 0x0001u
#define TVS_HASLINES 0x0002u
#define TVS_LINESATROOT 0x0004u
#define TVS_SHOWSELALWAYS 0x0020u
#define TV_FIRST 0x1100u
#define TVM_DELETEITEM (TV_FIRST + 1u)
#define TVM_EXPAND (TV_FIRST + 2u)
#define TVM_GETCOUNT (TV_FIRST + 5u)
#define TVM_SETIMAGELIST (TV_FIRST + 9u)
#define TVM_GETNEXTITEM (TV_FIRST + 10u)
#define TVM_SELECTITEM (TV_FIRST + 11u)
#define TVM_ENSUREVISIBLE (TV_FIRST + 20u)
#define TVM_INSERTITEMW (TV_FIRST + 50u)
#define TVM_GETITEMW (TV_FIRST + 62u)
#define TVM_SETITEMW (TV_FIRST + 63u)
#define TVIF_TEXT 0x0001u
#define TVIF_IMAGE 0x0002u
#define TVIF_PARAM 0x0004u
#define TVIF_STATE 0x0008u
#define TVIF_HANDLE 0x0010u
#define TVIF_SELECTEDIMAGE 0x0020u
#define TVIS_SELECTED 0x0002u
#define TVIS_EXPANDED 0x0020u
#define TVGN_ROOT 0x0000u
#define TVGN_NEXT 0x0001u
#define TVGN_PREVIOUS 0x0002u
#define TVGN_PARENT 0x0003u
#define TVGN_CHILD 0x0004u
#define TVGN_CARET 0x0009u
#define TVE_COLLAPSE 0x0001u
#define TVE_EXPAND 0x0002u
#define TVE_TOGGLE 0x0003u
#define TVSIL_NORMAL 0
#define TVC_UNKNOWN 0x0000u
#define TVC_BYMOUSE 0x0001u
#define TVC_BYKEYBOARD 0x0002u
#define TVN_FIRST (0u - 400u)
#define TVN_SELCHANGINGW (TVN_FIRST - 50u)
#define TVN_SELCHANGEDW (TVN_FIRST - 51u)

typedef struct tagTVITEMW {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
} TVITEMW, *LPTVITEMW;

typedef struct tagTVINSERTSTRUCTW {
  HTREEITEM hParent;
  HTREEITEM hInsertAfter;
  TVITEMW item;
} TVINSERTSTRUCTW, *LPTVINSERTSTRUCTW;

typedef struct tagNMTREEVIEWW {
  NMHDR hdr;
  UINT action;
  TVITEMW itemOld;
  TVITEMW itemNew;
  POINT ptDrag;
} NMTREEVIEWW, *LPNMTREEVIEWW;

// Status bar: parts given by their right edges (-1 reaches the right side), texts per part.
#define STATUSCLASSNAMEW u"msctls_statusbar32"
#define SBARS_SIZEGRIP 0x0100u
#define SB_SETPARTS (WM_USER + 4u)
#define SB_GETPARTS (WM_USER + 6u)
#define SB_SIMPLE (WM_USER + 9u)
#define SB_SETTEXTW (WM_USER + 11u)
#define SB_GETTEXTLENGTHW (WM_USER + 12u)
#define SB_GETTEXTW (WM_USER + 13u)
#define SB_SIMPLEID 0x00FFu

// Tooltips: one tool per control (TTF_IDISHWND), texts replaceable; an empty text or a string
// resource that does not exist shows no tip.
#define TOOLTIPS_CLASSW u"tooltips_class32"
#define TTS_ALWAYSTIP 0x01u
#define TTS_NOPREFIX 0x02u
#define TTS_BALLOON 0x40u
#define TTF_IDISHWND 0x0001u
#define TTF_SUBCLASS 0x0010u
#define TTM_ACTIVATE (WM_USER + 1u)
#define TTM_RELAYEVENT (WM_USER + 7u)
#define TTM_GETTOOLCOUNT (WM_USER + 13u)
#define TTM_SETMAXTIPWIDTH (WM_USER + 24u)
#define TTM_ADDTOOLW (WM_USER + 50u)
#define TTM_DELTOOLW (WM_USER + 51u)
#define TTM_UPDATETIPTEXTW (WM_USER + 57u)
#define LPSTR_TEXTCALLBACKW (reinterpret_cast<LPWSTR>(static_cast<LONG_PTR>(-1)))

typedef struct tagTOOLINFOW {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  LPWSTR lpszText;
  LPARAM lParam;
  void* lpReserved;
} TTTOOLINFOW, *LPTTTOOLINFOW;
