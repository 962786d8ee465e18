#include "app/guistyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHeaderView>
#include <QRawFont>
#include <QTableView>

namespace vr {

QColor ColorFromBgr(unsigned bgr) {
    return QColor(static_cast<int>(bgr & 0xff), static_cast<int>((bgr >> 8) & 0xff),
                  static_cast<int>((bgr >> 16) & 0xff));
}

namespace {
bool HasChinese(const QFont& font) {
    const QRawFont raw = QRawFont::fromFont(font);
    // "发送" and "收件箱": common characters of the window's own captions.
    for (const char32_t c : {U'发', U'送', U'收', U'件', U'箱'})
        if (!raw.supportsCharacter(c))
            return false;
    return true;
}
} // namespace

QFont ChineseUiFont() {
    QFont font = QApplication::font();
    if (HasChinese(font))
        return font;
    // Well-known sans-serif families first, then whatever the system lists for Simplified Chinese.
    QStringList families = {"Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei",
                            "WenQuanYi Zen Hei", "AR PL UMing CN"};
    families += QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& family : families) {
        QFont candidate = font;
        candidate.setFamilies({family});
        if (QFontDatabase::hasFamily(family) && HasChinese(candidate))
            return candidate;
    }
    return font;
}

void SetCreamBackground(QWidget& w) {
    QPalette p = w.palette();
    p.setColor(QPalette::Window, ColorFromBgr(ColorCream));
    w.setPalette(p);
    w.setAutoFillBackground(true);
}

void ApplyListLook(QAbstractItemView& view) {
    view.setAlternatingRowColors(true);
    QPalette p = view.palette();
    p.setColor(QPalette::Base, ColorFromBgr(ColorCream));
    p.setColor(QPalette::AlternateBase, ColorFromBgr(ColorListAlternate));
    view.setPalette(p);
    if (auto* table = qobject_cast<QTableView*>(&view)) {
        table->verticalHeader()->hide();
        table->verticalHeader()->setMinimumSectionSize(ListRowHeight);
        table->verticalHeader()->setDefaultSectionSize(ListRowHeight);
        table->horizontalHeader()->setStyleSheet(QString("QHeaderView::section { background-color: %1; }")
                                                     .arg(ColorFromBgr(ColorListTitle).name()));
    }
}

} // namespace vr
