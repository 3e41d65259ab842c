#include "platform/gui/user32.h"

#include "platform/gui/list_view.h"

#include <QHeaderView>
#include <QPointer>
#include <QStyle>
#include <cmath>
#include <vector>

namespace user32 {

namespace {

QPointer<QWidget>& lockedWindow()
{
    static QPointer<QWidget> window;
    return window;
}

// The widest cell seen in each column of one list, measured once per row so
// that sizing stays cheap however long the list grows. Lives as a child of the
// list; forgets everything when rows are removed.
class ColumnWidths : public QObject {
public:
    explicit ColumnWidths(ListView& list) : QObject(&list), list_(list)
    {
        setObjectName(kName);
        QAbstractItemModel* model = list.model();
        connect(model, &QAbstractItemModel::rowsRemoved, this, &ColumnWidths::forget);
        connect(model, &QAbstractItemModel::modelReset, this, &ColumnWidths::forget);
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& from, const QModelIndex& to) { remeasure(from.row(), to.row()); });
    }

    static ColumnWidths& of(ListView& list)
    {
        auto* widths = list.findChild<QObject*>(kName, Qt::FindDirectChildrenOnly);
        return widths ? static_cast<ColumnWidths&>(*widths) : *new ColumnWidths(list);
    }

    int widestCell(int column)
    {
        if (font_ != list_.font()) forget();
        for (; measuredRows_ < list_.topLevelItemCount(); ++measuredRows_) measureRow(measuredRows_);
        return column < int(widest_.size()) ? widest_[size_t(column)] : 0;
    }

private:
    static inline const QString kName = QStringLiteral("hopscan-column-widths");

    void forget()
    {
        widest_.clear();
        measuredRows_ = 0;
        font_ = list_.font();
    }

    // A changed cell can only widen its column; shrinking waits for the next clear.
    void remeasure(int first, int last)
    {
        for (int row = first; row <= last && row < measuredRows_; ++row) measureRow(row);
    }

    void measureRow(int row)
    {
        const ListItem* item = list_.topLevelItem(row);
        if (!item) return;
        // Fractional advances: a width rounded down would elide the text it was measured for.
        const QFontMetricsF metrics(list_.font());
        const int margin = 2 * (list_.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list_) + 1);
        if (int(widest_.size()) < item->columnCount()) widest_.resize(size_t(item->columnCount()), 0);
        for (int column = 0; column < item->columnCount(); ++column)
            widest_[size_t(column)] =
                std::max(widest_[size_t(column)],
                         int(std::ceil(metrics.horizontalAdvance(item->text(column)))) + margin);
    }

    ListView& list_;
    std::vector<int> widest_;
    int measuredRows_ = 0;
    QFont font_;
};

}  // namespace

bool LockWindowUpdate(QWidget* window)
{
    QPointer<QWidget>& locked = lockedWindow();
    if (!window) {
        if (locked) locked->setUpdatesEnabled(true);
        locked = nullptr;
        return true;
    }
    if (locked && locked != window) return false;
    locked = window;
    window->setUpdatesEnabled(false);
    return true;
}

intptr_t SendMessageA(QWidget* window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    auto* list = qobject_cast<ListView*>(window);
    if (!list || message != LVM_SETCOLUMNWIDTH || int(wParam) >= list->columnCount()) return 0;
    const int column = int(wParam);
    int width = int(lParam);
    if (lParam == LVSCW_AUTOSIZE_USEHEADER)
        width = std::max(list->header()->sectionSizeHint(column),
                         ColumnWidths::of(*list).widestCell(column));
    if (width < 0) return 0;
    list->setColumnWidth(column, width);
    return 1;
}

}  // namespace user32
