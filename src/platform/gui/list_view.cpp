/*
 * Provides a table view over a flat model whose rows each hold up to kColumns texts and foreground
 * brushes. Each ListItem knows its model and its row index, and its setters store the value and
 * then call cellChanged, which emits dataChanged for that one cell. The model keeps each distinct
 * brush once, and an item names it by a byte counted from 1, where 0 means the default colour.
 * ListView owns the model, fixes its look (single row selection, no editing, no grid) and keeps
 * the row height fitted to the font.
 */
#include "platform/gui/list_view.h"

#include <QEvent>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionViewItem>

QString ListItem::text(int column) const
{
    // A column outside 0..kColumns-1 reads as empty text, and the setters ignore writes to one.
    return column >= 0 && column < kColumns ? texts_[size_t(column)] : QString();
}

void ListItem::setText(int column, const QString& text)
{
    if (column < 0 || column >= kColumns) return;
    texts_[size_t(column)] = text;
    model_->cellChanged(*this, column, Qt::DisplayRole);
}

QBrush ListItem::foreground(int column) const
{
    // A stored 0 means no brush was set; any other value is one past the brush's position in the
    // model's list.
    if (column < 0 || column >= kColumns || brushes_[size_t(column)] == 0) return {};
    return model_->brushes_[brushes_[size_t(column)] - 1];
}

void ListItem::setForeground(int column, const QBrush& brush)
{
    if (column < 0 || column >= kColumns) return;
    // NoBrush returns the cell to the default colour instead of taking a slot in the brush list.
    brushes_[size_t(column)] = brush.style() == Qt::NoBrush ? 0 : model_->brushIndex(brush);
    model_->cellChanged(*this, column, Qt::ForegroundRole);
}

// data() reads neither field, so no change is signalled.
void ListItem::setAdded(qint64 msecs, quint8 tag)
{
    addedMSecs_ = msecs;
    tag_ = tag;
}

QString ListHeader::text(int column) const
{
    return model_.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

void ListHeader::setText(int column, const QString& text)
{
    // Goes through the model, so headerDataChanged reaches the view.
    model_.setHeaderData(column, Qt::Horizontal, text, Qt::DisplayRole);
}

int ListModel::rowCount(const QModelIndex& parent) const
{
    // The model is flat: a valid parent has no rows and no columns.
    return parent.isValid() ? 0 : int(rows_.size());
}

int ListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columns();
}

QVariant ListModel::data(const QModelIndex& index, int role) const
{
    const ListItem* cells = row(index.row());
    // An invalid index finds no row, and only the display and foreground roles carry data.
    if (!cells || index.column() >= ListItem::kColumns) return {};
    if (role == Qt::DisplayRole) return cells->text(index.column());
    if (role == Qt::ForegroundRole) {
        const QBrush brush = cells->foreground(index.column());
        return brush.style() == Qt::NoBrush ? QVariant() : QVariant(brush);
    }
    return {};
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columns()) return {};
    return captions_[size_t(section)];
}

bool ListModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role)
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columns()) return false;
    captions_[size_t(section)] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}

Qt::ItemFlags ListModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

ListItem* ListModel::row(int index)
{
    return index >= 0 && index < int(rows_.size()) ? &rows_[size_t(index)] : nullptr;
}

const ListItem* ListModel::row(int index) const
{
    return index >= 0 && index < int(rows_.size()) ? &rows_[size_t(index)] : nullptr;
}

ListItem& ListModel::append(const QStringList& texts)
{
    const int index = int(rows_.size());
    // The row is announced before it is added, as Qt's models require; the item keeps its index
    // for later cell notices.
    beginInsertRows({}, index, index);
    ListItem& added = rows_.emplace_back(ListItem(*this, index));
    // Texts past kColumns are dropped and missing ones stay empty. They are written directly
    // because the insertion already tells views about the new row.
    for (int column = 0; column < ListItem::kColumns && column < texts.size(); ++column)
        added.texts_[size_t(column)] = texts[column];
    endInsertRows();
    return added;
}

void ListModel::clearRows()
{
    beginResetModel();
    rows_.clear();
    // The brush list is emptied along with the rows, so its indices only ever name brushes of
    // current rows.
    brushes_.clear();
    endResetModel();
}

void ListModel::setColumns(const QStringList& captions)
{
    beginResetModel();
    // Captions past kColumns are dropped, and the reset makes views rebuild their columns.
    captions_.assign(captions.begin(), captions.begin() + std::min<qsizetype>(captions.size(), ListItem::kColumns));
    endResetModel();
}

void ListModel::cellChanged(const ListItem& changed, int column, int role)
{
    const QModelIndex cell = index(changed.index_, column);
    emit dataChanged(cell, cell, {role});
}

quint8 ListModel::brushIndex(const QBrush& brush)
{
    // Equal brushes share one slot, found by a linear search.
    for (size_t i = 0; i < brushes_.size(); ++i)
        if (brushes_[i] == brush) return quint8(i + 1);
    // A byte names 255 colours; beyond them (the list uses three) the last stands in.
    if (brushes_.size() >= 255) return 255;
    brushes_.push_back(brush);
    return quint8(brushes_.size());
}

ListView::ListView(QWidget* parent) : QTableView(parent)
{
    setModel(&model_);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setSectionsClickable(false);
    setCornerButtonEnabled(false);
    setShowGrid(false);
    setWordWrap(false);
    setTabKeyNavigation(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    FitRowHeightToFont();
}

int ListView::indexOfTopLevelItem(const ListItem* row) const
{
    // Gives -1 for null, or for an item that is not at its recorded row in this view's model, such
    // as one from another list.
    if (!row) return -1;
    const int index = row->index_;
    return model_.row(index) == row ? index : -1;
}

ListItem* ListView::AddRow(const QStringList& texts)
{
    return &model_.append(texts);
}

void ListView::scrollToItem(const ListItem* row)
{
    const int index = indexOfTopLevelItem(row);
    // An item this view does not hold is ignored.
    if (index >= 0) scrollTo(model_.index(index, 0));
}

void ListView::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    // A new font changes the item height, so the rows are measured again.
    if (event->type() == QEvent::FontChange) FitRowHeightToFont();
}

// Every row as high as the style makes a one-line text item, as in a tree
// view of uniform rows.
void ListView::FitRowHeightToFont()
{
    // Measures a one-character display item in the view's own item style.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = QStringLiteral("0");
    const int height = style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).height();
    // The minimum is lowered first so that the header does not keep rows above the measured
    // height.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(height);
}
