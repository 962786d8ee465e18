#pragma once
// The lamp of a worker's state on the queue pages: a green circle while it runs ("R", "EJ"), a green
// rounded square while it waits ("IDLE"), a red rounded square once it ended ("T"), as it starts.
#include <QWidget>

#include <string>

namespace vr {

class TStatusShape : public QWidget {
    Q_OBJECT
public:
    explicit TStatusShape(QWidget* parent = nullptr);
    // Any other word leaves the lamp as it is.
    void SetStatus(const std::string& word);
    bool Circle() const { return circle_; }
    QColor Colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool circle_ = false;
    QColor colour_;
};

} // namespace vr
