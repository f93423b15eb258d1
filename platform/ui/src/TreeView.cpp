// The tree view: items with texts, images from an image list and item data, children, expanding,
// the caret selection, and TVN_SELCHANGEDW with how the selection changed (mouse, keyboard or
// the program).
#include "Control.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTreeWidget>

#include <unordered_set>

namespace ui {
namespace {

constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kSelectedImageRole = Qt::UserRole + 3;

HTREEITEM Handle(QTreeWidgetItem* item) { return reinterpret_cast<HTREEITEM>(item); }

class TreeSurface;

class TreeWidget final : public QTreeWidget {
 public:
  explicit TreeWidget(QWidget* parent) : QTreeWidget(parent) {}
  UINT cause = TVC_UNKNOWN;  // what is changing the selection now

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    cause = TVC_BYMOUSE;
    QTreeWidget::mousePressEvent(event);
    cause = TVC_UNKNOWN;
  }
  void keyPressEvent(QKeyEvent* event) override {
    cause = TVC_BYKEYBOARD;
    QTreeWidget::keyPressEvent(event);
    cause = TVC_UNKNOWN;
  }
};

class TreeSurface final : public ControlSurface {
 public:
  TreeSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    auto* tree = new TreeWidget(ParentWidget());
    tree->setHeaderHidden(true);
    tree->setColumnCount(1);
    tree->setRootIsDecorated((style_ & TVS_LINESATROOT) != 0);
    tree->setItemsExpandable(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setFocusPolicy(Qt::StrongFocus);
    tree->setIconSize(QSize(16, 16));
    Attach(tree);
    QObject::connect(tree, &QTreeWidget::currentItemChanged,
                     [this](QTreeWidgetItem* now, QTreeWidgetItem* before) { SelectionChanged(now, before); });
  }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    TreeWidget* tree = Tree();
    switch (message) {
      case TVM_INSERTITEMW: return reinterpret_cast<LRESULT>(Insert(reinterpret_cast<const TVINSERTSTRUCTW*>(lParam)));
      case TVM_DELETEITEM: {
        auto* handleItem = reinterpret_cast<HTREEITEM>(lParam);
        if (handleItem == TVI_ROOT || handleItem == nullptr) {
          Forget(nullptr);
          tree->clear();
          return TRUE;
        }
        QTreeWidgetItem* item = Item(handleItem);
        if (item == nullptr) return FALSE;
        Forget(item);
        delete item;
        return TRUE;
      }
      case TVM_EXPAND: {
        QTreeWidgetItem* item = Item(reinterpret_cast<HTREEITEM>(lParam));
        if (item == nullptr) return FALSE;
        const UINT action = static_cast<UINT>(wParam) & 3u;
        item->setExpanded(action == TVE_EXPAND || (action == TVE_TOGGLE && !item->isExpanded()));
        return TRUE;
      }
      case TVM_GETCOUNT: return static_cast<LRESULT>(items_.size());
      case TVM_SETIMAGELIST: {
        if (wParam != TVSIL_NORMAL) return 0;
        const auto previous = reinterpret_cast<LRESULT>(images_);
        images_ = reinterpret_cast<HIMAGELIST>(lParam);
        for (QTreeWidgetItem* item : items_) UpdateIcon(item);
        return previous;
      }
      case TVM_GETNEXTITEM: return reinterpret_cast<LRESULT>(Next(static_cast<UINT>(wParam), reinterpret_cast<HTREEITEM>(lParam)));
      case TVM_SELECTITEM: {
        if (wParam != TVGN_CARET) return FALSE;
        auto* handleItem = reinterpret_cast<HTREEITEM>(lParam);
        QTreeWidgetItem* item = handleItem == nullptr ? nullptr : Item(handleItem);
        if (handleItem != nullptr && item == nullptr) return FALSE;
        tree->cause = TVC_UNKNOWN;
        tree->setCurrentItem(item);
        if (item == nullptr) tree->clearSelection();
        return TRUE;
      }
      case TVM_ENSUREVISIBLE: {
        QTreeWidgetItem* item = Item(reinterpret_cast<HTREEITEM>(lParam));
        if (item == nullptr) return FALSE;
        tree->scrollToItem(item);
        return TRUE;
      }
      case TVM_GETITEMW: return GetItem(reinterpret_cast<TVITEMW*>(lParam));
      case TVM_SETITEMW: return SetItem(reinterpret_cast<const TVITEMW*>(lParam));
      default:
        *handled = false;
        return 0;
    }
  }

  std::u16string DisplayedText() const override {
    QTreeWidgetItem* item = Tree()->currentItem();
    return item == nullptr ? std::u16string() : FromQString(item->text(0));
  }

 private:
  TreeWidget* Tree() const { return static_cast<TreeWidget*>(widget_.data()); }

  QTreeWidgetItem* Item(HTREEITEM handle) const {
    auto* item = reinterpret_cast<QTreeWidgetItem*>(handle);
    return items_.count(item) != 0 ? item : nullptr;
  }

  // Forgets an item and its descendants (all items for null) before they are deleted.
  void Forget(QTreeWidgetItem* item) {
    if (item == nullptr) {
      items_.clear();
      return;
    }
    for (int i = 0; i < item->childCount(); ++i) Forget(item->child(i));
    items_.erase(item);
  }

  HTREEITEM Insert(const TVINSERTSTRUCTW* insert) {
    if (insert == nullptr) return nullptr;
    TreeWidget* tree = Tree();
    QTreeWidgetItem* parent = nullptr;
    if (insert->hParent != nullptr && insert->hParent != TVI_ROOT) {
      parent = Item(insert->hParent);
      if (parent == nullptr) return nullptr;
    }
    const int count = parent != nullptr ? parent->childCount() : tree->topLevelItemCount();
    int at = count;
    if (insert->hInsertAfter == TVI_FIRST) {
      at = 0;
    } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter != nullptr) {
      QTreeWidgetItem* after = Item(insert->hInsertAfter);
      if (after != nullptr && after->parent() == parent)
        at = (parent != nullptr ? parent->indexOfChild(after) : tree->indexOfTopLevelItem(after)) + 1;
    }
    auto* item = new QTreeWidgetItem;
    item->setData(0, kImageRole, 0);
    item->setData(0, kSelectedImageRole, 0);
    item->setData(0, kDataRole, QVariant::fromValue(qlonglong{0}));
    if (parent != nullptr) parent->insertChild(at, item);
    else tree->insertTopLevelItem(at, item);
    items_.insert(item);
    TVITEMW fields = insert->item;
    fields.hItem = Handle(item);
    SetItem(&fields);
    return Handle(item);
  }

  LRESULT SetItem(const TVITEMW* fields) {
    if (fields == nullptr) return FALSE;
    QTreeWidgetItem* item = Item(fields->hItem);
    if (item == nullptr) return FALSE;
    if ((fields->mask & TVIF_TEXT) != 0) item->setText(0, ToQString(fields->pszText));
    if ((fields->mask & TVIF_PARAM) != 0) item->setData(0, kDataRole, QVariant::fromValue(static_cast<qlonglong>(fields->lParam)));
    if ((fields->mask & TVIF_IMAGE) != 0) item->setData(0, kImageRole, fields->iImage);
    if ((fields->mask & TVIF_SELECTEDIMAGE) != 0) item->setData(0, kSelectedImageRole, fields->iSelectedImage);
    if ((fields->mask & TVIF_STATE) != 0 && (fields->stateMask & TVIS_EXPANDED) != 0)
      item->setExpanded((fields->state & TVIS_EXPANDED) != 0);
    UpdateIcon(item);
    return TRUE;
  }

  LRESULT GetItem(TVITEMW* fields) const {
    if (fields == nullptr) return FALSE;
    QTreeWidgetItem* item = Item(fields->hItem);
    if (item == nullptr) return FALSE;
    if ((fields->mask & TVIF_TEXT) != 0 && fields->pszText != nullptr && fields->cchTextMax > 0)
      CopyOut(FromQString(item->text(0)), fields->pszText, static_cast<size_t>(fields->cchTextMax));
    if ((fields->mask & TVIF_PARAM) != 0) fields->lParam = static_cast<LPARAM>(item->data(0, kDataRole).toLongLong());
    if ((fields->mask & TVIF_IMAGE) != 0) fields->iImage = item->data(0, kImageRole).toInt();
    if ((fields->mask & TVIF_SELECTEDIMAGE) != 0) fields->iSelectedImage = item->data(0, kSelectedImageRole).toInt();
    if ((fields->mask & TVIF_STATE) != 0) {
      UINT state = 0;
      if (item->isExpanded()) state |= TVIS_EXPANDED;
      if (item == Tree()->currentItem()) state |= TVIS_SELECTED;
      fields->state = state & fields->stateMask;
    }
    return TRUE;
  }

  HTREEITEM Next(UINT relation, HTREEITEM from) const {
    TreeWidget* tree = Tree();
    switch (relation) {
      case TVGN_ROOT: return tree->topLevelItemCount() == 0 ? nullptr : Handle(tree->topLevelItem(0));
      case TVGN_CARET: return tree->currentItem() == nullptr ? nullptr : Handle(tree->currentItem());
      default: break;
    }
    QTreeWidgetItem* item = Item(from);
    if (item == nullptr) return nullptr;
    QTreeWidgetItem* parent = item->parent();
    const int index = parent != nullptr ? parent->indexOfChild(item) : tree->indexOfTopLevelItem(item);
    const int count = parent != nullptr ? parent->childCount() : tree->topLevelItemCount();
    auto sibling = [&](int at) -> HTREEITEM {
      if (at < 0 || at >= count) return nullptr;
      return Handle(parent != nullptr ? parent->child(at) : tree->topLevelItem(at));
    };
    switch (relation) {
      case TVGN_NEXT: return sibling(index + 1);
      case TVGN_PREVIOUS: return sibling(index - 1);
      case TVGN_PARENT: return parent == nullptr ? nullptr : Handle(parent);
      case TVGN_CHILD: return item->childCount() == 0 ? nullptr : Handle(item->child(0));
      default: return nullptr;
    }
  }

  void UpdateIcon(QTreeWidgetItem* item) {
    if (images_ == nullptr) {
      item->setIcon(0, QIcon());
      return;
    }
    // The image list's own pixmaps, shared with every other item that shows the same images.
    QIcon icon;
    icon.addPixmap(ImageListPixmap(images_, item->data(0, kImageRole).toInt()), QIcon::Normal);
    icon.addPixmap(ImageListPixmap(images_, item->data(0, kSelectedImageRole).toInt()), QIcon::Selected);
    item->setIcon(0, icon);
  }

  void Describe(QTreeWidgetItem* item, TVITEMW* fields) const {
    fields->mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
    fields->hItem = item == nullptr ? nullptr : Handle(item);
    fields->lParam = item == nullptr ? 0 : static_cast<LPARAM>(item->data(0, kDataRole).toLongLong());
  }

  void SelectionChanged(QTreeWidgetItem* now, QTreeWidgetItem* before) {
    // An item being deleted was forgotten first: it counts as none.
    if (before != nullptr && items_.count(before) == 0) before = nullptr;
    if (now != nullptr && items_.count(now) == 0) now = nullptr;
    if (now == before) return;
    NMTREEVIEWW notification = {};
    notification.action = Tree()->cause;
    Describe(before, &notification.itemOld);
    Describe(now, &notification.itemNew);
    notification.itemNew.state = now != nullptr ? TVIS_SELECTED : 0;
    if (now != nullptr) now->setSelected(true);
    NotifyParent(hwnd, &notification.hdr, TVN_SELCHANGEDW);
  }

  std::unordered_set<QTreeWidgetItem*> items_;
  HIMAGELIST images_ = nullptr;
};

}  // namespace

void RegisterTreeView() { RegisterControlClass<TreeSurface>(WC_TREEVIEWW); }

}  // namespace ui
