#include "app/fraconfig.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "app/accountsettings.h"
#include "app/vacuumworker.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "batch/compression.h"
#include "batch/newbatch.h"
#include "mail/maildate.h"
#include "store/dbaccess.h"
#include "store/storeinfo.h"

namespace vr {

namespace {
constexpr int IdleIntervalMs = 1000;
}

TFrame_Config::TFrame_Config(TVRAPP& app, QWidget* parent) : THostedView(parent), app_(app) {
    ComboBox_VolSize = new QComboBox(this);
    ComboBox_Compression = new QComboBox(this);
    Label_DBSize = new QLabel(this);
    BitBtn_VacuumDB = new QPushButton(QString::fromUtf8("清理数据库"), this);
    Label_SqliteVersion = new QLabel(QString::fromStdString(SqliteVersionText()), this);
    Label_SqliteVersion->hide();
    Account = new TAccountSettings(app_, this);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QString::fromUtf8("默认分卷大小"), this));
    top->addWidget(ComboBox_VolSize);
    top->addWidget(new QLabel(QString::fromUtf8("默认压缩"), this));
    top->addWidget(ComboBox_Compression);
    SpinEdit_FetchConnections = ConnectionsBox(CfgFetchConnections, DefaultFetchConnections);
    SpinEdit_SendConnections = ConnectionsBox(CfgSendConnections, DefaultSendConnections);
    top->addWidget(new QLabel(QString::fromUtf8("接收连接数"), this));
    top->addWidget(SpinEdit_FetchConnections);
    top->addWidget(new QLabel(QString::fromUtf8("发送连接数"), this));
    top->addWidget(SpinEdit_SendConnections);
    top->addStretch(1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(Label_DBSize);
    bottom->addWidget(BitBtn_VacuumDB);
    bottom->addStretch(1);
    bottom->addWidget(Label_SqliteVersion);
    auto* rows = new QVBoxLayout(this);
    rows->addLayout(top);
    rows->addWidget(Account, 1);
    rows->addLayout(bottom);

    RefreshSize();
    for (const TOption& o : OptionLists().volumeSizes)
        ComboBox_VolSize->addItem(QString::fromStdString(o.caption));
    // What new batches start with: without a stored choice that is 2M, not the list's first entry.
    if (app_.Connection())
        ComboBox_VolSize->setCurrentIndex(static_cast<int>(DefaultVolumeSizeIndex(*app_.Connection())));
    connect(ComboBox_VolSize, &QComboBox::currentIndexChanged, this, &TFrame_Config::ComboBox_VolSizeChange);
    for (const TCompressionOption& o : CompressionOptions())
        ComboBox_Compression->addItem(QString::fromUtf8(o.caption));
    std::int32_t stored = 0; // 自动
    if (app_.Connection())
        GetSettingInt(*app_.Connection(), CfgCompressionIndex, stored);
    ComboBox_Compression->setCurrentIndex(stored >= 0 && stored < ComboBox_Compression->count() ? stored : 0);
    connect(ComboBox_Compression, &QComboBox::currentIndexChanged, this,
            &TFrame_Config::ComboBox_CompressionChange);
    Account->BitBtn_Save->setToolTip(QString::fromUtf8("检查并保存服务器和账户设置"));
    Account->BitBtn_TestConnection->setToolTip(
        QString::fromUtf8("用这个地址和密码登录 SMTP 和 IMAP 服务器试一试"));
    Account->BitBtn_SignIn->setToolTip(
        QString::fromUtf8("在浏览器中登录服务商的账户 (OAuth 2.0), 不用保存密码"));
    Account->BitBtn_CaFile->setToolTip(QString::fromUtf8("选择另外信任的 CA 证书文件"));
    BitBtn_VacuumDB->setToolTip(QString::fromUtf8("压缩数据库文件, 收回删除记录留下的空间"));
    connect(BitBtn_VacuumDB, &QPushButton::clicked, this, &TFrame_Config::BitBtn_VacuumDBClick);
    Label_DBSize->installEventFilter(this);

    // The size is refreshed while the view is shown; reading it only asks the file system.
    idleTimer_ = new QTimer(this);
    idleTimer_->setInterval(IdleIntervalMs);
    connect(idleTimer_, &QTimer::timeout, this, [this] {
        if (isVisible())
            RefreshSize();
    });
    idleTimer_->start();
}

TFrame_Config::~TFrame_Config() = default;

QSpinBox* TFrame_Config::ConnectionsBox(int setting, int fallback) {
    auto* box = new QSpinBox(this);
    box->setRange(1, MaxQueueConnections);
    std::int32_t stored = 0;
    box->setValue(app_.Connection() && GetSettingInt(*app_.Connection(), setting, stored) && stored > 0
                      ? std::min<int>(stored, MaxQueueConnections)
                      : fallback);
    box->setToolTip(QString::fromUtf8(
        "同时使用的连接数: 每个连接各传一封邮件, 远程线路上连接越多越快; 1 为一封接一封。\n"
        "服务商限制每个账户同时的连接数 (例如 Gmail 最多 15 个 IMAP 连接); 超出时服务器会拒绝登录。"));
    connect(box, &QSpinBox::valueChanged, this, [this, setting](int value) {
        if (app_.Connection() && !SetSettingInt(*app_.Connection(), setting, value))
            app_.ShowStatusText(app_.Connection()->LastError());
    });
    return box;
}

void TFrame_Config::RefreshSize() {
    const std::int64_t size = StoreFileSize(app_.DatabasePath());
    Label_DBSize->setText(QString::fromStdString(FormatCount(std::max<std::int64_t>(size, 0)) + " Bytes"));
}

bool TFrame_Config::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Label_DBSize && event->type() == QEvent::MouseButtonDblClick)
        Label_SqliteVersion->setVisible(!Label_SqliteVersion->isVisible());
    return THostedView::eventFilter(watched, event);
}

void TFrame_Config::ComboBox_VolSizeChange(int index) {
    if (index < 0 || !app_.Connection())
        return;
    if (!SetSettingInt(*app_.Connection(), CfgVolumeSizeIndex, index))
        app_.ShowStatusText(app_.Connection()->LastError());
}

void TFrame_Config::ComboBox_CompressionChange(int index) {
    if (index < 0 || !app_.Connection())
        return;
    if (!SetSettingInt(*app_.Connection(), CfgCompressionIndex, index))
        app_.ShowStatusText(app_.Connection()->LastError());
}

bool TFrame_Config::Vacuuming() const {
    return busy_;
}

void TFrame_Config::BitBtn_VacuumDBClick() {
    if (Vacuuming())
        return;
    // The file is rewritten on a worker, so the window keeps painting; the busy cursor stays until the
    // done handler, which also runs when the vacuum fails.
    sizeBefore_ = StoreFileSize(app_.DatabasePath());
    vacuum_ = std::make_unique<TVacuumWorker>(app_.Dispatcher(), app_);
    vacuum_->Handlers.onDone = [this](bool ok) { VacuumDone(ok); };
    app_.Workers().Add(*vacuum_);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    BitBtn_VacuumDB->setEnabled(false);
    busy_ = true;
    emit StoreBusy(true);
    vacuum_->Start();
}

void TFrame_Config::VacuumDone(bool ok) {
    busy_ = false;
    RefreshSize();
    BitBtn_VacuumDB->setEnabled(true);
    QApplication::restoreOverrideCursor();
    emit StoreBusy(false);
    if (!ok) {
        app_.ShowStatusText(std::string("清理数据库") + LogSep + vacuum_->Error());
        return;
    }
    // A short answer: what the file weighed before and weighs now.
    const auto bytes = [](std::int64_t n) { return FormatCount(std::max<std::int64_t>(n, 0)) + " Bytes"; };
    app_.ShowStatusText(std::string("数据库已清理") + LogSep + bytes(sizeBefore_) + " -> " +
                        bytes(StoreFileSize(app_.DatabasePath())));
}

void TFrame_Config::StopWorkers() {
    Account->StopWorkers();
    if (!vacuum_)
        return;
    // A vacuum cannot be cut short; the wait lasts until the file is rewritten. A stop may drop its
    // done handler, so the cursor is put back here then.
    vacuum_->StopAndWait();
    vacuum_.reset();
    if (busy_) {
        busy_ = false;
        QApplication::restoreOverrideCursor();
        emit StoreBusy(false);
    }
}

} // namespace vr
