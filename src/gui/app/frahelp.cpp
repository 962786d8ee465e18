#include "app/frahelp.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>

#include "base/vr_const.h"

namespace vr {

namespace {
const char* AboutText = "Vostrel 0.1\n"
                        "用邮箱存放和传送文件: 打包分卷, 逐封发送, 按批次接收并还原。\n"
                        "SMTP / IMAP over TLS, SQLite, 7-Zip";
}

void TPicturePanel::paintEvent(QPaintEvent*) {
    // The program's picture: a letter on a sky gradient, drawn to fit whatever size the panel has.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    QLinearGradient sky(r.topLeft(), r.bottomLeft());
    sky.setColorAt(0, QColor(0x3a, 0x7b, 0xd5));
    sky.setColorAt(1, QColor(0xd6, 0xe9, 0xff));
    p.fillRect(r, sky);
    const QRectF letter(r.width() * 0.3, r.height() * 0.25, r.width() * 0.4, r.height() * 0.5);
    p.setPen(QPen(QColor(0x20, 0x40, 0x70), std::max(1.0, r.height() / 100)));
    p.setBrush(QColor(0xff, 0xfb, 0xf0));
    p.drawRect(letter);
    QPainterPath flap;
    flap.moveTo(letter.topLeft());
    flap.lineTo(letter.center().x(), letter.top() + letter.height() * 0.55);
    flap.lineTo(letter.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

TFrame_Help::TFrame_Help(QWidget* parent) : THostedView(parent) {
    Memo_About = new QTextEdit(this);
    Memo_About->setReadOnly(true);
    Memo_About->setPlainText(QString::fromUtf8(AboutText));
    Memo_About->selectAll();
    Memo_About->setAlignment(Qt::AlignRight);
    Memo_About->moveCursor(QTextCursor::Start);
    Memo_About->setMaximumHeight(Memo_About->fontMetrics().lineSpacing() * 4 + 12);
    Panel_Image = new TPicturePanel(this);
    Panel_Image->setMinimumHeight(120);
    Memo_Help = new QPlainTextEdit(this);
    Memo_Help->setReadOnly(true);
    QStringList lines;
    for (const std::string& line : OptionLists().help)
        lines << QString::fromStdString(line);
    Memo_Help->setPlainText(lines.join('\n'));

    auto* rows = new QVBoxLayout(this);
    rows->addWidget(Memo_About);
    rows->addWidget(Panel_Image, 1);
    rows->addWidget(Memo_Help, 2);
}

} // namespace vr
