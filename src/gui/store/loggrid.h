#pragma once
// The log every worker view shows: two columns, the time "mm-dd hh:nn:ss" and the text; the newest line
// is current and in view, and the oldest lines go in one step when the grid grows too long.
#include <QTableWidget>

#include <functional>
#include <string>

#include "base/tdatetime.h"

namespace vr {

class TLogGrid : public QTableWidget {
    Q_OBJECT
public:
    explicit TLogGrid(QWidget* parent = nullptr);
    void AddLog(const std::string& text);
    // The clock of the time column; tests fix it.
    void SetClock(std::function<TDateTime()> clock) { clock_ = std::move(clock); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::function<TDateTime()> clock_ = Now;
};

} // namespace vr
