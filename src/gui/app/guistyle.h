#pragma once
// The program's common look: the cream background, the list colours and row height, and a font that
// has the Chinese characters every text of the program is written in.
#include <QColor>
#include <QFont>

class QAbstractItemView;
class QWidget;

namespace vr {

// Colours given as the 0x00BBGGRR numbers of the program's first platform.
QColor ColorFromBgr(unsigned bgr);
inline const unsigned ColorCream = 15793151;     // window and list background
inline const unsigned ColorListTitle = 16643566; // title row of the lists
inline const unsigned ColorListAlternate = 15463403;
inline constexpr int ListRowHeight = 25;

// The application font, or a family of the same kind that has Chinese glyphs when it has none.
QFont ChineseUiFont();
// Cream background for a window or frame.
void SetCreamBackground(QWidget& w);
// List colours, row height 25, alternate rows, no row header.
void ApplyListLook(QAbstractItemView& view);

} // namespace vr
