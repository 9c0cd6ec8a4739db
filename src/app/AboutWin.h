#pragma once
// The small fixed window that names the program, its version and its page.

#include "app/MenuCommandTarget.h"

#include <QDialog>

class QLabel;
class QPushButton;

class AboutWin : public QDialog, public MenuCommandTarget {
    Q_OBJECT
public:
    // The open about window, or a new one; at most one exists at a time.
    static AboutWin* Shared();
    // Shows the about window in front (the Help menu's About command).
    static void Present();
    // Where "More Info" leads.
    static const char* ProjectPage();

    QPushButton* CloseButton() const { return pushButton1_; }
    QPushButton* MoreInfoButton() const { return pushButton2_; }
    QLabel* VersionText() const { return staticText4_; }

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    AboutWin();
    void Layout();
    void CreateControls();
    void PushButton1_Action();
    void StaticText4_Open();
    void PushButton2_Action();
    void AddMenuHandlers();

    QPushButton* pushButton1_ = nullptr;
    QPushButton* pushButton2_ = nullptr;
    QLabel* staticText4_ = nullptr;
    QWidget* content_ = nullptr;
    bool opened_ = false;
};
