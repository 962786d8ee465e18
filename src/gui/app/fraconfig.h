#pragma once
// The configuration view: the default volume size, the mail account, the store's size with a button
// that compacts it, and the SQLite version (shown by a double click on the size).
#include <cstdint>
#include <memory>

#include "app/hostedview.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;

namespace vr {

class TAccountSettings;
class TVacuumWorker;
class TVRAPP;

class TFrame_Config : public THostedView {
    Q_OBJECT
public:
    explicit TFrame_Config(TVRAPP& app, QWidget* parent = nullptr);
    ~TFrame_Config() override;
    void StopWorkers() override;
    bool Vacuuming() const;

    QComboBox* ComboBox_VolSize = nullptr;
    QComboBox* ComboBox_Compression = nullptr; // the new-batch window's default compression
    QComboBox* ComboBox_Parity = nullptr;      // the new-batch window's default 冗余
    // How many connections the fetch and the send queue use at once; stored as soon as changed.
    QSpinBox* SpinEdit_FetchConnections = nullptr;
    QSpinBox* SpinEdit_SendConnections = nullptr;
    TAccountSettings* Account = nullptr;
    QLabel* Label_DBSize = nullptr;
    QPushButton* BitBtn_VacuumDB = nullptr;
    QLabel* Label_SqliteVersion = nullptr;

    void RefreshSize();

signals:
    // The store is being compacted (true) or is free again (false); the main window keeps the user
    // from other store work meanwhile.
    void StoreBusy(bool busy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ComboBox_VolSizeChange(int index);
    void ComboBox_CompressionChange(int index);
    void ComboBox_ParityChange(int index);
    // A spin box for a connections setting, showing the stored value or `fallback`.
    QSpinBox* ConnectionsBox(int setting, int fallback);
    void BitBtn_VacuumDBClick();
    void VacuumDone(bool ok);

    TVRAPP& app_;
    QTimer* idleTimer_ = nullptr;
    std::unique_ptr<TVacuumWorker> vacuum_;
    bool busy_ = false;
    std::int64_t sizeBefore_ = 0; // of the file, when the vacuum began
};

} // namespace vr
