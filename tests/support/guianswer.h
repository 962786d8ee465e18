#pragma once
// Answers the next modal question box as a user would: presses the button with the given text once the
// box is up, and keeps the question's text for the test to read.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <memory>

namespace vr::test {

class TQuestionAnswer {
public:
    explicit TQuestionAnswer(QString button) : button_(std::move(button)) {
        timer_->setInterval(10);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button_) {
                    question_ = box->text();
                    timer_->stop();
                    b->click();
                    return;
                }
        });
        timer_->start();
    }
    // The question that was answered; empty when none came up.
    const QString& Question() const { return question_; }

private:
    QString button_;
    QString question_;
    std::unique_ptr<QTimer> timer_ = std::make_unique<QTimer>();
};

} // namespace vr::test
