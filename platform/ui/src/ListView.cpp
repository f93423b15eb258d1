// The list view in report view: columns with alignment and width, items with subitems and item
// data, selection and focus states reported with LVN_ITEMCHANGED, grid lines, and custom draw
// (NM_CUSTOMDRAW at the paint, item and subitem stages, with the text colour the parent sets).
#include "Control.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <functional>

namespace ui {
namespace {

constexpr int kStateRole = Qt::UserRole + 1;  // the item's LVIS_ state bits as last reported
constexpr int kDataRole = Qt::UserRole + 2;   // the item data (lParam)

class ListSurface;

class ListWidget final : public QTreeWidget {
 public:
  ListWidget(ListSurface* surface, QWidget* parent) : QTreeWidget(parent), surface_(surface) {}
  DWORD prepaintResult = CDRF_DODEFAULT;
  // While a person's input is handled, state changes are gathered and reported at its end, so
  // that one click that selects and focuses an item gives one notification.
  bool gathering = false;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Taking the focus gives no item the focus state; only a click or the keyboard does.
  void focusInEvent(QFocusEvent* event) override {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
  }
  void mousePressEvent(QMouseEvent* event) override { Gather([&] { QTreeWidget::mousePressEvent(event); }); }
  void mouseMoveEvent(QMouseEvent* event) override { Gather([&] { QTreeWidget::mouseMoveEvent(event); }); }
  void mouseReleaseEvent(QMouseEvent* event) override { Gather([&] { QTreeWidget::mouseReleaseEvent(event); }); }
  void keyPressEvent(QKeyEvent* event) override { Gather([&] { QTreeWidget::keyPressEvent(event); }); }
  void Gather(const std::function<void()>& handle);

 private:
  ListSurface* surface_;
};

class CellDelegate final : public QStyledItemDelegate {
 public:
  CellDelegate(ListSurface* surface, ListWidget* list) : QStyledItemDelegate(list), surface_(surface), list_(list) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  ListSurface* surface_;
  ListWidget* list_;
  mutable DWORD itemResult_ = CDRF_DODEFAULT;
  mutable COLORREF itemText_ = CLR_DEFAULT;  // the text colour of the row being drawn
};

class ListSurface final : public ControlSurface {
 public:
  ListSurface(HWND window, const CREATESTRUCTW& create) : ControlSurface(window, create) {
    auto* list = new ListWidget(this, ParentWidget());
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setItemsExpandable(false);
    list->setAllColumnsShowFocus(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode((style_ & LVS_SINGLESEL) != 0 ? QAbstractItemView::SingleSelection
                                                         : QAbstractItemView::ExtendedSelection);
    list->setHeaderHidden((style_ & LVS_NOCOLUMNHEADER) != 0);
    list->header()->setSectionsClickable((style_ & LVS_NOSORTHEADER) == 0);
    list->header()->setStretchLastSection(false);
    list->setColumnCount(0);
    list->setItemDelegate(new CellDelegate(this, list));
    list->setFocusPolicy(Qt::StrongFocus);
    if ((exStyle_ & WS_EX_CLIENTEDGE) == 0 && (style_ & WS_BORDER) == 0) list->setFrameShape(QFrame::NoFrame);
    Attach(list);
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, [this] { ReportStates(); });
    QObject::connect(list->selectionModel(), &QItemSelectionModel::currentChanged, [this] { ReportStates(); });
  }

  QTreeWidget* List() const { return static_cast<QTreeWidget*>(widget_.data()); }
  DWORD ExtendedStyle() const { return extended_; }

  LRESULT Message(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) override {
    QTreeWidget* list = List();
    const int count = list->topLevelItemCount();
    const auto index = static_cast<int>(static_cast<INT_PTR>(wParam));
    switch (message) {
      case LVM_GETITEMCOUNT: return count;
      case LVM_INSERTCOLUMNW: return InsertColumn(index, reinterpret_cast<const LVCOLUMNW*>(lParam));
      case LVM_DELETECOLUMN:
        if (index < 0 || index >= list->columnCount()) return FALSE;
        DeleteColumn(index);
        return TRUE;
      case LVM_SETCOLUMNW: return SetColumn(index, reinterpret_cast<const LVCOLUMNW*>(lParam));
      case LVM_GETCOLUMNWIDTH: return index < 0 || index >= list->columnCount() ? 0 : list->columnWidth(index);
      case LVM_SETCOLUMNWIDTH:
        if (index < 0 || index >= list->columnCount()) return FALSE;
        list->setColumnWidth(index, static_cast<int>(lParam));
        return TRUE;
      case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        const DWORD previous = extended_;
        const DWORD mask = wParam == 0 ? 0xFFFFFFFFu : static_cast<DWORD>(wParam);
        extended_ = (extended_ & ~mask) | (static_cast<DWORD>(lParam) & mask);
        list->viewport()->update();
        return previous;
      }
      case LVM_GETEXTENDEDLISTVIEWSTYLE: return extended_;
      case LVM_INSERTITEMW: return InsertItem(reinterpret_cast<const LVITEMW*>(lParam));
      case LVM_SETITEMW: return SetItem(reinterpret_cast<const LVITEMW*>(lParam));
      case LVM_GETITEMW: return GetItem(reinterpret_cast<LVITEMW*>(lParam));
      case LVM_SETITEMTEXTW: {
        auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (item == nullptr || index < 0 || index >= count || item->iSubItem < 0) return FALSE;
        SetText(index, item->iSubItem, item->pszText);
        return TRUE;
      }
      case LVM_GETITEMTEXTW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (item == nullptr || index < 0 || index >= count || item->cchTextMax <= 0) return 0;
        return CopyOut(FromQString(list->topLevelItem(index)->text(item->iSubItem)), item->pszText,
                       static_cast<size_t>(item->cchTextMax));
      }
      case LVM_DELETEITEM:
        if (index < 0 || index >= count) return FALSE;
        delete list->takeTopLevelItem(index);
        return TRUE;
      case LVM_DELETEALLITEMS:
        // Clearing changes no reported state of items that no longer exist.
        suppress_ = true;
        list->clear();
        suppress_ = false;
        return TRUE;
      case LVM_GETNEXTITEM: return NextItem(index, static_cast<UINT>(lParam));
      case LVM_GETSELECTEDCOUNT: return static_cast<LRESULT>(list->selectionModel()->selectedRows().size());
      case LVM_SETITEMSTATE: return SetState(index, reinterpret_cast<const LVITEMW*>(lParam));
      case LVM_GETITEMSTATE:
        return index < 0 || index >= count ? 0 : static_cast<LRESULT>(CurrentState(index) & static_cast<UINT>(lParam));
      case LVM_ENSUREVISIBLE:
        if (index < 0 || index >= count) return FALSE;
        list->scrollToItem(list->topLevelItem(index));
        return TRUE;
      default:
        *handled = false;
        return 0;
    }
  }

  std::u16string DisplayedText() const override { return {}; }

  // Compares each item's state with what was last reported and sends LVN_ITEMCHANGED for each
  // change: items that lose state first, then those that gain it.
  void ReportStates();

  // Sends NM_CUSTOMDRAW with the record; colours the parent set come back in it.
  DWORD CustomDraw(DWORD stage, int item, int subItem, const QRect& rect, NMLVCUSTOMDRAW* draw) {
    *draw = {};
    draw->nmcd.dwDrawStage = stage;
    draw->nmcd.rc = RECT{rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1};
    draw->nmcd.dwItemSpec = static_cast<DWORD_PTR>(item < 0 ? 0 : item);
    if (item >= 0) draw->nmcd.lItemlParam = static_cast<LPARAM>(List()->topLevelItem(item)->data(0, kDataRole).toLongLong());
    draw->iSubItem = subItem;
    draw->clrText = CLR_DEFAULT;
    draw->clrTextBk = CLR_DEFAULT;
    draw->nmcd.hdc = AcquireDc();
    const auto result = static_cast<DWORD>(NotifyParent(hwnd, &draw->nmcd.hdr, NM_CUSTOMDRAW));
    ReleaseDc(draw->nmcd.hdc, nullptr);
    draw->nmcd.hdc = nullptr;
    return result;
  }

 private:
  LRESULT InsertColumn(int index, const LVCOLUMNW* column) {
    QTreeWidget* list = List();
    if (column == nullptr || index < 0) return -1;
    const int at = std::min(index, list->columnCount());
    QTreeWidgetItem* header = list->headerItem();
    // Inserting a column moves the texts of the later columns one place right.
    const int columns = list->columnCount();
    list->setColumnCount(columns + 1);
    for (int c = columns; c > at; --c) {
      header->setText(c, header->text(c - 1));
      header->setTextAlignment(c, Qt::Alignment(header->textAlignment(c - 1)));
      list->setColumnWidth(c, list->columnWidth(c - 1));
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        item->setText(c, item->text(c - 1));
        item->setTextAlignment(c, Qt::Alignment(item->textAlignment(c - 1)));
      }
    }
    header->setText(at, QString());
    for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setText(at, QString());
    list->setColumnWidth(at, 60);
    SetColumn(at, column);
    return at;
  }

  void DeleteColumn(int index) {
    QTreeWidget* list = List();
    const int columns = list->columnCount();
    QTreeWidgetItem* header = list->headerItem();
    for (int c = index; c + 1 < columns; ++c) {
      header->setText(c, header->text(c + 1));
      list->setColumnWidth(c, list->columnWidth(c + 1));
      for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setText(c, list->topLevelItem(i)->text(c + 1));
    }
    list->setColumnCount(columns - 1);
  }

  LRESULT SetColumn(int index, const LVCOLUMNW* column) {
    QTreeWidget* list = List();
    if (column == nullptr || index < 0 || index >= list->columnCount()) return FALSE;
    if ((column->mask & LVCF_TEXT) != 0) list->headerItem()->setText(index, ToQString(column->pszText));
    if ((column->mask & LVCF_WIDTH) != 0) list->setColumnWidth(index, column->cx);
    if ((column->mask & LVCF_FMT) != 0) {
      Qt::Alignment alignment = Alignment(column->fmt);
      list->headerItem()->setTextAlignment(index, alignment | Qt::AlignVCenter);
      alignments_.resize(std::max<size_t>(alignments_.size(), static_cast<size_t>(index) + 1), Qt::AlignLeft);
      alignments_[static_cast<size_t>(index)] = alignment;
      for (int i = 0; i < list->topLevelItemCount(); ++i)
        list->topLevelItem(i)->setTextAlignment(index, alignment | Qt::AlignVCenter);
    }
    return TRUE;
  }

  static Qt::Alignment Alignment(int format) {
    switch (format & LVCFMT_JUSTIFYMASK) {
      case LVCFMT_RIGHT: return Qt::AlignRight;
      case LVCFMT_CENTER: return Qt::AlignHCenter;
      default: return Qt::AlignLeft;
    }
  }

  void SetText(int index, int subItem, LPCWSTR text) {
    QTreeWidgetItem* item = List()->topLevelItem(index);
    item->setText(subItem, ToQString(text));
    const Qt::Alignment alignment =
        static_cast<size_t>(subItem) < alignments_.size() ? alignments_[static_cast<size_t>(subItem)] : Qt::AlignLeft;
    item->setTextAlignment(subItem, alignment | Qt::AlignVCenter);
  }

  LRESULT InsertItem(const LVITEMW* record) {
    QTreeWidget* list = List();
    if (record == nullptr || record->iSubItem != 0) return -1;
    const int count = list->topLevelItemCount();
    const int at = record->iItem < 0 || record->iItem > count ? count : record->iItem;
    auto* item = new QTreeWidgetItem;
    item->setData(0, kStateRole, 0u);
    item->setData(0, kDataRole, QVariant::fromValue(static_cast<qlonglong>((record->mask & LVIF_PARAM) != 0 ? record->lParam : 0)));
    list->insertTopLevelItem(at, item);
    if ((record->mask & LVIF_TEXT) != 0) SetText(at, 0, record->pszText);
    if ((record->mask & LVIF_STATE) != 0) {
      LVITEMW state = *record;
      SetState(at, &state);
    }
    return at;
  }

  LRESULT SetItem(const LVITEMW* record) {
    QTreeWidget* list = List();
    if (record == nullptr || record->iItem < 0 || record->iItem >= list->topLevelItemCount() || record->iSubItem < 0) return FALSE;
    if ((record->mask & LVIF_TEXT) != 0) SetText(record->iItem, record->iSubItem, record->pszText);
    if ((record->mask & LVIF_PARAM) != 0 && record->iSubItem == 0)
      list->topLevelItem(record->iItem)->setData(0, kDataRole, QVariant::fromValue(static_cast<qlonglong>(record->lParam)));
    if ((record->mask & LVIF_STATE) != 0 && record->iSubItem == 0) SetState(record->iItem, record);
    return TRUE;
  }

  LRESULT GetItem(LVITEMW* record) {
    QTreeWidget* list = List();
    if (record == nullptr || record->iItem < 0 || record->iItem >= list->topLevelItemCount() || record->iSubItem < 0) return FALSE;
    QTreeWidgetItem* item = list->topLevelItem(record->iItem);
    if ((record->mask & LVIF_TEXT) != 0 && record->pszText != nullptr && record->cchTextMax > 0)
      CopyOut(FromQString(item->text(record->iSubItem)), record->pszText, static_cast<size_t>(record->cchTextMax));
    if ((record->mask & LVIF_PARAM) != 0) record->lParam = static_cast<LPARAM>(item->data(0, kDataRole).toLongLong());
    if ((record->mask & LVIF_STATE) != 0) record->state = CurrentState(record->iItem) & record->stateMask;
    return TRUE;
  }

  UINT CurrentState(int index) const {
    QTreeWidget* list = List();
    const QModelIndex model = list->model()->index(index, 0);
    UINT state = 0;
    if (list->selectionModel()->isRowSelected(index, QModelIndex())) state |= LVIS_SELECTED;
    if (list->selectionModel()->currentIndex().row() == index && list->selectionModel()->currentIndex().isValid())
      state |= LVIS_FOCUSED;
    (void)model;
    return state;
  }

  LRESULT SetState(int index, const LVITEMW* record) {
    QTreeWidget* list = List();
    if (record == nullptr || index < -1 || index >= list->topLevelItemCount()) return FALSE;
    const int first = index < 0 ? 0 : index;
    const int last = index < 0 ? list->topLevelItemCount() - 1 : index;
    for (int i = first; i <= last; ++i) {
      const QModelIndex model = list->model()->index(i, 0);
      if ((record->stateMask & LVIS_SELECTED) != 0) {
        const bool select = (record->state & LVIS_SELECTED) != 0;
        if (select && list->selectionMode() == QAbstractItemView::SingleSelection)
          list->selectionModel()->select(model, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else
          list->selectionModel()->select(model, (select ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                                    QItemSelectionModel::Rows);
      }
      if ((record->stateMask & LVIS_FOCUSED) != 0) {
        if ((record->state & LVIS_FOCUSED) != 0)
          list->selectionModel()->setCurrentIndex(model, QItemSelectionModel::NoUpdate);
        else if (list->selectionModel()->currentIndex().row() == i)
          list->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
      }
    }
    ReportStates();
    return TRUE;
  }

  LRESULT NextItem(int start, UINT flags) const {
    QTreeWidget* list = List();
    for (int i = start < 0 ? 0 : start + 1; i < list->topLevelItemCount(); ++i) {
      const UINT state = CurrentState(i);
      if ((flags & LVNI_SELECTED) != 0 && (state & LVIS_SELECTED) == 0) continue;
      if ((flags & LVNI_FOCUSED) != 0 && (state & LVIS_FOCUSED) == 0) continue;
      return i;
    }
    return -1;
  }

  void ReportStatesNow() {
    if (suppress_ || reporting_ || static_cast<ListWidget*>(List())->gathering) return;
    reporting_ = true;
    QTreeWidget* list = List();
    struct Change {
      int item;
      UINT before;
      UINT after;
    };
    std::vector<Change> losing, gaining;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = list->topLevelItem(i);
      const UINT before = item->data(0, kStateRole).toUInt();
      const UINT after = CurrentState(i);
      if (before == after) continue;
      item->setData(0, kStateRole, after);
      ((after & ~before) != 0 ? gaining : losing).push_back({i, before, after});
    }
    losing.insert(losing.end(), gaining.begin(), gaining.end());
    for (const Change& change : losing) {
      if (!IsWindow(hwnd) || change.item >= list->topLevelItemCount()) break;
      NMLISTVIEW notification = {};
      notification.iItem = change.item;
      notification.uChanged = LVIF_STATE;
      notification.uOldState = change.before;
      notification.uNewState = change.after;
      notification.lParam = static_cast<LPARAM>(list->topLevelItem(change.item)->data(0, kDataRole).toLongLong());
      NotifyParent(hwnd, &notification.hdr, LVN_ITEMCHANGED);
    }
    reporting_ = false;
  }

  friend class ListWidget;
  DWORD extended_ = 0;
  std::vector<Qt::Alignment> alignments_;
  bool suppress_ = false;
  bool reporting_ = false;
};

void ListSurface::ReportStates() { ReportStatesNow(); }

void ListWidget::Gather(const std::function<void()>& handle) {
  const bool outer = !gathering;
  gathering = true;
  handle();
  if (!outer) return;
  gathering = false;
  surface_->ReportStates();
}

void ListWidget::paintEvent(QPaintEvent* event) {
  NMLVCUSTOMDRAW draw;
  prepaintResult = surface_->CustomDraw(CDDS_PREPAINT, -1, 0, viewport()->rect(), &draw);
  QTreeWidget::paintEvent(event);
}

void CellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem cell = option;
  const int row = index.row();
  const int column = index.column();
  COLORREF text = CLR_DEFAULT;
  if ((list_->prepaintResult & CDRF_NOTIFYITEMDRAW) != 0) {
    NMLVCUSTOMDRAW draw;
    if (column == 0) {
      itemResult_ = surface_->CustomDraw(CDDS_ITEMPREPAINT, row, 0, option.rect, &draw);
      itemText_ = draw.clrText;
    }
    text = itemText_;
    if ((itemResult_ & CDRF_NOTIFYSUBITEMDRAW) != 0) {
      const DWORD result = surface_->CustomDraw(CDDS_ITEMPREPAINT | CDDS_SUBITEM, row, column, option.rect, &draw);
      if (draw.clrText != CLR_DEFAULT) text = draw.clrText;
      if ((result & CDRF_SKIPDEFAULT) != 0) return;
    }
  }
  if (text != CLR_DEFAULT) {
    cell.palette.setColor(QPalette::Text, ToQColor(text));
    cell.palette.setColor(QPalette::HighlightedText, ToQColor(text));
  }
  QStyledItemDelegate::paint(painter, cell, index);
  if ((surface_->ExtendedStyle() & LVS_EX_GRIDLINES) != 0) {
    painter->save();
    painter->setPen(QColor(208, 208, 208));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
    painter->restore();
  }
}

}  // namespace

void RegisterListView() { RegisterControlClass<ListSurface>(WC_LISTVIEWW); }

}  // namespace ui
