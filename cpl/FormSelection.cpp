// FormSelection: the page tree's items and the forwarding of the tree's messages to the
// splitter, which passes them on to the main frame.
#include "FormSelection.h"

LRESULT FormSelection::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_tree = GetDlgItem(IDC_PAGE_TREE);
  // With no image list set before the dialog was created, the tree gets none, and the image
  // indexes passed to AddPage then have nothing to show.
  if (m_images != nullptr) m_tree.SetImageList(m_images, TVSIL_NORMAL);
  return 0;
}

BOOL FormSelection::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_COMPAREITEM:
    case WM_DELETEITEM:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_PARENTNOTIFY:
      // Each listed message goes on to the parent window (the splitter), and its answer becomes
      // this page's result; returning TRUE keeps the page from handling it too.
      result = ::SendMessageW(GetParent(), message, wParam, lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

void FormSelection::AddPage(LPCWSTR label, FormBase* page, FormBase* parent, int image) {
  HTREEITEM parentItem = TVI_ROOT;
  // A null parent, or a parent page with no item yet, puts the new item at the root.
  if (const auto found = m_items.find(parent); parent != nullptr && found != m_items.end()) parentItem = found->second;
  HTREEITEM item = m_tree.InsertItem(label, image, image, parentItem, TVI_LAST, reinterpret_cast<LPARAM>(page));
  // A failed insert records nothing, so a later RemovePage of this page does nothing.
  if (item == nullptr) return;
  if (parentItem != TVI_ROOT) m_tree.Expand(parentItem, TVE_EXPAND);
  // A page added twice keeps only its newest item here; the older item stays in the tree unmapped.
  m_items[page] = item;
  m_tree.Invalidate();
  ::UpdateWindow(m_tree);
}

void FormSelection::RemovePage(FormBase* page) {
  const auto found = m_items.find(page);
  if (found == m_items.end()) return;
  // The item's data is cleared before the delete, so anything that reads it during the deletion
  // gets null instead of the page.
  m_tree.SetItemData(found->second, 0);
  m_tree.DeleteItem(found->second);
  m_items.erase(found);
}

FormBase* FormSelection::GetSelectedPage() const {
  HTREEITEM item = m_tree.GetSelectedItem();
  if (item == nullptr) return nullptr;
  // The data is the page pointer stored by AddPage, or 0 once RemovePage has cleared it.
  return reinterpret_cast<FormBase*>(m_tree.GetItemData(item));
}

void FormSelection::SelectFirst() {
  m_tree.SelectItem(m_tree.GetRootItem());
  m_tree.SetFocus();
}
