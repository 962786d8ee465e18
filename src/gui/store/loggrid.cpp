#include "store/loggrid.h"

#include <QHeaderView>

#include "store/listviews.h"

namespace vr {

namespace {
constexpr int TimeColumnWidth = 95;
}

TLogGrid::TLogGrid(QWidget* parent) : QTableWidget(0, 2, parent) {
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    setEditTriggers(NoEditTriggers);
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setWordWrap(false);
    setColumnWidth(0, TimeColumnWidth);
}

void TLogGrid::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    // The time column takes its text whatever the window's font ("mm-dd hh:nn:ss" and the cell's margins).
    setColumnWidth(0, std::max(TimeColumnWidth, fontMetrics().horizontalAdvance("00-00 00:00:00") + 12));
    setColumnWidth(1, std::max(0, viewport()->width() - columnWidth(0)));
}

void TLogGrid::AddLog(const std::string& text) {
    if (const int trim = LogRowsToTrim(rowCount()); trim > 0)
        model()->removeRows(0, trim);
    const int row = rowCount();
    insertRow(row);
    setItem(row, 0, new QTableWidgetItem(QString::fromStdString(LogTimeText(clock_()))));
    setItem(row, 1, new QTableWidgetItem(QString::fromStdString(text)));
    setCurrentCell(row, 1);
    scrollToItem(item(row, 1));
}

} // namespace vr
