#pragma once
// The "Remote Connection" window: the user waits for an incoming connection on a port and one
// address of this machine (all of them, the loopback only, or one network interface's), or connects
// to a peer's address and port, sees the state of the link, and opens the peer's disks window. The
// question to the peer's user before that window opens is waited for behind a progress window with
// Cancel, while the rest of the program goes on.
// It keeps the one connection of the program (RemoteConnection), whose questions to the user are
// sheets on this window. One window at a time; closing it ends the connection.

#include "app/MenuCommandTarget.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

class DisksWin;
class ProgressWin;
class QComboBox;
class QHostAddress;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class RemoteConnection;
class Thread;

class RemoteConnectWin : public QWidget, public MenuCommandTarget {
    Q_OBJECT
public:
    // The open window, else a new one (hidden).
    static RemoteConnectWin* Instance();
    // Binds the application's "RemoteConnect" command: it shows the one window. Disk requests of
    // the main context that wait for the peer wait in a modal window with a Cancel.
    static void ConnectApplication();

    RemoteConnectWin();
    ~RemoteConnectWin() override;

    const std::shared_ptr<RemoteConnection>& Connection() const { return connection; }
    // The window of the peer's disks while it is open.
    DisksWin* RemoteDisksWindow() const;
    // The progress window of the wait for the peer's user to allow the disk list, while it waits.
    ProgressWin* ConsentWaitWindow() const;
    // The preference that keeps the address chosen for listening: "any", or an address.
    static constexpr const char* kListenAddressKey = "RemoteListenAddress";

    // Control events.
    void startBut_Action();
    void stopBut_Action();
    void listenBut_Action();
    void initiateBut_Action();
    void deferTimer_Action();

    // Menu actions; true when handled.
    bool _RemoteShowDisks_Action();
    bool _FileClose_Action();
    void EnableMenuItems() override;

    // The controls.
    QRadioButton* listenBut = nullptr;
    QRadioButton* initiateBut = nullptr;
    QLineEdit* portEdit = nullptr;
    QPushButton* stopBut = nullptr;
    QPushButton* startBut = nullptr;
    QLabel* statusTxt = nullptr;
    QLineEdit* addrEdit = nullptr;
    QComboBox* listenAddrMenu = nullptr;
    QLabel* listenNoteTxt = nullptr;
    QTimer* deferTimer = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void AddMenuHandlers();
    void doOpen();
    void doStart();
    bool getControlValues(bool& initiator, std::string& address, int32_t& port);
    void updateStatus();
    void handleConnectionFailed(const std::string& text);
    void handleConnectionEnded();
    void viewRemoteDisks();
    void showListAnswer(int answer);
    void fillListenAddresses();
    void listenAddrMenu_Change();
    QHostAddress listenAddress() const;

    QWidget* content = nullptr;
    std::shared_ptr<RemoteConnection> connection;
    QPointer<QWidget> theRemoteDiskWin; // a DisksWin
    std::string mDelayedMsg;
    std::unique_ptr<Thread> consentWait;
    bool closing = false;
    QPointer<ProgressWin> consentWaitWin;
};
