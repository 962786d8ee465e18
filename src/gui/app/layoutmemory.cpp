#include "app/layoutmemory.h"

#include <QByteArray>
#include <QHeaderView>
#include <QSplitter>
#include <QWidget>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/listview.h"
#include "store/settingentries.h"

namespace vr {

namespace {
// Qt's saved states are bytes; the setting holds them as Base64 text.
QByteArray Load(TVRAPP& app, int number, const std::string& name) {
    TDbConnection* db = app.Connection();
    const auto value = db ? GetSettingEntry(*db, number, name) : std::nullopt;
    return value ? QByteArray::fromBase64(QByteArray::fromStdString(*value)) : QByteArray();
}

void Store(TVRAPP& app, int number, const std::string& name, const QByteArray& state) {
    // A layout that cannot be stored only costs the user his layout next time.
    if (TDbConnection* db = app.Connection())
        SetSettingEntry(*db, number, name, state.toBase64().toStdString());
}
} // namespace

void RestoreWindowPlace(TVRAPP& app, QWidget& window, const std::string& name) {
    if (const QByteArray state = Load(app, CfgWindowPlaces, name); !state.isEmpty())
        window.restoreGeometry(state);
}

void SaveWindowPlace(TVRAPP& app, const QWidget& window, const std::string& name) {
    Store(app, CfgWindowPlaces, name, window.saveGeometry());
}

void RestoreSplitter(TVRAPP& app, QSplitter& splitter, const std::string& name) {
    if (const QByteArray state = Load(app, CfgSplitterSizes, name); !state.isEmpty())
        splitter.restoreState(state);
}

void SaveSplitter(TVRAPP& app, const QSplitter& splitter, const std::string& name) {
    Store(app, CfgSplitterSizes, name, splitter.saveState());
}

void RestoreColumns(TVRAPP& app, TListView& list, const std::string& name) {
    TDbConnection* db = app.Connection();
    if (const auto value = db ? GetSettingEntry(*db, CfgColumnWidths, name) : std::nullopt)
        list.SetColumnWidthsText(*value);
}

void SaveColumns(TVRAPP& app, const TListView& list, const std::string& name) {
    if (TDbConnection* db = app.Connection())
        SetSettingEntry(*db, CfgColumnWidths, name, list.ColumnWidthsText());
}

void RestoreColumns(TVRAPP& app, QHeaderView& header, const std::string& name) {
    if (const QByteArray state = Load(app, CfgColumnWidths, name); !state.isEmpty())
        header.restoreState(state);
}

void SaveColumns(TVRAPP& app, const QHeaderView& header, const std::string& name) {
    Store(app, CfgColumnWidths, name, header.saveState());
}

} // namespace vr
