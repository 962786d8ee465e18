#include "store/listview.h"

#include <QHeaderView>

#include <algorithm>

#include "app/guistyle.h"
#include "mail/maildate.h"

namespace vr {

namespace {
Qt::Alignment AlignmentOf(int code) {
    switch (code) {
    case ColAlignRight:
        return Qt::AlignRight | Qt::AlignVCenter;
    case ColAlignCenter:
        return Qt::AlignHCenter | Qt::AlignVCenter;
    default:
        return Qt::AlignLeft | Qt::AlignVCenter;
    }
}
} // namespace

void TListModel::SetRows(TDbResult rows, std::vector<TShowColCfg> layout, TDrawnColumns drawn) {
    beginResetModel();
    rows_ = std::move(rows);
    layout_ = std::move(layout);
    drawn_ = std::move(drawn);
    entryOf_.assign(rows_.columns.size(), -1);
    for (size_t e = 0; e < layout_.size(); ++e) {
        const int c = rows_.ColumnIndex(layout_[e].fieldName);
        if (c >= 0)
            entryOf_[static_cast<size_t>(c)] = static_cast<int>(e);
    }
    SortRows();
    endResetModel();
}

const TShowColCfg* TListModel::Entry(int column) const {
    if (column < 0 || static_cast<size_t>(column) >= entryOf_.size() ||
        entryOf_[static_cast<size_t>(column)] < 0)
        return nullptr;
    return &layout_[static_cast<size_t>(entryOf_[static_cast<size_t>(column)])];
}

int TListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.Size());
}

int TListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.columns.size());
}

size_t TListModel::RowAt(int listRow) const {
    const auto r = static_cast<size_t>(listRow);
    return r < order_.size() ? order_[r] : r;
}

void TListModel::sort(int column, Qt::SortOrder order) {
    const bool valid = column >= 0 && static_cast<size_t>(column) < rows_.columns.size();
    emit layoutAboutToBeChanged();
    sortColumn_ = valid ? rows_.columns[static_cast<size_t>(column)] : std::string();
    sortOrder_ = order;
    SortRows();
    emit layoutChanged();
}

void TListModel::SortRows() {
    order_.clear();
    // A drawn column sorts by the values its text shows.
    std::vector<int> keys;
    if (const auto drawn = drawn_.find(sortColumn_); drawn != drawn_.end() && !drawn->second.sortBy.empty()) {
        for (const std::string& name : drawn->second.sortBy)
            if (const int k = rows_.ColumnIndex(name); k >= 0)
                keys.push_back(k);
    } else if (const int c = sortColumn_.empty() ? -1 : rows_.ColumnIndex(sortColumn_); c >= 0) {
        keys.push_back(c);
    }
    if (keys.empty())
        return;
    order_.resize(rows_.Size());
    for (size_t i = 0; i < order_.size(); ++i)
        order_[i] = i;
    // Numbers as numbers, texts as the user's language orders them; empty cells first. Equal rows keep
    // the statement's order.
    const auto number = [](const TDbValue& v) -> std::optional<double> {
        if (const auto* i = std::get_if<std::int64_t>(&v))
            return static_cast<double>(*i);
        if (const auto* d = std::get_if<double>(&v))
            return *d;
        return std::nullopt;
    };
    // -1, 0 or 1 as x sorts before, with or after y.
    const auto compare = [&](const TDbValue& x, const TDbValue& y) {
        const bool xNull = std::holds_alternative<std::nullptr_t>(x),
                   yNull = std::holds_alternative<std::nullptr_t>(y);
        if (xNull || yNull)
            return xNull == yNull ? 0 : (xNull ? -1 : 1);
        const auto nx = number(x), ny = number(y);
        if (nx && ny)
            return *nx < *ny ? -1 : (*ny < *nx ? 1 : 0);
        const int text =
            QString::fromStdString(ToText(x)).localeAwareCompare(QString::fromStdString(ToText(y)));
        return text < 0 ? -1 : (text > 0 ? 1 : 0);
    };
    const auto less = [&](size_t a, size_t b) {
        for (const int k : keys)
            if (const int order =
                    compare(rows_.rows[a][static_cast<size_t>(k)], rows_.rows[b][static_cast<size_t>(k)]))
                return order < 0;
        return false;
    };
    std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
        return sortOrder_ == Qt::AscendingOrder ? less(a, b) : less(b, a);
    });
}

QString TListModel::CellText(int row, int column) const {
    const size_t r = RowAt(row);
    const std::string& name = rows_.columns[static_cast<size_t>(column)];
    const TShowColCfg* e = Entry(column);
    if (const auto drawn = drawn_.find(name); drawn != drawn_.end() && drawn->second.text)
        return QString::fromStdString(drawn->second.text(rows_, r));
    if (rows_.IsNull(r, name))
        return {};
    if (e && e->displayFormat == ColFormatStamp)
        return QString::fromStdString(FormatStamp(e->displayFormat, rows_.AsDateTime(r, name)));
    if (e && e->displayFormat == ColFormatCount)
        return QString::fromStdString(FormatCount(rows_.AsInt64(r, name)));
    return QString::fromStdString(rows_.AsText(r, name));
}

QVariant TListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (role == Qt::DisplayRole)
        return CellText(index.row(), index.column());
    if (role == Qt::TextAlignmentRole) {
        const TShowColCfg* e = Entry(index.column());
        return QVariant::fromValue(AlignmentOf(e ? e->alignment : ColAlignLeft));
    }
    if (role == Qt::ForegroundRole && colour_) {
        if (auto c = colour_(rows_, RowAt(index.row()), rows_.columns[static_cast<size_t>(index.column())]))
            return *c;
    }
    return {};
}

QVariant TListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || static_cast<size_t>(section) >= rows_.columns.size())
        return {};
    const TShowColCfg* e = Entry(section);
    if (role == Qt::DisplayRole)
        return QString::fromStdString(e ? e->caption : rows_.columns[static_cast<size_t>(section)]);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(AlignmentOf(e ? e->titleAlignment : ColAlignLeft));
    return {};
}

TListView::TListView(QWidget* parent) : QTableView(parent) {
    setModel(&model_);
    setEditTriggers(NoEditTriggers);
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setShowGrid(true);
    setWordWrap(false);
    horizontalHeader()->setHighlightSections(false);
    ApplyListLook(*this);
    // A click on a column's title sorts by it, a second the other way, a third gives the statement's
    // order back; the list opens in the statement's order.
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    horizontalHeader()->setSortIndicatorClearable(true);
    setSortingEnabled(true);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int logical, int, int width) {
        const auto& columns = model_.Rows().columns;
        if (!applying_ && logical >= 0 && static_cast<size_t>(logical) < columns.size() && width > 0)
            widths_[columns[static_cast<size_t>(logical)]] = width;
    });
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TListView::CurrentRowChanged);
}

bool TListView::Open(std::optional<TDbResult> rows, const std::vector<TShowColCfg>& layout,
                     TDrawnColumns drawn) {
    const std::string key = keyColumn_.empty() ? std::string() : CurrentText(keyColumn_);
    const bool read = rows.has_value();
    model_.SetRows(rows ? std::move(*rows) : TDbResult{}, layout, std::move(drawn));
    ApplyLayout(layout);
    // The current row sits at the leftmost shown column, so the list does not scroll sideways.
    int current = 0;
    if (!key.empty())
        for (int r = 0; r < model_.rowCount(); ++r)
            if (model_.Rows().AsText(model_.RowAt(r), keyColumn_) == key) {
                current = r;
                break;
            }
    if (model_.rowCount() > 0)
        setCurrentIndex(model_.index(current, horizontalHeader()->logicalIndex(0)));
    emit CurrentRowChanged();
    return read;
}

void TListView::ApplyLayout(const std::vector<TShowColCfg>& layout) {
    const auto& columns = model_.Rows().columns;
    const std::vector<std::string> order = LayoutColumnOrder(columns, layout);
    QHeaderView* header = horizontalHeader();
    for (int c = 0; c < static_cast<int>(columns.size()); ++c)
        setColumnHidden(c, model_.Entry(c) == nullptr);
    // Shown columns first, in the layout's order; the hidden ones keep the rest.
    for (int visual = 0; visual < static_cast<int>(order.size()); ++visual) {
        const int logical = model_.Rows().ColumnIndex(order[static_cast<size_t>(visual)]);
        header->moveSection(header->visualIndex(logical), visual);
    }
    applying_ = true;
    for (const TShowColCfg& e : layout)
        if (const int c = model_.Rows().ColumnIndex(e.fieldName); c >= 0) {
            const auto user = widths_.find(e.fieldName);
            int width = user != widths_.end() ? user->second : e.width;
            // A drawn text may be longer than the layout planned ("[接收中] 3.7M / 3.7M"): the column
            // widens to it unless the user gave it a width.
            if (user == widths_.end() && model_.Drawn(e.fieldName))
                for (int r = 0; r < model_.rowCount(); ++r)
                    width = std::max(width, fontMetrics().horizontalAdvance(model_.CellText(r, c)) + 16);
            setColumnWidth(c, width);
        }
    applying_ = false;
    FitColumns();
}

void TListView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    FitColumns();
}

void TListView::FitColumns() {
    constexpr int MinimumWidth = 120;
    const int c = fitColumn_.empty() ? -1 : model_.Rows().ColumnIndex(fitColumn_);
    const TShowColCfg* entry = model_.Entry(c);
    if (!entry || widths_.contains(fitColumn_))
        return;
    int others = 0;
    for (int i = 0; i < model_.columnCount(); ++i)
        if (i != c && !isColumnHidden(i))
            others += columnWidth(i);
    applying_ = true;
    setColumnWidth(
        c, std::clamp(viewport()->width() - others, std::min(MinimumWidth, entry->width), entry->width));
    applying_ = false;
}

std::string TListView::ColumnWidthsText() const {
    std::string text;
    for (const auto& [name, width] : widths_)
        text += (text.empty() ? "" : ",") + name + ":" + std::to_string(width);
    return text;
}

void TListView::SetColumnWidthsText(const std::string& text) {
    for (const QString& item : QString::fromStdString(text).split(',', Qt::SkipEmptyParts)) {
        const qsizetype colon = item.lastIndexOf(':');
        bool ok = false;
        const int width = item.mid(colon + 1).toInt(&ok);
        if (colon <= 0 || !ok || width <= 0)
            continue;
        const std::string name = item.left(colon).toStdString();
        widths_[name] = width;
        if (const int c = model_.Rows().ColumnIndex(name); c >= 0) {
            applying_ = true;
            setColumnWidth(c, width);
            applying_ = false;
        }
    }
}

std::optional<std::int64_t> TListView::CurrentInt(const std::string& column) const {
    const QModelIndex current = currentIndex();
    if (!current.isValid() || model_.Rows().ColumnIndex(column) < 0)
        return std::nullopt;
    return model_.Rows().AsInt64(model_.RowAt(current.row()), column);
}

std::string TListView::CurrentText(const std::string& column) const {
    const QModelIndex current = currentIndex();
    if (!current.isValid() || model_.Rows().ColumnIndex(column) < 0)
        return {};
    return model_.Rows().AsText(model_.RowAt(current.row()), column);
}

QStringList TListView::ShownCaptions() const {
    QStringList captions;
    const QHeaderView* header = horizontalHeader();
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (!isColumnHidden(logical))
            captions << model_.headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    return captions;
}

TDrawnColumns BatchProgressColumn() {
    return {{"progress",
             {[](const TDbResult& rows, size_t row) {
                  return ProgressText(rows.AsInt64(row, "finishedmasize"), rows.AsInt64(row, "basize"));
              },
              {"finishedmasize", "basize"}}}};
}

TDrawnColumns TrashSizeColumn() {
    return {{"basizem",
             {[](const TDbResult& rows, size_t row) { return BatchSizeText(rows.AsInt64(row, "basize")); },
              {"basize"}}}};
}

} // namespace vr
