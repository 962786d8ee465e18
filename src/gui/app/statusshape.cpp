#include "app/statusshape.h"

#include <QPainter>

#include "base/vr_const.h"

namespace vr {

namespace {
QColor ToColor(const TRgb& c) {
    return QColor(c.r, c.g, c.b);
}
} // namespace

TStatusShape::TStatusShape(QWidget* parent) : QWidget(parent), colour_(ToColor(ColorRed)) {
    setFixedSize(24, 24);
}

void TStatusShape::SetStatus(const std::string& word) {
    const TStatusLamp lamp = StatusLamp(word);
    if (!lamp.known)
        return;
    circle_ = word == StatusRunning || word == StatusBusyJob;
    colour_ = ToColor(lamp.color);
    update();
}

void TStatusShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(colour_);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (circle_)
        p.drawEllipse(r);
    else
        p.drawRoundedRect(r, 5, 5);
}

} // namespace vr
