#pragma once
#include <QMainWindow>

namespace vr {
class TVRAPP;

// The main window. Its creation opens the store; when the file is missing it says so and asks the
// application to end.
class TForm_Main : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm_Main(TVRAPP& app, QWidget* parent = nullptr);
    ~TForm_Main() override;

    // False when the store could not be opened (the application is ending).
    bool DatabaseOpen() const { return databaseOpen_; }

private:
    TVRAPP& app_;
    bool databaseOpen_ = false;
};

} // namespace vr
