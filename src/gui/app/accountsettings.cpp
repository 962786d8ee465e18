#include "app/accountsettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include "app/connectiontest.h"
#include "app/guitext.h"
#include "app/signinthread.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "signin/accountsignin.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"
#include "store/loggrid.h"
#include "store/mailsettings.h"

namespace vr {

namespace {
QSpinBox* PortBox(QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setRange(1, 65535);
    return box;
}

// The entries in the order of TMailSecurity.
QComboBox* SecurityBox(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->addItems({"TLS", "STARTTLS"});
    box->setToolTip(
        Text("TLS: 连接一开始就加密 (SMTP 465, IMAP 993); STARTTLS: 先明文连接再升级为加密 (SMTP 587, "
             "IMAP 143). 两种方式都只在加密之后才发送密码."));
    return box;
}

TMailSecurity SecurityOf(const QComboBox* box) {
    return box->currentIndex() == 1 ? TMailSecurity::StartTls : TMailSecurity::Tls;
}

int IndexOf(TMailSecurity security) {
    return security == TMailSecurity::StartTls ? 1 : 0;
}

// Where a provider's client ID comes from, in the window's language.
QString ClientIdHelp(const std::string& provider) {
    if (provider == "google")
        return Text(
            "在 Google Cloud 控制台创建项目, 启用 Gmail API, 配置 OAuth 同意屏幕 (应用未发布时把自己加为"
            "测试用户), 再在 \"API 和服务\" > \"凭据\" 中创建类型为 \"桌面应用\" 的 OAuth 客户端 ID, "
            "把它的客户端 ID 和客户端密钥填在下面.");
    if (provider == "microsoft")
        return Text(
            "Microsoft Entra 管理中心的 \"应用注册\": 注册一个面向个人和工作账户的应用, 在 "
            "\"移动和桌面应用程序\" "
            "下添加重定向 URI http://localhost, 允许公共客户端流, 再把它的应用程序 (客户端) ID 填在下面.");
    return Text(
        "见服务商的文档: 授权地址、设备地址和令牌地址, IMAP 和 SMTP 的范围 (scope), 以及在那里注册的应用的"
        "客户端 ID.");
}

// A host or domain name: something, without blanks or control characters.
bool PlainName(const QString& name) {
    if (name.isEmpty())
        return false;
    for (const QChar c : name)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    return true;
}
} // namespace

TAccountSettings::TAccountSettings(TVRAPP& app, QWidget* parent)
    : QGroupBox(Text("邮件账户"), parent), app_(app) {
    ComboBox_Preset = new QComboBox(this);
    for (const TMailPreset& p : MailPresets())
        ComboBox_Preset->addItem(Text(p.name));
    Edit_SmtpHost = new QLineEdit(this);
    SpinEdit_SmtpPort = PortBox(this);
    ComboBox_SmtpSecurity = SecurityBox(this);
    Edit_ImapHost = new QLineEdit(this);
    SpinEdit_ImapPort = PortBox(this);
    ComboBox_ImapSecurity = SecurityBox(this);
    Edit_MailDomain = new QLineEdit(this);
    Edit_CaFile = new QLineEdit(this);
    Edit_CaFile->setPlaceholderText(Text("(可选) 额外信任的 CA 证书, PEM 格式"));
    BitBtn_CaFile = new QPushButton(Text("..."), this);
    Label_Note = new QLabel(this);
    Label_Note->setWordWrap(true);
    // Always rich text: a note without a link would otherwise show its escaped quotes as "&quot;".
    Label_Note->setTextFormat(Qt::RichText);
    Label_Note->setTextInteractionFlags(Qt::TextBrowserInteraction);
    Label_Note->setOpenExternalLinks(true);
    Label_Limits = new QLabel(this);
    Label_Limits->setWordWrap(true);
    Label_Environment = new QLabel(this);
    Label_Environment->setWordWrap(true);
    BitBtn_Save = new QPushButton(Text("保存"), this);
    Edit_TestUser = new QLineEdit(this);
    Edit_TestUser->setPlaceholderText(Text("邮箱地址"));
    Edit_TestPassword = new QLineEdit(this);
    Edit_TestPassword->setEchoMode(QLineEdit::Password);
    Edit_TestPassword->setPlaceholderText(Text("密码"));
    BitBtn_TestConnection = new QPushButton(Text("测试连接"), this);
    ComboBox_SignInKind = new QComboBox(this);
    ComboBox_SignInKind->addItems({Text("口令"), Text("OAuth 2.0")});
    Label_ClientHelp = new QLabel(this);
    Label_ClientHelp->setWordWrap(true);
    // The form may give a wrapped text more or less height than it takes; from the top, no line of it is
    // cut off there.
    Label_ClientHelp->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Edit_ClientId = new QLineEdit(this);
    Edit_ClientId->setPlaceholderText(Text("客户端 ID (client ID), 来自您在服务商处注册的应用"));
    Edit_ClientSecret = new QLineEdit(this);
    Edit_ClientSecret->setEchoMode(QLineEdit::Password);
    Edit_ClientSecret->setPlaceholderText(Text("客户端密钥 (client secret), 仅在服务商要求时填写"));
    Edit_AuthorizeUrl = new QLineEdit(this);
    Edit_AuthorizeUrl->setPlaceholderText(Text("授权地址 (authorization endpoint)"));
    Edit_TokenUrl = new QLineEdit(this);
    Edit_TokenUrl->setPlaceholderText(Text("令牌地址 (token endpoint)"));
    Edit_Scope = new QLineEdit(this);
    Edit_Scope->setPlaceholderText(Text("范围 (scope)"));
    BitBtn_SignIn = new QPushButton(Text("登录"), this);
    CheckBox_PasswordsInKeyring =
        new QCheckBox(Text("批次的账户密码保存在系统钥匙环中 (Secret Service)"), this);
    CheckBox_PasswordsInKeyring->setToolTip(
        Text("选中: 新加入队列的批次的密码保存在桌面钥匙环中, 数据库只保存一个引用; 没有钥匙环时仍加密保存在"
             "数据库中, 并给出提示. 批次的最后一封邮件发送或下载后, 密码即被删除."));
    openBrowser = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    LogGrid_Test = new TLogGrid(this);
    LogGrid_Test->setMinimumHeight(120);

    auto* form = new QFormLayout;
    form_ = form;
    form->addRow(Text("服务商"), ComboBox_Preset);
    auto hostRow = [&](QLineEdit* host, QSpinBox* port, QComboBox* security) {
        auto* row = new QHBoxLayout;
        row->addWidget(host, 1);
        row->addWidget(new QLabel(Text("端口"), this));
        row->addWidget(port);
        row->addWidget(new QLabel(Text("加密"), this));
        row->addWidget(security);
        return row;
    };
    form->addRow(Text("SMTP 服务器"), hostRow(Edit_SmtpHost, SpinEdit_SmtpPort, ComboBox_SmtpSecurity));
    form->addRow(Text("IMAP 服务器"), hostRow(Edit_ImapHost, SpinEdit_ImapPort, ComboBox_ImapSecurity));
    form->addRow(Text("邮件域名"), Edit_MailDomain);
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(Edit_CaFile, 1);
    caRow->addWidget(BitBtn_CaFile);
    form->addRow(Text("CA 文件"), caRow);
    form->addRow(Text("登录方式"), ComboBox_SignInKind);
    form->addRow(QString(), Label_ClientHelp);
    auto* clientRow = new QHBoxLayout;
    clientRow->addWidget(Edit_ClientId, 2);
    clientRow->addWidget(Edit_ClientSecret, 1);
    form->addRow(Text("客户端"), clientRow);
    clientRow_ = clientRow;
    auto* endpointRow = new QHBoxLayout;
    endpointRow->addWidget(Edit_AuthorizeUrl, 1);
    endpointRow->addWidget(Edit_TokenUrl, 1);
    endpointRow->addWidget(Edit_Scope, 1);
    form->addRow(Text("OAuth 地址"), endpointRow);
    endpointRow_ = endpointRow;
    form->addRow(Text("密码保存"), CheckBox_PasswordsInKeyring);
    auto* saveRow = new QHBoxLayout;
    saveRow->addWidget(Label_Environment, 1);
    saveRow->addWidget(BitBtn_Save);
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(Edit_TestUser, 1);
    testRow->addWidget(Edit_TestPassword, 1);
    testRow->addWidget(BitBtn_SignIn);
    testRow->addWidget(BitBtn_TestConnection);
    auto* rows = new QVBoxLayout(this);
    rows->addLayout(form);
    rows->addWidget(Label_Note);
    rows->addWidget(Label_Limits);
    rows->addLayout(saveRow);
    rows->addLayout(testRow);
    rows->addWidget(LogGrid_Test, 1);

    // The stored values, not the environment's: saving writes what the fields show.
    ShowEndpoints(app_.Connection() ? LoadMailEndpoints(*app_.Connection()) : TMailEndpoints{});
    QStringList overrides;
    for (const TEndpointOverride& o : EndpointEnvironment())
        if (!o.value.empty())
            overrides << Text(o.variable) + '=' + Text(o.value);
    Label_Environment->setText(
        overrides.isEmpty() ? QString() : Text("环境变量优先于这里的设置: ") + overrides.join(", "));
    Label_Environment->setVisible(!overrides.isEmpty());
    if (const auto& demo = app_.Demo()) {
        Edit_TestUser->setText(Text(demo->sender));
        Edit_TestPassword->setText(Text(demo->senderPassword));
    }

    connect(ComboBox_Preset, &QComboBox::currentIndexChanged, this, &TAccountSettings::ComboBox_PresetChange);
    for (QLineEdit* edit : {Edit_SmtpHost, Edit_ImapHost, Edit_MailDomain})
        connect(edit, &QLineEdit::textEdited, this, &TAccountSettings::FieldsChanged);
    for (QSpinBox* box : {SpinEdit_SmtpPort, SpinEdit_ImapPort})
        connect(box, &QSpinBox::valueChanged, this, &TAccountSettings::FieldsChanged);
    for (QComboBox* box : {ComboBox_SmtpSecurity, ComboBox_ImapSecurity})
        connect(box, &QComboBox::currentIndexChanged, this, &TAccountSettings::FieldsChanged);
    connect(BitBtn_CaFile, &QPushButton::clicked, this, &TAccountSettings::BitBtn_CaFileClick);
    connect(BitBtn_Save, &QPushButton::clicked, this, &TAccountSettings::BitBtn_SaveClick);
    connect(BitBtn_TestConnection, &QPushButton::clicked, this,
            &TAccountSettings::BitBtn_TestConnectionClick);
    connect(BitBtn_SignIn, &QPushButton::clicked, this, &TAccountSettings::BitBtn_SignInClick);
    CheckBox_PasswordsInKeyring->setChecked(app_.Connection() && PasswordsInKeyring(*app_.Connection()));
    // A choice of its own, kept as soon as it is made.
    connect(CheckBox_PasswordsInKeyring, &QCheckBox::toggled, this, [this](bool on) {
        if (app_.Connection() && !SetPasswordsInKeyring(*app_.Connection(), on))
            app_.ShowStatusText(app_.Connection()->LastError());
    });
    connect(ComboBox_SignInKind, &QComboBox::currentIndexChanged, this,
            &TAccountSettings::ComboBox_SignInKindChange);
    // An address already signed in with OAuth 2.0 shows that kind.
    connect(Edit_TestUser, &QLineEdit::editingFinished, this, [this] {
        TSignIn signIn;
        if (app_.Connection() && FindSignIn(*app_.Connection(), TestAddress(), signIn))
            ComboBox_SignInKind->setCurrentIndex(1);
    });
    ShowProvider();
}

std::string TAccountSettings::ProviderName() const {
    const std::string preset = ComboBox_Preset->currentText().toStdString();
    if (preset == "Gmail")
        return "google";
    if (preset == "Outlook.com")
        return "microsoft";
    return "custom";
}

bool TAccountSettings::OAuthChosen() const {
    return ComboBox_SignInKind->currentIndex() == 1;
}

std::string TAccountSettings::TestAddress() const {
    QString user = Edit_TestUser->text().trimmed();
    if (!user.isEmpty() && !user.contains('@'))
        user += '@' + Edit_MailDomain->text().trimmed();
    return user.toStdString();
}

void TAccountSettings::ShowProvider() {
    TOAuthProvider p;
    if (!app_.Connection() || !LoadProvider(*app_.Connection(), ProviderName(), p))
        PresetProvider(ProviderName(), p);
    Edit_ClientId->setText(Text(p.clientId));
    Edit_ClientSecret->setText(Text(p.clientSecret));
    Edit_AuthorizeUrl->setText(Text(p.authorizeUrl));
    Edit_TokenUrl->setText(Text(p.tokenUrl));
    Edit_Scope->setText(Text(p.scope));
    Label_ClientHelp->setText(Text("客户端 ID 的来源: ") + ClientIdHelp(p.name));
    // Outlook.com takes no password over IMAP and SMTP.
    if (p.name == "microsoft")
        ComboBox_SignInKind->setCurrentIndex(1);
    ComboBox_SignInKindChange();
}

void TAccountSettings::ComboBox_SignInKindChange() {
    const bool oauth = OAuthChosen();
    const bool custom = ProviderName() == "custom";
    for (QWidget* w :
         std::initializer_list<QWidget*>{Label_ClientHelp, Edit_ClientId, Edit_ClientSecret, BitBtn_SignIn})
        w->setVisible(oauth);
    for (QWidget* w : std::initializer_list<QWidget*>{Edit_AuthorizeUrl, Edit_TokenUrl, Edit_Scope})
        w->setVisible(oauth && custom);
    form_->setRowVisible(clientRow_, oauth);
    form_->setRowVisible(endpointRow_, oauth && custom);
    Edit_TestPassword->setEnabled(!oauth);
    Edit_TestPassword->setPlaceholderText(oauth ? Text("(OAuth 2.0: 不需要密码)") : Text("密码"));
    ShowNote();
}

TOAuthProvider TAccountSettings::FieldProvider() const {
    TOAuthProvider p;
    PresetProvider(ProviderName(), p);
    p.clientId = Edit_ClientId->text().trimmed().toStdString();
    p.clientSecret = Edit_ClientSecret->text().trimmed().toStdString();
    if (p.name == "custom") {
        p.authorizeUrl = Edit_AuthorizeUrl->text().trimmed().toStdString();
        p.tokenUrl = Edit_TokenUrl->text().trimmed().toStdString();
        p.scope = Edit_Scope->text().trimmed().toStdString();
    }
    return p;
}

void TAccountSettings::BitBtn_SignInClick() {
    if (SigningIn() || !app_.Connection())
        return;
    const TOAuthProvider provider = FieldProvider();
    QString problem;
    if (TestAddress().empty())
        problem = Text("请填写邮箱地址");
    else if (provider.clientId.empty())
        problem = Text("请填写客户端 ID. ") + ClientIdHelp(provider.name);
    else if (provider.authorizeUrl.empty() || provider.tokenUrl.empty())
        problem = Text("请填写授权地址和令牌地址");
    if (!problem.isEmpty()) {
        LogGrid_Test->AddLog(problem.toStdString());
        QApplication::beep();
        return;
    }
    SaveProvider(*app_.Connection(), provider);
    signer_ =
        std::make_unique<TBrowserSignInThread>(app_.Dispatcher(), app_, provider, TestAddress(), openBrowser);
    signer_->Handlers.onLog = [this](const std::string& line) { LogGrid_Test->AddLog(line); };
    signer_->Handlers.onDone = [this](bool ok) {
        BitBtn_SignIn->setEnabled(true);
        QMetaObject::invokeMethod(
            this, [this] { signer_.reset(); }, Qt::QueuedConnection);
        emit SignInDone(ok);
    };
    app_.Workers().Add(*signer_);
    BitBtn_SignIn->setEnabled(false);
    LogGrid_Test->AddLog(std::string("登录") + LogSep + TestAddress());
    signer_->Start();
}

TAccountSettings::~TAccountSettings() {
    StopWorkers();
}

TMailEndpoints TAccountSettings::FieldEndpoints() const {
    TMailEndpoints e;
    e.smtpHost = Edit_SmtpHost->text().trimmed().toStdString();
    e.smtpPort = SpinEdit_SmtpPort->value();
    e.smtpSecurity = SecurityOf(ComboBox_SmtpSecurity);
    e.imapHost = Edit_ImapHost->text().trimmed().toStdString();
    e.imapPort = SpinEdit_ImapPort->value();
    e.imapSecurity = SecurityOf(ComboBox_ImapSecurity);
    e.mailDomain = Edit_MailDomain->text().trimmed().toStdString();
    e.extraCaFile = Edit_CaFile->text().trimmed().toStdString();
    return e;
}

void TAccountSettings::ShowEndpoints(const TMailEndpoints& e) {
    filling_ = true;
    Edit_SmtpHost->setText(Text(e.smtpHost));
    SpinEdit_SmtpPort->setValue(e.smtpPort);
    ComboBox_SmtpSecurity->setCurrentIndex(IndexOf(e.smtpSecurity));
    Edit_ImapHost->setText(Text(e.imapHost));
    SpinEdit_ImapPort->setValue(e.imapPort);
    ComboBox_ImapSecurity->setCurrentIndex(IndexOf(e.imapSecurity));
    Edit_MailDomain->setText(Text(e.mailDomain));
    Edit_CaFile->setText(Text(e.extraCaFile));
    ComboBox_Preset->setCurrentIndex(static_cast<int>(FindMailPreset(e)));
    filling_ = false;
    ShowNote();
}

void TAccountSettings::ShowNote() {
    const auto& presets = MailPresets();
    const int index = ComboBox_Preset->currentIndex();
    const std::string note = index >= 0 ? presets[static_cast<std::size_t>(index)].note : std::string();
    QString html = Text(note).toHtmlEscaped();
    html.replace(QRegularExpression("(https://\\S+[^\\s.,])"), "<a href=\"\\1\">\\1</a>");
    Label_Note->setText(html);
    // What a provider wants instead of the account password is beside the point with OAuth 2.0; the
    // note of a provider that takes no password is about the sign-in itself.
    Label_Note->setVisible(!note.empty() && (!OAuthChosen() || ProviderName() == "microsoft"));
    QStringList limits;
    if (index >= 0)
        for (const std::string& line : DescribeLimits(presets[static_cast<std::size_t>(index)].limits))
            limits << Text(line);
    Label_Limits->setText(limits.isEmpty() ? QString() : Text("服务商公布的限制: ") + limits.join("; "));
    Label_Limits->setVisible(!limits.isEmpty());
}

void TAccountSettings::ComboBox_PresetChange(int index) {
    if (filling_ || index < 0)
        return;
    const auto& presets = MailPresets();
    // The custom entry keeps what the fields hold, for the user to change.
    if (static_cast<std::size_t>(index) + 1 < presets.size()) {
        TMailEndpoints e = presets[static_cast<std::size_t>(index)].endpoints;
        e.extraCaFile = Edit_CaFile->text().trimmed().toStdString();
        ShowEndpoints(e);
        ComboBox_Preset->setCurrentIndex(index);
    }
    ShowNote();
    ShowProvider();
}

void TAccountSettings::FieldsChanged() {
    if (filling_)
        return;
    // A changed field no longer matches its provider unless it is that provider's value again.
    filling_ = true;
    ComboBox_Preset->setCurrentIndex(static_cast<int>(FindMailPreset(FieldEndpoints())));
    filling_ = false;
    ShowNote();
}

void TAccountSettings::BitBtn_CaFileClick() {
    const QString file = QFileDialog::getOpenFileName(this, Text("CA 文件"), Edit_CaFile->text(),
                                                      Text("PEM (*.pem *.crt);;*"));
    if (!file.isEmpty())
        Edit_CaFile->setText(file);
}

QString TAccountSettings::CheckFields() const {
    if (!PlainName(Edit_SmtpHost->text().trimmed()))
        return Text("请填写 SMTP 服务器 (不含空格)");
    if (!PlainName(Edit_ImapHost->text().trimmed()))
        return Text("请填写 IMAP 服务器 (不含空格)");
    const QString domain = Edit_MailDomain->text().trimmed();
    if (!PlainName(domain) || domain.contains('@'))
        return Text("请填写邮件域名, 例如 gmail.com (不含 @ 和空格)");
    const QString ca = Edit_CaFile->text().trimmed();
    if (!ca.isEmpty() && !QFileInfo(ca).isFile())
        return Text("CA 文件不存在") + Text(LogSep) + ca;
    return {};
}

void TAccountSettings::BitBtn_SaveClick() {
    if (const QString problem = CheckFields(); !problem.isEmpty()) {
        LogGrid_Test->AddLog(problem.toStdString());
        QApplication::beep();
        return;
    }
    if (!app_.Connection() || !SaveMailEndpoints(*app_.Connection(), FieldEndpoints())) {
        LogGrid_Test->AddLog(std::string("保存失败") + LogSep +
                             (app_.Connection() ? app_.Connection()->LastError() : std::string()));
        return;
    }
    if (OAuthChosen())
        SaveProvider(*app_.Connection(), FieldProvider());
    LogGrid_Test->AddLog("邮件账户设置已保存");
}

void TAccountSettings::BitBtn_TestConnectionClick() {
    if (Testing())
        return;
    QString problem = CheckFields();
    QString user = Edit_TestUser->text().trimmed();
    TSignIn signIn;
    const bool signedIn =
        OAuthChosen() && app_.Connection() && FindSignIn(*app_.Connection(), TestAddress(), signIn);
    if (problem.isEmpty() && user.isEmpty())
        problem = Text("请填写邮箱地址");
    else if (problem.isEmpty() && OAuthChosen() && !signedIn)
        problem = Text("这个地址还没有用 OAuth 2.0 登录: 请先点 \"登录\"");
    else if (problem.isEmpty() && !OAuthChosen() && Edit_TestPassword->text().isEmpty())
        problem = Text("请填写密码");
    if (!problem.isEmpty()) {
        LogGrid_Test->AddLog(problem.toStdString());
        QApplication::beep();
        return;
    }
    const TMailEndpoints endpoints = FieldEndpoints();
    if (!user.contains('@'))
        user += '@' + Text(endpoints.mailDomain);
    // With OAuth 2.0 the stored sign-in gives the token; the password field is not read.
    tester_ = std::make_unique<TConnectionTestThread>(
        app_.Dispatcher(), endpoints, user.toStdString(),
        signedIn ? std::string() : Edit_TestPassword->text().toStdString(), signedIn ? &app_ : nullptr);
    tester_->Handlers.onLog = [this](const std::string& line) { LogGrid_Test->AddLog(line); };
    tester_->Handlers.onDone = [this](bool ok) {
        BitBtn_TestConnection->setEnabled(true);
        // The worker has ended; it goes once this handler has returned.
        QMetaObject::invokeMethod(
            this, [this] { tester_.reset(); }, Qt::QueuedConnection);
        emit TestDone(ok);
    };
    app_.Workers().Add(*tester_);
    BitBtn_TestConnection->setEnabled(false);
    LogGrid_Test->AddLog(std::string("测试连接") + LogSep + user.toStdString());
    tester_->Start();
}

void TAccountSettings::StopWorkers() {
    if (signer_) {
        signer_->StopAndWait();
        signer_.reset();
        BitBtn_SignIn->setEnabled(true);
    }
    if (!tester_)
        return;
    tester_->StopAndWait();
    tester_.reset();
    BitBtn_TestConnection->setEnabled(true);
}

} // namespace vr
