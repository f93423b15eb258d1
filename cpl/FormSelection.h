// FormSelection: the page tree (template 103), the left pane of the main frame. Each item carries
// its page as item data; the tree's notifications go on to the main frame through the splitter.
#pragma once

#include <ui/Controls.h>

#include <map>
#include <span>

#include "FormBase.h"
#include "resource.h"

class FormSelection : public FormBaseImpl<FormSelection> {
 public:
  enum { IDD = IDD_FORM_SELECTION };
  static constexpr ui::ResizeEntry kResizeMapEntries[] = {
      {IDC_PAGE_TREE, DLSZ_SIZE_X | DLSZ_SIZE_Y},
  };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{kResizeMapEntries};

  // The image list the tree shows its items with; set before the page's window is created
  // (not owned).
  void SetImageList(HIMAGELIST images) { m_images = images; }

  // Operations
  // Appends an item for `page` under the item of `parent` (at the root when `parent` has none),
  // with `image` as normal and selected image.
  void AddPage(LPCWSTR label, FormBase* page, FormBase* parent, int image);
  // Deletes the item of `page`, if it has one.
  void RemovePage(FormBase* page);
  // The page of the caret item, or null.
  FormBase* GetSelectedPage() const;
  // Selects the first root item and gives the tree the keyboard focus.
  void SelectFirst();
  CTreeViewCtrl& Tree() { return m_tree; }

  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  // The tree shows the pages; there is nothing to read.
  void Update() override {}

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  CTreeViewCtrl m_tree;
  HIMAGELIST m_images = nullptr;
  std::map<FormBase*, HTREEITEM> m_items;
};
