/*
 * Runs the single window from which a connection to a peer is started, watched and stopped, and
 * from which the peer's disks are asked for. The connection holds the state: its signals lead to
 * updateStatus, which reads it afresh and sets the controls accordingly. Asking for the disks runs
 * in a cooperative thread, whose answer comes back through the event loop to showListAnswer, which
 * opens the disks window when the answer is a grant. The file also gives RemoteConnection two
 * hooks, one that waits visibly for a reply and one that tells whether a peer's disk is on show.
 * Closing the window stops the connection.
 */
#include "remote/window/RemoteConnectWin.h"

#include "app/App.h"
#include "app/ContainerProvision.h"
#include "app/GlobalsLayout.h"
#include "app/MenuBar1.h"
#include "app/UITools.h"
#include "browsers/ContainersWin.h"
#include "browsers/DisksWin.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalDisks.h"
#include "model/Container.h"
#include "model/DiskAccessor.h"
#include "platform/SmartPreferences.h"
#include "remote/RemoteConnection.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressModalWin.h"
#include "widgets/ProgressPlainWin.h"
#include "widgets/UIToolsGeometry.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QNetworkInterface>
#include <QPushButton>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

namespace {

// The controls are placed by fixed coordinates within this area: the Stop button starts at 241 and
// is 80 wide, so it ends at 321 and leaves a margin of 20. A change here means moving the controls
// as well.
constexpr int kContentWidth = 341;
constexpr int kContentHeight = 295;
// How long the peer's user has to allow the disk list.
constexpr int32_t kListConsentSeconds = 30;
// Stands in the menu's item data and in the preferences where an address would be; listenAddress
// turns it into QHostAddress::Any, so it must never be parsed as an address.
const char* const kAnyAddress = "any";

// The QPointer turns null by itself when the window is destroyed, which is how Instance knows that
// it has to make a new one.
QPointer<RemoteConnectWin>& theWindow()
{
    static QPointer<RemoteConnectWin> window;
    return window;
}

// Plain text keeps Qt from reading markup in whatever is set later, such as the connection's
// status. Vertical centring is added to every alignment, so a caller that wants the text at the
// top sets the alignment again afterwards.
QLabel* MakeLabel(QWidget* parent, const char* text, QRect place, Qt::Alignment alignment)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment | Qt::AlignVCenter);
    label->setGeometry(place);
    UITools::SetLocks(label, {true, true, false, false});
    return label;
}

} // namespace

RemoteConnectWin* RemoteConnectWin::Instance()
{
    QPointer<RemoteConnectWin>& window = theWindow();
    if (!window)
        window = new RemoteConnectWin();
    return window;
}

namespace {

// The window in which a disk request of the main context waits for the peer: it counts the seconds
// left, as the wait for the list permission does, and its Cancel ends the wait. Its title says what
// this side knows (the peer's user may be being asked, or the peer has simply not answered yet). It
// is modal to the window the user acted in only (to none when no window is active): every other
// window goes on taking the user's input, and a request started there waits beside this one.
bool WaitForRemoteUser(const std::string& title, int32_t timeoutSeconds, const std::function<bool()>& answered)
{
    // Guarded because events run while the window is shown, and one of them may destroy it before
    // this function goes on.
    QPointer<ProgressModalWin> window(new ProgressModalWin(title, QApplication::activeWindow(), true, true));
    window->SetModalToOwnerOnly();
    window->Content()->CancelButton()->setText("Cancel");
    std::shared_ptr<ProgressReports> reports = window->Content()->Reports();
    QElapsedTimer clock;
    clock.start();
    bool cancelled = false;
    QTimer poll;
    poll.setInterval(20);
    // The lambda uses this function's locals by reference; that holds because the timer is itself
    // a local and is stopped before the function returns.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // While there is no answer each tick reports the seconds gone, and a false from
        // SetProgress ends the wait. This function does not compare the clock with timeoutSeconds
        // itself.
        if (!answered() &&
            reports->SetProgress(timeoutSeconds, double(clock.elapsed()) / 1000, 0, -1, false, "", false))
            return;
        // Asked once more, so that an answer that came in just as the wait was given up still
        // counts as an answer.
        cancelled = !answered();
        poll.stop();
        if (window)
            window->DoHide();
    });
    poll.start();
    // The forced first report shows the window modally and returns once it is hidden.
    window->Content()->SetProgress(timeoutSeconds, 0, 0, -1, false, "", true);
    poll.stop();
    if (window) {
        window->close();
        window->deleteLater();
    }
    return !cancelled;
}

// Whether a window that reads blocks (a view, a containers window, a partition list; a disks
// window only lists the disks) shows that disk of the connection's peer.
bool ShowsPeersDisk(RemoteConnection& connection, const std::string& diskName)
{
    // Hidden windows do not count. A window of neither kind leaves the container null and is
    // passed over.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || qobject_cast<DisksWin*>(window))
            continue;
        std::shared_ptr<Container> container;
        if (auto* containers = qobject_cast<ContainersWin*>(window))
            container = containers->TheContainer(); // its current one is its selected row's
        else if (auto* provision = dynamic_cast<ContainerProvision*>(window))
            container = provision->CurrentContainer();
        // Name and host must both match, since disks of two computers may bear the same name. A
        // remote disk whose connection has ended gives "" as its host, so it no longer matches a
        // peer that has a name.
        const std::shared_ptr<DiskAccessor> disk = container ? container->BaseDisk() : nullptr;
        if (disk && !disk->IsLocal() && disk->LocalName() == diskName && disk->HostName() == connection.HostName())
            return true;
    }
    return false;
}

} // namespace

// Sets the hooks and the menu command without making the window; that happens when the command is
// first used.
void RemoteConnectWin::ConnectApplication()
{
    RemoteConnection::SetUserWait(&WaitForRemoteUser);
    RemoteConnection::SetShownHere(&ShowsPeersDisk);
    App::MenuHandlers().AddMenuHandler("RemoteConnect", [] {
        RemoteConnectWin* window = Instance();
        window->show();
        window->raise();
        window->activateWindow();
        return true;
    });
}

// The order matters: the connection exists before any control asks for its state, and doOpen comes
// last because it ends in updateStatus, which touches nearly all the controls.
RemoteConnectWin::RemoteConnectWin() : connection(std::make_shared<RemoteConnection>(DisksWin::LocalHost()))
{
    Layout();
    CreateControls();
    AddMenuHandlers();
    doOpen();
}

RemoteConnectWin::~RemoteConnectWin()
{
    // A wait still running for the peer's consent ends with the window (its thread is stopped below).
    if (consentWaitWin)
        consentWaitWin->close();
    // Signals are cut before the connection is handed over, so that none reaches a window half
    // destroyed; the dialog parent is cleared for the same reason. After Retire the member is
    // empty.
    connection->disconnect(this);
    connection->SetDialogParent(nullptr);
    // A peer's write to a disk here that waits on its medium is not waited for by the window.
    RemoteConnection::Retire(std::move(connection));
}

// The cast holds because showListAnswer is the one place that stores a window here, and it stores
// a DisksWin. Null stays null.
DisksWin* RemoteConnectWin::RemoteDisksWindow() const
{
    return static_cast<DisksWin*>(theRemoteDiskWin.data());
}

void RemoteConnectWin::Layout()
{
    content = UITools::MakeDocumentFrame(this, "Remote Connection", Qt::WindowMinimizeButtonHint, kContentWidth,
                                         kContentHeight, kContentWidth, kContentHeight);
    setFixedSize(size());
}

void RemoteConnectWin::CreateControls()
{
    // Both radio buttons have the same parent, which makes Qt treat them as exclusive. They report
    // through clicked, which setChecked does not emit, so checking one while the controls are
    // being made does not run updateStatus too early.
    listenBut = new QRadioButton("Wait for incoming connection", content);
    listenBut->setGeometry(19, 14, 302, 20);
    UITools::SetLocks(listenBut, {true, true, true, false});
    connect(listenBut, &QRadioButton::clicked, this, [this] { listenBut_Action(); });

    initiateBut = new QRadioButton("Initiate outgoing connection", content);
    initiateBut->setGeometry(19, 46, 302, 20);
    initiateBut->setChecked(true);
    UITools::SetLocks(initiateBut, {true, true, true, false});
    connect(initiateBut, &QRadioButton::clicked, this, [this] { initiateBut_Action(); });

    // Any text can be typed here; getControlValues checks it when the user starts.
    portEdit = new QLineEdit("7250", content);
    portEdit->setGeometry(131, 77, 64, 22);
    UITools::SetLocks(portEdit, {true, true, false, false});

    stopBut = new QPushButton("&Stop", content);
    stopBut->setGeometry(241, 255, 80, 20);
    stopBut->setEnabled(false);
    UITools::SetLocks(stopBut, {false, false, true, true});
    connect(stopBut, &QPushButton::clicked, this, [this] { stopBut_Action(); });

    startBut = new QPushButton("&Start", content);
    startBut->setGeometry(149, 255, 80, 20);
    startBut->setDefault(true);
    UITools::SetLocks(startBut, {false, false, true, true});
    connect(startBut, &QPushButton::clicked, this, [this] { startBut_Action(); });

    MakeLabel(content, "Port number:", {19, 78, 107, 20}, Qt::AlignRight);
    MakeLabel(content, "Status:", {19, 222, 107, 20}, Qt::AlignRight);
    statusTxt = MakeLabel(content, "not connected", {131, 222, 190, 20}, Qt::AlignLeft);
    UITools::SetLocks(statusTxt, {true, true, true, false});

    addrEdit = new QLineEdit("localhost", content);
    addrEdit->setGeometry(131, 109, 190, 22);
    UITools::SetLocks(addrEdit, {true, true, true, false});
    MakeLabel(content, "Remote address:", {19, 110, 107, 20}, Qt::AlignRight);

    MakeLabel(content, "Listen on:", {19, 142, 107, 20}, Qt::AlignRight);
    listenAddrMenu = new QComboBox(content);
    listenAddrMenu->setGeometry(131, 141, 190, 22);
    UITools::SetLocks(listenAddrMenu, {true, true, true, false});
    listenNoteTxt = MakeLabel(content, "", {131, 166, 190, 48}, Qt::AlignLeft);
    listenNoteTxt->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    listenNoteTxt->setWordWrap(true);
    UITools::SetLocks(listenNoteTxt, {true, true, true, false});
    // Must follow the making of listenNoteTxt, because filling ends by writing the note, and
    // precede the connects below, because adding the first item already changes the current index.
    fillListenAddresses();
    connect(listenAddrMenu, &QComboBox::currentIndexChanged, this, [this] { listenAddrMenu_Change(); });
    // Emitted for a choice of the user only, not for setCurrentIndex. A stored address that is
    // missing today is thus not overwritten by the fallback and is selected again once its card is
    // back.
    connect(listenAddrMenu, &QComboBox::activated, this, [this] {
        App::Prefs().SetValue(kListenAddressKey, listenAddrMenu->currentData().toString().toStdString());
    });

    // With an interval of 0 the timer fires on the next pass of the event loop, after the handler
    // that started it has returned.
    deferTimer = new QTimer(this);
    deferTimer->setSingleShot(true);
    deferTimer->setInterval(0);
    connect(deferTimer, &QTimer::timeout, this, [this] { deferTimer_Action(); });

    setTabOrder(listenBut, initiateBut);
    setTabOrder(initiateBut, portEdit);
    setTabOrder(portEdit, stopBut);
    setTabOrder(stopBut, startBut);
    setTabOrder(startBut, addrEdit);
    setTabOrder(addrEdit, listenAddrMenu);
}

// Each item carries the address as its data; those of network cards also carry the card's name
// under UserRole + 1, for the note. The cards are read once, when the window is made, so one that
// comes up later is not listed.
void RemoteConnectWin::fillListenAddresses()
{
    listenAddrMenu->addItem("All interfaces", kAnyAddress);
    listenAddrMenu->addItem("Loopback (127.0.0.1)", "127.0.0.1");
    for (const QNetworkInterface& card : QNetworkInterface::allInterfaces()) {
        if (!(card.flags() & QNetworkInterface::IsUp) || (card.flags() & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : card.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback() || ip.isLinkLocal()) // a link-local address needs its interface named as well
                continue;
            listenAddrMenu->addItem(ip.toString() + " (" + card.humanReadableName() + ")", ip.toString());
            listenAddrMenu->setItemData(listenAddrMenu->count() - 1, card.humanReadableName(), Qt::UserRole + 1);
        }
    }
    // An address this machine no longer has falls back to the default.
    const std::string stored = App::Prefs().TextValue(kListenAddressKey, kAnyAddress);
    // findData gives -1 when no item has the stored address, and row 0, all interfaces, is taken
    // instead.
    const int index = listenAddrMenu->findData(QString::fromStdString(stored));
    listenAddrMenu->setCurrentIndex(index < 0 ? 0 : index);
    // Called directly, since the menu's signal is not connected yet.
    listenAddrMenu_Change();
}

void RemoteConnectWin::listenAddrMenu_Change()
{
    const QString address = listenAddrMenu->currentData().toString();
    // The loopback item has no card name, so it needs its own text before the last branch, which
    // puts the name into the sentence.
    if (address == kAnyAddress)
        listenNoteTxt->setText("Any computer that can reach this one can connect (the default).");
    else if (QHostAddress(address).isLoopback())
        listenNoteTxt->setText("Only programs on this computer can connect.");
    else
        listenNoteTxt->setText("Computers that reach this one through " +
                               listenAddrMenu->currentData(Qt::UserRole + 1).toString() + " can connect.");
}

QHostAddress RemoteConnectWin::listenAddress() const
{
    const QString address = listenAddrMenu->currentData().toString();
    return address == kAnyAddress ? QHostAddress(QHostAddress::Any) : QHostAddress(address);
}

ProgressWin* RemoteConnectWin::ConsentWaitWindow() const
{
    return consentWaitWin.data();
}

void RemoteConnectWin::AddMenuHandlers()
{
    AddMenuHandler("RemoteShowDisks", [this] { return _RemoteShowDisks_Action(); });
    AddMenuHandler("FileClose", [this] { return _FileClose_Action(); });
}

void RemoteConnectWin::doOpen()
{
    Globals::AdjustControls(this);
    connection->SetDialogParent(this);
    // Both signals can share one slot because updateStatus takes nothing from them and asks the
    // connection itself.
    connect(connection.get(), &RemoteConnection::StatusChanged, this, &RemoteConnectWin::updateStatus);
    connect(connection.get(), &RemoteConnection::PeerConnected, this, &RemoteConnectWin::updateStatus);
    connect(connection.get(), &RemoteConnection::ConnectionFailed, this, &RemoteConnectWin::handleConnectionFailed);
    connect(connection.get(), &RemoteConnection::ConnectionEnded, this, &RemoteConnectWin::handleConnectionEnded);
    addrEdit->setFocus();
    updateStatus();
}

void RemoteConnectWin::startBut_Action()
{
    doStart();
}

void RemoteConnectWin::stopBut_Action()
{
    connection->Stop();
    updateStatus();
}

void RemoteConnectWin::listenBut_Action()
{
    updateStatus();
}

void RemoteConnectWin::initiateBut_Action()
{
    updateStatus();
}

void RemoteConnectWin::deferTimer_Action()
{
    UITools::ShowMsg(this, "Connection failed:", mDelayedMsg);
}

// The idle test stands here as well as in the button's enabled state, so a second start beeps
// instead of disturbing a running connection. The listening address is passed in both modes.
void RemoteConnectWin::doStart()
{
    if (!connection->IsIdle()) {
        Seams::Beep();
        return;
    }
    bool initiator = false;
    std::string address;
    int32_t port = 0;
    // A refusal is a note, during which the program may quit and take this window along.
    const QPointer<RemoteConnectWin> self(this);
    const bool usable = getControlValues(initiator, address, port);
    if (!self)
        return;
    if (usable)
        connection->Start(initiator, address, port, listenAddress());
    updateStatus();
}

// The results are valid only when this returns true: after a refusal initiator and address are
// already written but port is not. An empty address is refused only for an outgoing connection;
// when listening, an empty address with port "7250" gives true and 7250.
bool RemoteConnectWin::getControlValues(bool& initiator, std::string& address, int32_t& port)
{
    initiator = initiateBut->isChecked();
    address = addrEdit->text().trimmed().toStdString();
    if (initiator && address.empty()) {
        UITools::ShowMsg(this, "Error: You need to enter a remote address", "");
        return false;
    }
    const std::optional<int32_t> number = RemoteConnection::PortNumber(portEdit->text().toStdString());
    if (!number) {
        UITools::ShowMsg(this, "Error: Port number must be between 1024 and 65535.", "");
        return false;
    }
    port = *number;
    return true;
}

// Safe to call at any time and repeatedly, as it derives everything from the connection and the
// radio buttons. At most one of the two address controls is enabled, and none while a connection
// is running, when only Stop is left.
void RemoteConnectWin::updateStatus()
{
    const bool idle = connection->IsIdle();
    addrEdit->setEnabled(initiateBut->isChecked() && idle);
    listenAddrMenu->setEnabled(listenBut->isChecked() && idle);
    startBut->setEnabled(idle);
    portEdit->setEnabled(idle);
    listenBut->setEnabled(idle);
    initiateBut->setEnabled(idle);
    stopBut->setEnabled(!idle);
    statusTxt->setText(QString::fromStdString(connection->StatusText()));
}

void RemoteConnectWin::handleConnectionFailed(const std::string& text)
{
    // Never shown inside the socket's event: the note follows once the event has returned.
    mDelayedMsg = text;
    // A second failure before the timer fires replaces the text and restarts the timer, so one
    // note appears, with the later text.
    deferTimer->start();
}

void RemoteConnectWin::handleConnectionEnded()
{
    if (theRemoteDiskWin)
        theRemoteDiskWin->close();
    // Forgotten at once, even if the closed window lives on for a while; otherwise the next
    // request to show the disks would raise the old window instead of asking the new peer.
    theRemoteDiskWin = nullptr;
    updateStatus();
}

bool RemoteConnectWin::_RemoteShowDisks_Action()
{
    if (theRemoteDiskWin) {
        theRemoteDiskWin->show();
        theRemoteDiskWin->raise();
        theRemoteDiskWin->activateWindow();
    } else {
        viewRemoteDisks();
    }
    return true;
}

// Only one request waits at a time: while its window exists, asking again just brings that window
// forward.
void RemoteConnectWin::viewRemoteDisks()
{
    if (consentWaitWin) {
        consentWaitWin->raise();
        consentWaitWin->activateWindow();
        return;
    }
    // The wait runs in a cooperative thread, so that every window keeps answering the user meanwhile;
    // its progress window counts the seconds the peer's user has left, and Cancel ends it.
    auto* progress = new ProgressPlainWin("Waiting for the remote user to allow the disk list", true);
    progress->Content()->CancelButton()->setText("Cancel");
    consentWaitWin = progress;
    std::shared_ptr<ProgressReports> reports = progress->Content()->Reports();
    reports->SetProgress(kListConsentSeconds, 0, 0, -1, false, "", true);
    // The thread holds this window weakly and the connection and reports strongly, so the window
    // may go during the wait without leaving the thread a dangling pointer.
    QPointer<RemoteConnectWin> self(this);
    std::shared_ptr<RemoteConnection> link = connection;
    consentWait = std::make_unique<Thread>([self, link, reports] {
        QElapsedTimer clock;
        clock.start();
        // The callback returns true to give up, the reverse of SetProgress, which returns false
        // when the wait should end.
        const RemoteConnection::ListAnswer answer = link->AskToSeeDisks(kListConsentSeconds, [&] {
            return !reports->SetProgress(kListConsentSeconds, double(clock.elapsed()) / 1000, 0, -1, false, "", false);
        });
        reports->SetProgress(kListConsentSeconds, kListConsentSeconds, 0, -1, true, "", false);
        // Queued rather than called, because showListAnswer destroys the very Thread object that
        // is running this code. The window is tested again on delivery, as it may go in between.
        if (self)
            QMetaObject::invokeMethod(self, [self, answer] {
                if (self)
                    self->showListAnswer(int(answer));
            }, Qt::QueuedConnection);
    });
    consentWait->Run();
}

void RemoteConnectWin::showListAnswer(int answer)
{
    // Released before any message is shown: the user can act while a message is open, and a new
    // wait started then must not be destroyed by this call.
    consentWait.reset();
    switch (RemoteConnection::ListAnswer(answer)) {
    case RemoteConnection::ListAnswer::Granted:
    {
        auto* disks = new DisksWin(true);
        // Stored before the disks are listed, so that a connection ending meanwhile finds the
        // window to close.
        theRemoteDiskWin = disks;
        disks->ShowDisks(connection);
    }
        break;
    case RemoteConnection::ListAnswer::Refused:
        UITools::ShowMsg(this, "The host user rejected your request to see his disks", "");
        break;
    case RemoteConnection::ListAnswer::NoReply:
        if (!closing) // not when the wait ended with the window's closing
            UITools::ShowMsg(this, "The host user did not reply to your request. Try again.", "");
        break;
    case RemoteConnection::ListAnswer::ConnectionEnded:
        if (!closing)
            UITools::ShowMsg(this, "The connection ended before the host user answered your request to see his disks",
                             "");
        break;
    // The user ended the wait here and needs no message about it.
    case RemoteConnection::ListAnswer::Cancelled:
        break;
    }
}

// Goes through closeEvent, so the question about an open connection is asked here too.
bool RemoteConnectWin::_FileClose_Action()
{
    close();
    return true;
}

void RemoteConnectWin::EnableMenuItems()
{
    MenuBar1& bar = MenuBar1::Shared();
    bar.FindItem("RemoteShowDisks")->setEnabled(connection->IsConnected());
    bar.FindItem("RemoteConnect")->setEnabled(false);
}

// Asks only when a peer is connected; an attempt still under way is stopped without a question.
// Answer 2 keeps the window and the connection.
void RemoteConnectWin::closeEvent(QCloseEvent* event)
{
    if (!App::IsQuitting() && connection->IsConnected()) {
        const QPointer<RemoteConnectWin> self(this);
        const int answer =
            UITools::ShowMessageDialog(this, "stop", "Close", ".", "", "Do you want to close the remote connection?",
                                       "To keep the remote connection, you need to keep this window open.", false);
        if (!self) // the program quit while it asked: the window has closed and gone meanwhile
            return;
        // Quitting while the question is open closes the question, and then the window too.
        if (answer == 2 && !App::IsQuitting()) {
            event->ignore();
            return;
        }
    }
    // Set before the wait window is closed, because ending the wait can bring an answer to
    // showListAnswer, which then leaves out its notes about a missing reply or an ended
    // connection.
    closing = true;
    if (consentWaitWin)
        consentWaitWin->close();
    connection->Stop();
    event->accept();
    App::CheckToQuit();
}
