#pragma once
// The modal dialog "Choose Devices": the disk to read from and the disk to write to before blocks
// are copied, among the disks of this machine. The container a copy starts from keeps its own
// identity in the lists (its disk's row hands it back); every other row stands for a container on
// the whole disk in the disk's own block size.

#include <QDialog>

#include <memory>
#include <vector>

class Container;
class DisksHost;
class QComboBox;
class QPushButton;

class ChooseDevicesWin : public QDialog {
    Q_OBJECT
public:
    // True when confirmed: source and destination become the chosen rows' containers. The
    // destination may be none on entry (the source's disk is offered for both). OK is disabled
    // when the host lists no disk, and until the lists are in.
    static bool Enter(std::shared_ptr<Container>& source, std::shared_ptr<Container>& destination);
    // The disks offered; set once by the application.
    static void SetDisksHost(std::shared_ptr<DisksHost> host);

    static ChooseDevicesWin* Current();
    QComboBox* SourcePop() const { return sourcePop; }
    QComboBox* DestPop() const { return destPop; }
    QPushButton* OkButton() const { return okBut; }
    QPushButton* CancelButton() const { return cancelBut; }
    // The disks are being asked for.
    bool Checking() const { return !listed; }

private:
    ChooseDevicesWin();
    void setup(QComboBox* menu, const std::shared_ptr<Container>& target,
               std::vector<std::shared_ptr<Container>>& tags);

    QComboBox* sourcePop = nullptr;
    QComboBox* destPop = nullptr;
    QPushButton* cancelBut = nullptr;
    QPushButton* okBut = nullptr;
    std::vector<std::shared_ptr<Container>> sourceTags;
    std::vector<std::shared_ptr<Container>> destTags;
    bool cancelled = false;
    bool listed = false; // both menus hold the disks found
};
