#pragma once
// The dialog in which the user picks the partition that the fixed-LBA boot loader is to start: it
// explains the loader, lists every entry of a map by number and start block, marks the entries
// whose first block carries a boot signature and preselects the map's active entry.

#include <QDialog>

#include <cstdint>

class DiskPartitions;
class QComboBox;
class QLabel;
class QPushButton;

class ChoosePartDlg : public QDialog {
    Q_OBJECT
public:
    explicit ChoosePartDlg(QWidget* parent = nullptr);

    // Shows the dialog modally (within the parent when there is one) and closes it; the index in
    // the map's entries of the chosen one, or -1 after Cancel or with no row chosen.
    int32_t Choose(const DiskPartitions& map);

    void okBut_Action();
    void cancelBut_Action();

    QLabel* StaticText1 = nullptr;
    QLabel* StaticText2 = nullptr;
    QComboBox* partPop = nullptr;
    QPushButton* okBut = nullptr;
    QPushButton* cancelBut = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Layout();
    void CreateControls();

    bool mAccepted = false;
};
