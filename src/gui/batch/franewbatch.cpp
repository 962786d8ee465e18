#include "batch/franewbatch.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/frmprogress.h"
#include "app/guistyle.h"
#include "app/guitext.h"
#include "app/vrapp.h"
#include "base/textutil.h"
#include "base/vr_const.h"
#include "batch/compression.h"
#include "batch/foldersize.h"
#include "batch/preparemail.h"
#include "batch/verifysender.h"
#include "batch/volumefit.h"
#include "mail/maildate.h"
#include "store/dbaccess.h"

namespace vr {

namespace {

// File list columns.
enum { ColKind, ColPath, ColSize, ColTime, ColCount };

QLabel* AddLabel(QLayout& row, const char* caption) {
    auto* label = new QLabel(Text(caption));
    row.addWidget(label);
    return label;
}

QTableWidgetItem* Cell(const QString& text, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(align);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

// The mail service's domain with its at-sign, as the sender selector and the recipient preset show it.
std::string DomainSuffix(const TVRAPP& app) {
    std::string suffix = "@";
    suffix += app.Endpoints().mailDomain;
    return suffix;
}

// Keeps a field from taking dropped files as text: a drop is only ever a file for the file list.
void RefuseDrops(QWidget& w) {
    w.setAcceptDrops(false);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(&w))
        area->viewport()->setAcceptDrops(false);
}

} // namespace

TFrame_NewBatch::TFrame_NewBatch(TVRAPP& app, QWidget* parent) : QWidget(parent), app_(app) {
    // A child of the window, not of this frame: the frame is disabled while it works, and the log must
    // stay readable and scrollable meanwhile.
    ProgressLog = new TForm_ProgressLog(parent ? parent->window() : this);
    Splitter1 = new QSplitter(Qt::Vertical);
    Splitter1->addWidget(BuildMailArea());
    Splitter1->addWidget(BuildFileArea());
    Splitter1->setStretchFactor(0, 2);
    Splitter1->setStretchFactor(1, 3);
    Splitter1->setChildrenCollapsible(false);
    QPalette face = Splitter1->palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    Splitter1->setPalette(face);
    Splitter1->setAutoFillBackground(true);
    StatusBar1 = new QStatusBar;
    StatusBar1->setSizeGripEnabled(false);

    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(Splitter1, 1);
    rows->addWidget(BuildAccountRow());
    rows->addWidget(StatusBar1);

    FillSelectors();
    ComboBox_volChange();
    SetHints();
    for (QWidget* field :
         std::initializer_list<QWidget*>{Edit_SentTo, Edit_Subject, Memo_body, Edit_SendFrom, Edit_SendPW})
        RefuseDrops(*field);
}

void TFrame_NewBatch::SetHints() {
    BitBtn_AddFiles->setToolTip(Text("选择要发送的文件; 也可以把文件拖到列表上"));
    BitBtn_AddDir->setToolTip(Text("选择要发送的文件夹; 也可以把文件夹拖到列表上"));
    BitBtn_Delete->setToolTip(Text("从列表中去掉选中的文件或文件夹"));
    CheckBox_CheckSender->setToolTip(Text("发送前先登录 SMTP 服务器, 检验地址和密码"));
    BitBtn_PrepareMails->setToolTip(Text("检查输入, 准备邮件并放入发送队列"));
    BitBtn_Cancel->setToolTip(Text("关闭窗口, 不发送 (Alt+C, Esc)"));
}

TFrame_NewBatch::~TFrame_NewBatch() {
    // Each worker's destructor stops and joins it; a report it was about to make is dropped.
    preparation_.reset();
    verifier_.reset();
    sizer_.reset();
}

QWidget* TFrame_NewBatch::BuildMailArea() {
    const std::string domain = DomainSuffix(app_);
    Panel_Mail = new QWidget;
    Panel_MailTitle = new QWidget;
    auto* title = new QGridLayout(Panel_MailTitle);
    Label3 = new QLabel(Text("接收地址"));
    Edit_SentTo = new QLineEdit(Text(domain));
    if (const auto& demo = app_.Demo())
        Edit_SentTo->setText(Text(demo->receiver));
    Label5 = new QLabel(Text("多个地址用逗号分隔, 例如: user%1, \"张三\" <zhangsan%1>").arg(Text(domain)));
    Label4 = new QLabel(Text("标题"));
    Edit_Subject = new QLineEdit;
    Edit_Subject->setMaxLength(static_cast<int>(MaxSubjectChars));
    ComboBox_zip = new QComboBox;
    ComboBox_zip->hide();
    title->addWidget(Label3, 0, 0);
    title->addWidget(Edit_SentTo, 0, 1);
    title->addWidget(Label5, 1, 1);
    title->addWidget(Label4, 2, 0);
    title->addWidget(Edit_Subject, 2, 1);
    title->addWidget(ComboBox_zip, 2, 2);

    Memo_body = new QPlainTextEdit;
    Memo_body->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Memo_body->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The body takes at most its limit of characters, as the field of the first program did.
    connect(Memo_body, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = Memo_body->toPlainText();
        if (text.size() <= static_cast<qsizetype>(MaxBodyChars))
            return;
        QSignalBlocker block(Memo_body);
        Memo_body->setPlainText(text.left(static_cast<qsizetype>(MaxBodyChars)));
        Memo_body->moveCursor(QTextCursor::End);
    });

    auto* rows = new QVBoxLayout(Panel_Mail);
    rows->setContentsMargins(4, 4, 4, 0);
    rows->addWidget(Panel_MailTitle);
    rows->addWidget(Memo_body, 1);
    return Panel_Mail;
}

QWidget* TFrame_NewBatch::BuildFileArea() {
    auto* area = new QWidget;
    Panel_FileOp = new QWidget;
    auto* op = new QHBoxLayout(Panel_FileOp);
    ComboBox_vol = new QComboBox;
    op->addWidget(ComboBox_vol);
    Label_volsize = AddLabel(*op, "每卷");
    ComboBox_volsize = new QComboBox;
    op->addWidget(ComboBox_volsize);
    Label_compression = AddLabel(*op, "压缩");
    ComboBox_compression = new QComboBox;
    op->addWidget(ComboBox_compression);
    auto button = [&](const char* caption) {
        auto* b = new QPushButton(Text(caption));
        op->addWidget(b);
        return b;
    };
    BitBtn_AddFiles = button("添加文件");
    BitBtn_AddDir = button("添加文件夹");
    BitBtn_Delete = button("删除");
    Label_Size = new QLabel;
    Label_Size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    op->addWidget(Label_Size, 1);
    Panel_FileOption = new QWidget;
    Panel_FileOption->hide();

    StringGrid_DirFiles = new QTableWidget(0, ColCount);
    StringGrid_DirFiles->setHorizontalHeaderLabels(
        {Text(" "), Text("文件 / 文件夹"), Text("大小"), Text("时间")});
    StringGrid_DirFiles->horizontalHeader()->setMinimumSectionSize(20);
    const int widths[ColCount] = {20, 450, 120, 170};
    for (int c = 0; c < ColCount; ++c)
        StringGrid_DirFiles->setColumnWidth(c, widths[c]);
    for (int c : {ColSize, ColTime})
        StringGrid_DirFiles->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    StringGrid_DirFiles->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    StringGrid_DirFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid_DirFiles->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid_DirFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ApplyListLook(*StringGrid_DirFiles);

    auto* rows = new QVBoxLayout(area);
    rows->setContentsMargins(4, 0, 4, 0);
    rows->addWidget(Panel_FileOp);
    rows->addWidget(Panel_FileOption);
    rows->addWidget(BuildEncryptRow());
    rows->addWidget(StringGrid_DirFiles, 1);

    connect(ComboBox_vol, &QComboBox::currentIndexChanged, this, &TFrame_NewBatch::ComboBox_volChange);
    connect(BitBtn_AddFiles, &QPushButton::clicked, this, &TFrame_NewBatch::BitBtn_AddFilesClick);
    connect(BitBtn_AddDir, &QPushButton::clicked, this, &TFrame_NewBatch::BitBtn_AddDirClick);
    connect(BitBtn_Delete, &QPushButton::clicked, this, &TFrame_NewBatch::BitBtn_DeleteClick);
    return area;
}

QWidget* TFrame_NewBatch::BuildEncryptRow() {
    Panel_Encrypt = new QWidget;
    auto* row = new QHBoxLayout(Panel_Encrypt);
    row->setContentsMargins(0, 0, 0, 0);
    CheckBox_Encrypt = new QCheckBox(Text("加密"));
    CheckBox_Encrypt->setToolTip(
        Text("用压缩包密码加密分卷 (AES-256, 文件名也加密); 密码不保存, 接收方保存附件时要输入"));
    row->addWidget(CheckBox_Encrypt);
    Label_ArchivePW = AddLabel(*row, "压缩包密码");
    // Hidden as typed, twice, and held only by the fields until the batch is made.
    for (QLineEdit** edit : {&Edit_ArchivePW, &Edit_ArchivePW2}) {
        *edit = new QLineEdit;
        (*edit)->setEchoMode(QLineEdit::Password);
        row->addWidget(*edit);
        if (edit == &Edit_ArchivePW)
            Label_ArchivePW2 = AddLabel(*row, "再输入一次");
    }
    row->addStretch(1);
    connect(CheckBox_Encrypt, &QCheckBox::toggled, this, &TFrame_NewBatch::EncryptChange);
    EncryptChange();
    return Panel_Encrypt;
}

void TFrame_NewBatch::EncryptChange() {
    const bool on = CheckBox_Encrypt->isEnabled() && CheckBox_Encrypt->isChecked();
    for (QWidget* w :
         std::initializer_list<QWidget*>{Label_ArchivePW, Edit_ArchivePW, Label_ArchivePW2, Edit_ArchivePW2})
        w->setEnabled(on);
}

bool TFrame_NewBatch::Encrypting() const {
    return CheckBox_Encrypt->isEnabled() && CheckBox_Encrypt->isChecked();
}

QWidget* TFrame_NewBatch::BuildAccountRow() {
    Panel_MailAccount = new QWidget;
    auto* row = new QHBoxLayout(Panel_MailAccount);
    Label1 = AddLabel(*row, "发送地址");
    Edit_SendFrom = new QLineEdit(SettingText(CfgLastSender));
    row->addWidget(Edit_SendFrom);
    ComboBox_From_domain = new QComboBox;
    ComboBox_From_domain->addItem(Text(DomainSuffix(app_)));
    ComboBox_From_domain->setCurrentIndex(0);
    row->addWidget(ComboBox_From_domain);
    Label2 = AddLabel(*row, "密码");
    Edit_SendPW = new QLineEdit;
    Edit_SendPW->setEchoMode(QLineEdit::Password);
    Edit_SendPW->setStyleSheet("QLineEdit { lineedit-password-character: 42; }"); // shown as "*"
    if (const auto& demo = app_.Demo())
        Edit_SendPW->setText(Text(demo->senderPassword));
    row->addWidget(Edit_SendPW);
    CheckBox_CheckSender = new QCheckBox(Text("检验"));
    CheckBox_CheckSender->setChecked(true);
    row->addWidget(CheckBox_CheckSender);
    row->addStretch(1);
    BitBtn_PrepareMails = new QPushButton(Text("发送"));
    BitBtn_Cancel = new QPushButton(Text("取消(&C)"));
    row->addWidget(BitBtn_PrepareMails);
    row->addWidget(BitBtn_Cancel);
    connect(BitBtn_PrepareMails, &QPushButton::clicked, this, &TFrame_NewBatch::BitBtn_PrepareMailsClick);
    connect(BitBtn_Cancel, &QPushButton::clicked, this, &TFrame_NewBatch::BitBtn_CancelClick);
    return Panel_MailAccount;
}

void TFrame_NewBatch::FillSelectors() {
    const TOptionLists& lists = OptionLists();
    for (const TOption& o : lists.pack)
        ComboBox_vol->addItem(Text(o.caption), QVariant::fromValue<qlonglong>(o.value));
    for (const TOption& o : lists.volumeSizes)
        ComboBox_volsize->addItem(Text(o.caption), QVariant::fromValue<qlonglong>(o.value));
    for (const TOption& o : lists.zip)
        ComboBox_zip->addItem(Text(o.caption), QVariant::fromValue<qlonglong>(o.value));
    ComboBox_vol->setCurrentIndex(0);
    ComboBox_zip->setCurrentIndex(0);
    if (app_.Connection())
        ComboBox_volsize->setCurrentIndex(static_cast<int>(DefaultVolumeSizeIndex(*app_.Connection())));
    // The compression's default, like the volume size's, is the configuration view's (else 自动).
    for (const TCompressionOption& o : CompressionOptions())
        ComboBox_compression->addItem(Text(o.caption), o.level);
    ComboBox_compression->setCurrentIndex(0);
    std::int32_t stored = -1;
    if (app_.Connection() && GetSettingInt(*app_.Connection(), CfgCompressionIndex, stored) && stored >= 0 &&
        stored < ComboBox_compression->count())
        ComboBox_compression->setCurrentIndex(stored);
}

void TFrame_NewBatch::ComboBox_volChange() {
    if (ComboBox_vol->currentIndex() < 0)
        return;
    const bool volumes = ComboBox_vol->currentData().toLongLong() == PackSevenZipVolumes;
    ComboBox_volsize->setEnabled(volumes);
    Label_volsize->setEnabled(volumes);
    ComboBox_compression->setEnabled(volumes);
    Label_compression->setEnabled(volumes);
    // Only the archiver's volumes can be encrypted.
    if (CheckBox_Encrypt) {
        CheckBox_Encrypt->setEnabled(volumes);
        EncryptChange();
    }
}

QString TFrame_NewBatch::SettingText(int number) const {
    std::string value;
    if (app_.Connection() && GetSettingText(*app_.Connection(), number, value))
        return Text(value);
    return {};
}

void TFrame_NewBatch::StoreSetting(int number, const QString& value) {
    // A setting that cannot be stored only costs the user the remembered value next time.
    if (app_.Connection())
        SetSettingText(*app_.Connection(), number, value.toStdString());
}

void TFrame_NewBatch::BitBtn_AddFilesClick() {
    const QStringList files =
        QFileDialog::getOpenFileNames(this, Text("添加文件"), SettingText(CfgAddFilesDir));
    if (files.isEmpty())
        return;
    StoreSetting(CfgAddFilesDir, QFileInfo(files.front()).absolutePath());
    for (const QString& f : files)
        AddFile(f);
}

void TFrame_NewBatch::BitBtn_AddDirClick() {
    const QString folder =
        QFileDialog::getExistingDirectory(this, Text("添加文件夹"), SettingText(CfgAddFolderDir));
    if (folder.isEmpty())
        return;
    StoreSetting(CfgAddFolderDir, folder);
    AddFolder(folder);
}

bool TFrame_NewBatch::Listed(const QString& path) const {
    return RowOf(path.toStdString()) >= 0;
}

int TFrame_NewBatch::RowOf(const std::string& path) const {
    const QString wanted = Text(path);
    for (int r = 0; r < StringGrid_DirFiles->rowCount(); ++r)
        if (StringGrid_DirFiles->item(r, ColPath)->text() == wanted)
            return r;
    return -1;
}

namespace {
// The path cell's count of the files its row stands for (a folder's once it is counted).
constexpr int FileCountRole = Qt::UserRole + 1;
} // namespace

int TFrame_NewBatch::AddRow(const QString& kind, const QString& path, int tag) {
    const int row = StringGrid_DirFiles->rowCount();
    StringGrid_DirFiles->insertRow(row);
    StringGrid_DirFiles->setRowHeight(row, ListRowHeight);
    StringGrid_DirFiles->setItem(row, ColKind, Cell(kind));
    QTableWidgetItem* pathCell = Cell(path);
    pathCell->setData(Qt::UserRole, tag);
    pathCell->setData(FileCountRole, QVariant::fromValue<qlonglong>(tag == FileTag ? 1 : 0));
    StringGrid_DirFiles->setItem(row, ColPath, pathCell);
    StringGrid_DirFiles->setItem(row, ColSize, Cell({}, Qt::AlignRight | Qt::AlignVCenter));
    StringGrid_DirFiles->setItem(row, ColTime, Cell({}, Qt::AlignRight | Qt::AlignVCenter));
    SetRowSize(row, 0);
    return row;
}

void TFrame_NewBatch::SetRowSize(int row, std::int64_t bytes) {
    QTableWidgetItem* cell = StringGrid_DirFiles->item(row, ColSize);
    cell->setText(Text(FormatCount(bytes)));
    cell->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(bytes));
}

void TFrame_NewBatch::AddFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile())
        return;
    const QString full = info.absoluteFilePath();
    if (Listed(full))
        return;
    const int row = AddRow(Text("F"), full, FileTag);
    SetRowSize(row, info.size());
    const TDateTime stamp = FromUnixTime(static_cast<std::time_t>(info.lastModified().toSecsSinceEpoch()));
    StringGrid_DirFiles->item(row, ColTime)->setText(Text(FormatStamp("yyyy-mm-dd hh:nn:ss", stamp)));
    UpdateTotal();
}

void TFrame_NewBatch::AddFolder(const QString& path) {
    const QFileInfo info(path);
    if (!info.isDir())
        return;
    const QString full = info.absoluteFilePath();
    if (Listed(full))
        return;
    AddRow(Text("D"), full, FolderTag);
    foldersToSize_.push_back(full.toStdString());
    UpdateTotal();
    SizeNextFolder();
}

bool TFrame_NewBatch::Sizing() const {
    return sizer_ || !foldersToSize_.empty();
}

void TFrame_NewBatch::SizeNextFolder() {
    if (sizer_ || foldersToSize_.empty()) {
        UpdateSendButton();
        return;
    }
    sizer_ = std::make_unique<TFolderSizeThread>(app_.Dispatcher(), foldersToSize_.front());
    foldersToSize_.pop_front();
    sizer_->onFound = [this](const TFolderCount& count, const std::string& path) {
        FolderFound(count, path);
    };
    // The worker ends inside this report; it is let go once the report has returned.
    sizer_->Handlers.onDone = [this](bool) { QTimer::singleShot(0, this, &TFrame_NewBatch::FolderSized); };
    app_.Workers().Add(*sizer_);
    sizer_->Start();
    UpdateSendButton();
}

void TFrame_NewBatch::FolderFound(const TFolderCount& count, const std::string& path) {
    if (const int row = RowOf(sizer_->Folder()); row >= 0)
        SetRowSize(row, count.bytes);
    StatusBar1->showMessage(Text(FormatCount(count.bytes) + " Bytes" + LogSep + path));
    StatusBar1->repaint();
}

void TFrame_NewBatch::FolderSized() {
    if (!sizer_)
        return;
    const TFolderCount count = sizer_->Count();
    // A row deleted meanwhile takes its count with it.
    if (const int row = RowOf(sizer_->Folder()); row >= 0) {
        SetRowSize(row, count.bytes);
        StringGrid_DirFiles->item(row, ColPath)
            ->setData(FileCountRole, QVariant::fromValue<qlonglong>(count.files));
    }
    sizer_.reset();
    UpdateTotal();
    SizeNextFolder();
}

void TFrame_NewBatch::UpdateSendButton() {
    // The source size is only known once every folder has been counted.
    BitBtn_PrepareMails->setEnabled(!Sizing());
}

std::int64_t TFrame_NewBatch::TotalSize() const {
    std::int64_t total = 0;
    for (int r = 0; r < StringGrid_DirFiles->rowCount(); ++r)
        total += StringGrid_DirFiles->item(r, ColSize)->data(Qt::UserRole).toLongLong();
    return total;
}

std::int64_t TFrame_NewBatch::TotalFiles() const {
    std::int64_t files = 0;
    for (int r = 0; r < StringGrid_DirFiles->rowCount(); ++r)
        files += StringGrid_DirFiles->item(r, ColPath)->data(FileCountRole).toLongLong();
    return files;
}

void TFrame_NewBatch::UpdateTotal() {
    Label_Size->setText(Text(FormatCount(TotalSize())));
    // While a folder is counted the bar shows the count's progress; afterwards what the list holds.
    if (Sizing())
        return;
    const std::int64_t files = TotalFiles();
    if (files > 0)
        StatusBar1->showMessage(Text("共 " + std::to_string(files) + " 个文件"));
    else
        StatusBar1->clearMessage();
}

void TFrame_NewBatch::DropFiles(const QStringList& names, const QPoint& pos) {
    const QPoint inList = StringGrid_DirFiles->mapFrom(this, pos);
    if (!StringGrid_DirFiles->rect().contains(inList))
        return;
    for (const QString& name : names) {
        if (QFileInfo(name).isFile())
            AddFile(name);
        else
            AddFolder(name);
    }
    UpdateTotal();
}

void TFrame_NewBatch::BitBtn_DeleteClick() {
    const int row = StringGrid_DirFiles->currentRow();
    if (row < 0)
        return;
    StringGrid_DirFiles->removeRow(row);
    UpdateTotal();
}

TNewBatchInput TFrame_NewBatch::Input() const {
    TNewBatchInput in;
    in.recipientText = Edit_SentTo->text().toStdString();
    in.subject = Edit_Subject->text().toStdString();
    in.body = Memo_body->toPlainText().toStdString();
    in.userName = Edit_SendFrom->text().toStdString();
    in.domain = ComboBox_From_domain->currentText().toStdString();
    in.password = Edit_SendPW->text().toStdString();
    for (int r = 0; r < StringGrid_DirFiles->rowCount(); ++r) {
        const QTableWidgetItem* path = StringGrid_DirFiles->item(r, ColPath);
        in.rows.push_back(
            {path->data(Qt::UserRole).toInt() == FolderTag ? TFileListRow::Folder : TFileListRow::File,
             path->text().toStdString(),
             StringGrid_DirFiles->item(r, ColSize)->data(Qt::UserRole).toLongLong()});
    }
    in.compression = static_cast<int>(ComboBox_zip->currentData().toLongLong());
    in.packMode = static_cast<int>(ComboBox_vol->currentData().toLongLong());
    in.volumeSize = ComboBox_volsize->currentData().toLongLong();
    in.compressionLevel = ComboBox_compression->currentData().toInt();
    if (Encrypting())
        in.archivePassword = Edit_ArchivePW->text().toStdString();
    return in;
}

void TFrame_NewBatch::AddLog(const std::string& line) {
    ProgressLog->AddLog(line);
    ProgressLog->raise();
}

void TFrame_NewBatch::Notice(const std::string& text) {
    ProgressLog->Label_Notice->setText(QString::fromStdString(text));
}

void TFrame_NewBatch::Refuse(const std::string& reason) {
    AddLog(reason);
    Notice(std::string(TrimBlanks(reason)));
}

void TFrame_NewBatch::SetBusy(bool busy) {
    // Disabling the frame keeps every control still; the log window is a window of its own.
    setEnabled(!busy);
    canClose_ = !busy;
}

void TFrame_NewBatch::BitBtn_PrepareMailsClick() {
    ProgressLog->ClearLog();
    Notice("正在检查...");
    ProgressLog->show();
    ProgressLog->raise();
    const TNewBatchInput input = Input();
    std::string message;
    if (Encrypting() && Edit_ArchivePW->text().isEmpty()) {
        Refuse("请输入压缩包密码");
        return;
    }
    if (Encrypting() && Edit_ArchivePW->text() != Edit_ArchivePW2->text()) {
        Refuse("两次输入的压缩包密码不一样");
        return;
    }
    if (!CheckInput(input, message)) {
        Refuse(message);
        return;
    }
    StoreSetting(CfgLastSender, Edit_SendFrom->text().trimmed());
    // "自动" needs the server's SIZE limit, which only the test login learns.
    const bool autoVolume = input.packMode == PackSevenZipVolumes && input.volumeSize == VolumeSizeAuto;
    if (!CheckBox_CheckSender->isChecked() && !autoVolume) {
        Prepare(input);
        return;
    }
    AddLog(rs_verifying_sender);
    Notice(rs_verifying_sender);
    TNewBatch account;
    FillFromWindow(input, account);
    pending_ = input;
    SetBusy(true);
    verifier_.reset();
    verifier_ = std::make_unique<TVerifySenderThread>(app_.Dispatcher(), app_.Endpoints(), account.sender,
                                                      account.password);
    verifier_->Handlers.onLog = [this](const std::string& line) { AddLog(line); };
    verifier_->Handlers.onDone = [this](bool ok) { VerifyDone(ok); };
    app_.Workers().Add(*verifier_);
    verifier_->Start();
}

void TFrame_NewBatch::VerifyDone(bool ok) {
    if (!ok) {
        for (const std::string& line : VerifyFailureLines(verifier_->Error()))
            AddLog(line);
        Notice(rs_verify_failed);
        SetBusy(false);
        return;
    }
    std::vector<std::string> lines;
    const bool fits = FitVolumeToServer(pending_, verifier_->ServerLimit(), lines);
    for (const std::string& line : lines)
        AddLog(line);
    if (!fits) {
        Notice(lines.empty() ? std::string("没有准备邮件") : lines.back());
        SetBusy(false);
        return;
    }
    Prepare(pending_);
}

void TFrame_NewBatch::Prepare(const TNewBatchInput& input) {
    auto batch = std::make_unique<TNewBatch>();
    batch->store = &app_;
    batch->mailCount = 0;
    AddLog(rs_preparing_mails);
    Notice("正在准备邮件, 请稍候...");
    if (ComboBox_zip->currentIndex() < 0 || ComboBox_vol->currentIndex() < 0 ||
        ComboBox_volsize->currentIndex() < 0) {
        SetBusy(false);
        return;
    }
    FillFromWindow(input, *batch);
    SetBusy(true);
    TWorkerHandlers handlers;
    handlers.onLog = [this](const std::string& line) { AddLog(line); };
    handlers.onDone = [this](bool ok) { PreparationDone(ok); };
    if (!StartPreparation(preparation_, app_.Dispatcher(), std::move(batch), std::move(handlers),
                          [] { QApplication::beep(); })) {
        SetBusy(false);
        return;
    }
    app_.Workers().Add(*preparation_);
}

void TFrame_NewBatch::PreparationDone(bool ok) {
    canClose_ = true;
    if (!ok) {
        Notice("准备邮件失败, 原因见下面的记录");
        setEnabled(true);
        return;
    }
    prepared_ = true;
    if (onClose)
        onClose();
}

void TFrame_NewBatch::BitBtn_CancelClick() {
    if (onClose)
        onClose();
}

} // namespace vr
