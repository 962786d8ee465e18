#include "app/confirm.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/vrapp.h"

namespace vr {

bool ConfirmStep(QWidget* owner, const QString& question, const QString& step) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(TVRAPP::ProductName()), question,
                    QMessageBox::NoButton, owner);
    QPushButton* go = box.addButton(step, QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == go;
}

} // namespace vr
