#pragma once
// The layout the user gave the windows, kept in the store's settings so that it survives a restart:
// a window's place and size, a splitter's sizes, a list's column widths, each under a name of its own.
// Nothing stored (a first start) leaves the built-in layout.
#include <string>

class QHeaderView;
class QSplitter;
class QWidget;

namespace vr {

class TListView;
class TVRAPP;

void RestoreWindowPlace(TVRAPP& app, QWidget& window, const std::string& name);
void SaveWindowPlace(TVRAPP& app, const QWidget& window, const std::string& name);
void RestoreSplitter(TVRAPP& app, QSplitter& splitter, const std::string& name);
void SaveSplitter(TVRAPP& app, const QSplitter& splitter, const std::string& name);
// A list over store rows: widths by column name, so that they hold for every opening.
void RestoreColumns(TVRAPP& app, TListView& list, const std::string& name);
void SaveColumns(TVRAPP& app, const TListView& list, const std::string& name);
// A list with fixed columns.
void RestoreColumns(TVRAPP& app, QHeaderView& header, const std::string& name);
void SaveColumns(TVRAPP& app, const QHeaderView& header, const std::string& name);

} // namespace vr
