#pragma once
// The list view control the results list is shown in: rows of four text
// cells, each cell with its own text colour, appended for as long as a
// multi-ping runs (a day is 86,400 rows). The rows live compactly in a model
// of their own under a table view, which lays out only what it shows: adding
// a row costs the same however long the list is (a tree view lays every row
// out again), and a row holds only its texts, a colour index per cell and
// when it was added. The calls are named as a tree widget's for its
// top-level items.

#include <QAbstractTableModel>
#include <QBrush>
#include <QDateTime>
#include <QTableView>
#include <array>
#include <deque>
#include <vector>

class ListModel;

// One row of the list. Changes through it reach the view at once.
class ListItem {
public:
    static constexpr int kColumns = 4;

    QString text(int column) const;
    void setText(int column, const QString& text);
    // The cell's text colour; a brush of style NoBrush when none was set.
    QBrush foreground(int column) const;
    void setForeground(int column, const QBrush& brush);
    int columnCount() const { return kColumns; }

    // When the row was added (milliseconds since the epoch) and a small tag
    // of the caller's; 0 and 0 until set.
    qint64 addedMSecs() const { return addedMSecs_; }
    quint8 tag() const { return tag_; }
    void setAdded(qint64 msecs, quint8 tag);

private:
    friend class ListModel;
    friend class ListView;
    ListItem(ListModel& model, int index) : model_(&model), index_(index) {}

    ListModel* model_;
    int index_;
    quint8 tag_ = 0;
    std::array<quint8, kColumns> brushes_{};  // 0: none, else an index into the model's brushes + 1
    qint64 addedMSecs_ = 0;
    std::array<QString, kColumns> texts_;
};

// The captions above the columns, as a header item of a tree widget has them.
class ListHeader {
public:
    explicit ListHeader(ListModel& model) : model_(model) {}
    QString text(int column) const;
    void setText(int column, const QString& text);

private:
    ListModel& model_;
};

class ListModel final : public QAbstractTableModel {
public:
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    ListItem* row(int index);
    const ListItem* row(int index) const;
    ListItem& append(const QStringList& texts);
    void clearRows();
    void setColumns(const QStringList& captions);
    int columns() const { return int(captions_.size()); }

private:
    friend class ListItem;
    void cellChanged(const ListItem& row, int column, int role);
    quint8 brushIndex(const QBrush& brush);

    std::deque<ListItem> rows_;
    std::vector<QString> captions_;
    std::vector<QBrush> brushes_;  // the few distinct text colours in use
};

class ListView : public QTableView {
    Q_OBJECT

public:
    explicit ListView(QWidget* parent = nullptr);

    int topLevelItemCount() const { return model_.rowCount(); }
    ListItem* topLevelItem(int index) { return model_.row(index); }
    const ListItem* topLevelItem(int index) const { return model_.row(index); }
    int indexOfTopLevelItem(const ListItem* row) const;
    // Appends a row with these texts (missing cells empty) and returns it.
    ListItem* AddRow(const QStringList& texts = {});
    void clear() { model_.clearRows(); }
    ListHeader* headerItem() { return &header_; }
    const ListHeader* headerItem() const { return &header_; }
    void setHeaderLabels(const QStringList& captions) { model_.setColumns(captions); }
    int columnCount() const { return model_.columns(); }
    QHeaderView* header() const { return horizontalHeader(); }
    void scrollToItem(const ListItem* row);

protected:
    void changeEvent(QEvent* event) override;

private:
    void FitRowHeightToFont();

    ListModel model_;
    ListHeader header_{model_};
};
