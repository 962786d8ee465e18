#pragma once
// The lists of the views: a read-only table over the rows of one store statement, shown with a column
// layout of the core (captions, widths, hidden columns, order, alignment, display formats).
#include <QAbstractTableModel>
#include <QColor>
#include <QTableView>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/dbaccess.h"
#include "store/listviews.h"

namespace vr {

// Text of a drawn cell (the progress column), from the row's values.
using TCellText = std::function<std::string(const TDbResult& rows, size_t row)>;
// A column whose cells the view writes from other values of the row (the progress column, the trash's
// size): its text, and the columns it sorts by, so that a click on its title orders the rows by what
// the cells show, not by the statement's placeholder.
struct TDrawnColumn {
    TCellText text;
    std::vector<std::string> sortBy;
};
using TDrawnColumns = std::map<std::string, TDrawnColumn>;
// Text colour of a cell from the row's values; nothing keeps the list's colour. A selected cell always
// shows the selection's colours.
using TCellColour =
    std::function<std::optional<QColor>(const TDbResult& rows, size_t row, const std::string& column)>;

class TListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void SetRows(TDbResult rows, std::vector<TShowColCfg> layout, TDrawnColumns drawn);
    const TDbResult& Rows() const { return rows_; }
    bool Drawn(const std::string& column) const { return drawn_.contains(column); }
    // The layout entry of a result column, or none when the column stays hidden.
    const TShowColCfg* Entry(int column) const;
    void SetCellColour(TCellColour colour) { colour_ = std::move(colour); }
    // The result row shown at a list row: the rows keep the statement's order until a column is sorted.
    size_t RowAt(int listRow) const;
    // Sorts the shown rows by a column; -1 gives the statement's order back. Kept across SetRows.
    void sort(int column, Qt::SortOrder order) override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QString CellText(int row, int column) const;

private:
    TDbResult rows_;
    std::vector<TShowColCfg> layout_;
    std::vector<int> entryOf_; // by result column: index into layout_, or -1
    void SortRows();

    TDrawnColumns drawn_;
    TCellColour colour_;
    std::vector<size_t> order_; // result row by list row; empty: the statement's order
    std::string sortColumn_;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

class TListView : public QTableView {
    Q_OBJECT
public:
    explicit TListView(QWidget* parent = nullptr);

    // Shows the rows a store list read, with the layout; the first row becomes current, or the row that
    // was current before when a key column is set and its row is still listed. False, with an empty
    // list, when the store could not read them.
    bool Open(std::optional<TDbResult> rows, const std::vector<TShowColCfg>& layout,
              TDrawnColumns drawn = {});
    int RowCount() const { return model_.rowCount(); }
    // A value of the current row; nothing when the list has no current row.
    std::optional<std::int64_t> CurrentInt(const std::string& column) const;
    std::string CurrentText(const std::string& column) const;
    // Captions of the shown columns, left to right.
    QStringList ShownCaptions() const;
    const TListModel& Model() const { return model_; }
    // The column that names a row (its batch), so that a reopening keeps the user's row: a list
    // reopened while a worker changes the store must not move the selection under the user's hand.
    void SetKeyColumn(std::string column) { keyColumn_ = std::move(column); }
    // Kept across openings.
    void SetCellColour(TCellColour colour) { model_.SetCellColour(std::move(colour)); }
    // The widths the user gave columns, by column name ("subject:300,basizem:60"); they replace the
    // layout's widths at every opening.
    // A column that narrows (down to a minimum) so that all shown columns fit the list's width, unless the
    // user gave it a width.
    void SetFitColumn(std::string column) { fitColumn_ = std::move(column); }
    std::string ColumnWidthsText() const;
    void SetColumnWidthsText(const std::string& text);

signals:
    void CurrentRowChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void FitColumns();
    void ApplyLayout(const std::vector<TShowColCfg>& layout);

    TListModel model_;
    std::string keyColumn_;
    std::map<std::string, int> widths_; // set by the user
    bool applying_ = false;
    std::string fitColumn_;
};

// The progress column of the outbox and inbox lists: the done part over the batch size.
TDrawnColumns BatchProgressColumn();
// The trash's size column: the batch size with one decimal, as the other lists show sizes.
TDrawnColumns TrashSizeColumn();

} // namespace vr
