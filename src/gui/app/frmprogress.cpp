#include "app/frmprogress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include "mail/maildate.h"

namespace vr {

TForm_ProgressLog::TForm_ProgressLog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("准备邮件"));
    setModal(false);
    resize(640, 400);
    Label_Notice = new QLabel(QString::fromUtf8("正在准备邮件, 请稍候..."), this);
    BitBtn_OK = new QPushButton(QString::fromUtf8("确定"), this);
    BitBtn_OK->setDefault(true);
    BitBtn_OK->hide();
    BitBtn_Cancel = new QPushButton(QString::fromUtf8("取消"), this);
    BitBtn_Cancel->hide();
    Memo_Log = new QPlainTextEdit(this);
    Memo_Log->setReadOnly(true);
    Memo_Log->setLineWrapMode(QPlainTextEdit::NoWrap);
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(false);

    auto* top = new QHBoxLayout;
    top->addWidget(Label_Notice, 1);
    top->addWidget(BitBtn_OK);
    top->addWidget(BitBtn_Cancel);
    auto* rows = new QVBoxLayout(this);
    rows->addLayout(top);
    rows->addWidget(Memo_Log, 1);
    rows->addWidget(StatusBar1);

    OnCancel = [this](TForm_ProgressLog& sender) { OnCancel_Default(sender); };
    connect(BitBtn_OK, &QPushButton::clicked, this, &QDialog::close);
    connect(BitBtn_Cancel, &QPushButton::clicked, this, &TForm_ProgressLog::BitBtn_CancelClick);
}

void TForm_ProgressLog::ClearLog() {
    Memo_Log->clear();
    StatusBar1->clearMessage();
}

void TForm_ProgressLog::AddLog(const std::string& text) {
    if (isHidden())
        show();
    Memo_Log->appendPlainText(QString::fromStdString(FormatNowStamp("yyyy-mm-dd hh:nn:ss") + "  -  " + text));
}

void TForm_ProgressLog::OnCancel_Default(TForm_ProgressLog& sender) {
    sender.close();
}

void TForm_ProgressLog::BitBtn_CancelClick() {
    if (OnCancel)
        OnCancel(*this);
}

} // namespace vr
