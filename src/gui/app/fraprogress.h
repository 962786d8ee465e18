#pragma once
// The transfer progress strip of the outbox and inbox views: subject, bytes done of total, time left,
// speed and a bar. Hidden while no transfer runs.
#include <QWidget>

#include <cstdint>
#include <string>

#include "base/worker.h"

class QLabel;
class QProgressBar;

namespace vr {

// "剩余时间:   1h02m03s"; four blanks when no time is left to show.
QString RemainingTimeText(std::int64_t seconds);
// A transfer rate with its unit: "800 B/s", "512.0 kB/s", "19.0 MB/s" (units of 1024).
QString RateText(std::int64_t bytesPerSecond);

class TFrame_Progress : public QWidget {
    Q_OBJECT
public:
    explicit TFrame_Progress(QWidget* parent = nullptr);

    // The handler of a transfer worker's progress report.
    void ShowProgress(const TTransferProgress& progress);
    const std::string& Guid() const { return guid_; }

signals:
    // The bar's percentage after each report; -1 when the strip hides (no transfer).
    void PercentShown(int percent);

public:
    QLabel* Label_MailSubject = nullptr;
    QLabel* Label_Bytes = nullptr;
    QLabel* Label_TimeLeft = nullptr;
    QLabel* Label_Speed = nullptr;
    QProgressBar* ProgressBar = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string guid_;
};

} // namespace vr
