#include "app/fraprogress.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/transferrate.h"
#include "base/vr_const.h"
#include "mail/maildate.h"

namespace vr {

QString RemainingTimeText(std::int64_t seconds) {
    if (seconds <= 0)
        return "    ";
    return QString::fromUtf8("剩余时间") + LogSep + QString::fromStdString(FormatTimeLeft(seconds));
}

QString RateText(std::int64_t bytesPerSecond) {
    return QString::fromStdString(FormatRate(bytesPerSecond));
}

TFrame_Progress::TFrame_Progress(QWidget* parent) : QWidget(parent) {
    Label_MailSubject = new QLabel(this);
    Label_Bytes = new QLabel(this);
    Label_TimeLeft = new QLabel(this);
    Label_Speed = new QLabel(this);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(false);

    auto* upper = new QHBoxLayout;
    upper->addWidget(Label_MailSubject, 1);
    upper->addWidget(Label_Bytes);
    upper->addSpacing(5);
    upper->addWidget(Label_TimeLeft);
    auto* lower = new QHBoxLayout;
    lower->addWidget(Label_Speed, 1);
    lower->addWidget(ProgressBar);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(4, 2, 4, 2);
    rows->addLayout(upper);
    rows->addLayout(lower);

    Label_MailSubject->installEventFilter(this);
    Label_Bytes->hide();
    hide();
}

void TFrame_Progress::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ProgressBar->setFixedWidth(static_cast<int>(std::lround(width() * 0.67)));
}

bool TFrame_Progress::eventFilter(QObject* watched, QEvent* event) {
    // A double click on the subject shows or hides the byte count.
    if (watched == Label_MailSubject && event->type() == QEvent::MouseButtonDblClick)
        Label_Bytes->setVisible(!Label_Bytes->isVisible());
    return QWidget::eventFilter(watched, event);
}

void TFrame_Progress::ShowProgress(const TTransferProgress& p) {
    guid_ = p.guid;
    Label_MailSubject->setText(QString::fromStdString(p.subject));
    Label_Bytes->setText(
        QString::fromStdString(FormatCount(p.doneBytes) + " / " + FormatCount(p.totalBytes)));
    Label_Speed->setText(RateText(p.speed));
    Label_TimeLeft->setText(RemainingTimeText(p.secondsLeft));
    const std::int64_t percent = p.totalBytes > 0 ? p.doneBytes * 100 / p.totalBytes : 0;
    ProgressBar->setValue(static_cast<int>(std::clamp<std::int64_t>(percent, 0, 100)));
    setVisible(!p.subject.empty());
    emit PercentShown(p.subject.empty() ? -1 : ProgressBar->value());
}

} // namespace vr
