#pragma once
// One link with another running copy of the program over the message socket. Once connected both
// sides are symmetric: each serves this machine's disks to the peer (DiskCommandServer) with the
// local user's consent, and each can list and use the peer's disks (RemoteDisk), for which this
// object is the disk host. It also forwards changes of this machine's listed devices to the peer
// and turns the peer's change notices into notices of its RemoteDisk objects.
//
// Every wait on the socket (a disk request, the disk list, the list permission, the goodbye) goes
// through a guard of the reply's id: a connection carries one wait per id at a time, and the
// waits of different ids run side by side (the disk list comes while a disk request waits).
//
// A disk request (301) is "<disk name> CR <command> CR <argument> CR <data>", its reply a 302, and
// the peer knows an untagged reply by its place: such requests are served on a cooperative thread
// of the connection, one at a time in the order they came, each reply sent before the next request
// is served. A tagged request is the same payload behind a first line "tag:<n>", n a decimal number
// from kFirstTag to 2^31 - 1; its reply is the same 302 payload, but sent as the message of id n
// instead of 302. Tagged requests are served on a thread of their disk, in the order they came for
// that disk, so that one disk hanging holds up no other. This side tags its requests only for the
// disks whose line in the peer's list says that the peer answers tags (DiskCommandServer::DiskList),
// so that a copy that knows no tags never sees one either way, and against such a copy this side
// keeps one request in flight, as it knows its replies by their place. A first line "tag:" with
// anything else after it names no disk (unless the list holds a disk of that very name): the
// request is answered with an empty 302, in its place. A tagged request for a disk not in the list
// is answered with an empty reply of its tag.
// A read, probe or open that waits on a hung medium goes to a blocking-call worker while the windows
// keep answering. A command whose requester has stopped waiting is given up, its
// failure answered, and the disk counts as not answering (see serveDiskRequest). The list and the
// question for it are served on a thread of their own, beside the disk requests; the goodbye is
// answered as soon as it comes, also while this side waits for a reply. The
// end of the connection gives every wait up and drops its reply.
//
// The connecting side opens the connection by asking for the disk list at once. A listening side
// whose peer does not open it within a short time, or opens it with anything that is not a message
// of the protocol, closes that connection and listens again, so that a silent or garbled client
// never holds the one connection. Notes a peer causes are shown once per connection and logged. Made and kept by shared_ptr; the
// remote disks keep their connection alive until it ends.

#include "localdisk/DisksHost.h"
#include "model/IntRange.h"
#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"
#include "remote/DiskCommandServer.h"
#include "remote/EasyTCPSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>

#include <any>
#include <deque>
#include <functional>
#include <set>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;
class QWidget;
class RemoteDisk;
class Thread;

class RemoteConnection : public QObject,
                         public DisksHost,
                         public NotificationReceiver,
                         public std::enable_shared_from_this<RemoteConnection> {
    Q_OBJECT
public:
    // The messages of the protocol.
    enum : int32_t {
        MsgGoodbye = 102,
        MsgDiskListRequest = 201,
        MsgDiskListReply = 202,
        MsgAskDiskListPermission = 203,
        MsgChunkChanged = 204,
        MsgDiskChanged = 205,
        MsgDiskRequest = 301,
        MsgDiskReply = 302
    };
    // ConnectionEnded: the connection ended before the peer's user answered (the peer quit).
    enum class ListAnswer { Granted, Refused, NoReply, Cancelled, ConnectionEnded };
    // How long a listening side waits for the peer to open the connection.
    static constexpr int kOpeningTimeLimitMs = 10000;
    // An address whose connection was dropped for not opening it is not let in again for a while:
    // kFirstHoldOffMs after the first drop, twice as long after each further one, at most
    // kLongestHoldOffMs. A connection from there meanwhile is turned away at once while listening
    // goes on, and counts as a further drop, so that a peer reconnecting the moment it is dropped
    // leaves the slot to others.
    static constexpr int64_t kFirstHoldOffMs = 1000;
    static constexpr int64_t kLongestHoldOffMs = 5 * 60 * 1000;
    // The most addresses held off that are remembered.
    static constexpr size_t kMaxHeldOff = 1024;
    size_t HeldOffAddresses() const { return holdOffs.size(); }
    // How long a command on a disk that is not answering is waited for before it is given up.
    static constexpr int kHungDiskGraceMs = 2000;
    // The lowest request tag; every message id of the protocol lies below it.
    static constexpr int32_t kFirstTag = 1000;
    // The tag of a tagged disk request and the request without it; none (the payload untouched)
    // when its first line is not "tag:" and a number from kFirstTag on.
    static std::optional<std::pair<int32_t, std::string>> RequestTag(const std::string& payload);

    // localHost: this machine's disks, served to the peer.
    explicit RemoteConnection(std::shared_ptr<DisksHost> localHost);
    ~RemoteConnection() override;

    // --- the life of the connection ------------------------------------------------------------
    // The port of a port text: a whole number from 1024 to 65535, else none.
    static std::optional<int32_t> PortNumber(const std::string& text);
    // Connects to address (initiator) or waits for one incoming connection on listenAddress. Grants
    // and the list of disks sent to a peer are forgotten first. False when the socket refused at
    // once (the failure is reported through ConnectionFailed) or when not idle (a beep).
    bool Start(bool initiator, const std::string& address, int32_t port,
               const QHostAddress& listenAddress = QHostAddress::Any);
    // Says goodbye to a connected peer (waiting up to 2 seconds for its answer) and disconnects;
    // also ends listening or connecting. Nothing is reported.
    void Stop();
    // Lets the connection go as its window closes, without waiting for it: its threads are asked to end, and it goes
    // once they have. A peer's write to a disk here that waits on the medium is waited for whatever
    // ends the connection; the windows answer meanwhile.
    static void Retire(std::shared_ptr<RemoteConnection> connection);
    bool IsIdle() const { return idle; }
    void SetOpeningTimeLimit(int milliseconds) { openingLimitMs = milliseconds; }
    bool IsConnected() const { return socket.IsConnected(); }
    bool Initiator() const { return initiator; }
    std::string RemoteAddress() const { return socket.RemoteAddress(); }
    // "not connected", "connected to <address>", "connecting..." or "waiting...".
    std::string StatusText() const;
    // The text of a socket error code.
    static std::string ErrorText(int32_t code);

    // --- requests to the peer ------------------------------------------------------------------
    // Sends one disk command for the peer's disk and waits for the reply: the reply text, "" on
    // time-out, error or without connection, "internal error (re-entry)" while another untagged
    // disk request of this connection waits (a tagged one waits beside any other). A reply "wait" starts the wait again (EasyTCPSocket::WaitFor). The replies of
    // reads ahead sent before it come first and are kept for their readers. Change notices that
    // arrived meanwhile are delivered before it returns.
    // On the main context a request still unanswered after kQuietWaitMs is waited for in the
    // window of the user wait hook, whose title says what this side knows: that the other computer
    // has not answered yet, and, for a command that may make the peer ask its user (the first read
    // or modification of a disk, RemoteDisk::PeerMayAsk), that it may be asking its user. Its
    // Cancel makes the reply kWaitCancelled, and the peer's reply that comes later is dropped.
    // A landing has the reply's bytes received straight into its room (EasyTCPSocket::WaitFor).
    // answered tells whether the peer's reply came (an empty reply from a time-out).
    std::string SendRequest(const DiskAccessor& disk, int32_t timeoutSeconds, const std::string& command,
                            const std::vector<std::string>& arguments = {},
                            EasyTCPSocket::Landing* landing = nullptr, bool* answered = nullptr);
    static constexpr int kQuietWaitMs = 500;
    static constexpr int kTurnPollMs = 10;
    static const char* const kWaitCancelled;
    // Shows, modally over every window, that the program waits for the peer, titled as given, with
    // a Cancel, until answered() holds; false when the user cancelled. Installed by the windows;
    // without it the wait simply lasts.
    using UserWait = std::function<bool(const std::string& title, int32_t timeoutSeconds,
                                        const std::function<bool()>& answered)>;
    static void SetUserWait(UserWait wait);
    static const char* const kMayAskTitle;
    static const char* const kNoAnswerTitle;
    // On a fiber: waits (yielding) until no other wait of this connection for that reply runs and
    // the fibers that came before have had their turn, so that a request that can wait does not fail as a
    // re-entry while, say, another disk's details are asked for. Returns at once on the main
    // context (a wait below it on the same stack could never end) and without a connection.
    void AwaitTurn(int32_t id = MsgDiskReply);
    // The same for a request of that disk: none waited for when the peer answers it by its tag.
    void AwaitTurn(const DiskAccessor& disk);
    // Hands a reply back once its bytes were taken: the next reply is received into its room.
    void RecycleReply(std::string reply) { socket.Recycle(std::move(reply)); }
    bool IsWaitingForResponse() const { return waitingForResponse; }

    // --- reading ahead -------------------------------------------------------------------------
    // A sequential reader of a peer's disk asks for the next pieces before it needs them, so that
    // the peer reads and sends them while the last ones are being used. A peer that knows no tags
    // answers disk requests in the order they came, so each untagged reply belongs to the oldest
    // read ahead still without one; a tagged read ahead is known by its tag. While reads ahead are on their way, the socket keeps the replies that arrive queued for
    // them; another request waits for them first and keeps them here. A read ahead is forgotten
    // (its reply dropped) when its reader reads elsewhere or writes to its bytes, and when the peer
    // reports a change of them.
    //
    // Sends a "readdata" of that piece without waiting for its reply. False when it cannot go now:
    // not connected, an untagged disk request of this connection waits (for an untagged read), or
    // kMaxReadsAhead are on their way.
    bool ReadAhead(const DiskAccessor& disk, int64_t offset, int32_t length);
    // Where the run of reads ahead of pieces of that length, from offset on, ends: offset when none
    // is on its way.
    int64_t ReadAheadEnd(const DiskAccessor& disk, int64_t offset, int32_t length) const;
    // The reply of the read ahead of exactly that piece, waiting for it as SendRequest does ("" on
    // time-out), its bytes landed when they had not come yet; none when no such read is on its
    // way. The reads ahead sent before it are forgotten.
    std::optional<std::string> TakeReadAhead(const DiskAccessor& disk, int64_t offset, int32_t length,
                                             int32_t timeoutSeconds, EasyTCPSocket::Landing* landing = nullptr,
                                             bool* answered = nullptr);
    // Forgets the reads ahead of the disk that touch the range (all of the disk's without one); a
    // range also forgets the answers that came late for its bytes (the disk writes them).
    void ForgetReadsAhead(const DiskAccessor& disk, std::optional<IntRange> range = std::nullopt);

    // --- answers that come late ----------------------------------------------------------------
    // A read of a disk that the peer answers by tags, whose answer did not come in time, is not
    // forgotten: when its answer comes after all, the bytes are kept and the disk's readers told, as
    // of a change of those bytes, so that a view whose read failed reads them again and shows them.
    // The next read of exactly those bytes takes them (none: nothing kept for them). Kept until
    // then, until the bytes change (a write of this side, a change the peer tells) or the
    // connection ends; at most kMaxLateAnswerBytes of them, the oldest let go first.
    std::optional<std::string> TakeLateAnswer(const DiskAccessor& disk, int64_t offset, int32_t length);
    // Whether something still shows the peer's disk of that name (a window that would read the
    // late answer): asked every kLateReadCheckMs while answers are awaited late. The reads of a
    // disk that nothing shows any more are given up and withdrawn, so that the peer neither serves
    // them nor asks its user about them. Installed by the windows; without it they are awaited
    // until their answers come.
    using ShownHere = std::function<bool(RemoteConnection& connection, const std::string& diskName)>;
    static void SetShownHere(ShownHere shown);
    static constexpr int kLateReadCheckMs = 200;
    // Whether the answers of any reads given up are still awaited.
    bool AwaitsLateAnswers() const { return !lateReads.empty(); }
    static constexpr size_t kMaxLateReads = 64;
    static constexpr size_t kMaxLateAnswerBytes = 32 * 1024 * 1024;
    // Enough for a reader's widest window of reads ahead in pieces of 1 MiB (ReadAheadWindow).
    static constexpr size_t kMaxReadsAhead = 64;
    // Asks the peer's user whether this side may see the peer's disks. giveUp is asked on every pass
    // of the wait; when it returns true the wait ends with Cancelled (a late answer is then told
    // "too late").
    ListAnswer AskToSeeDisks(int32_t timeoutSeconds = 30, const std::function<bool()>& giveUp = {});

    // --- the peer as a disk host -----------------------------------------------------------------
    // The peer's disks, made anew from its list (no disks when it does not answer in 10 seconds:
    // ListAnswered then says so).
    void FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& disks) override;
    bool ListAnswered() const override { return listAnswered; }
    // The disks are asked about one after another unless the peer's last list said that it
    // answers every one of them by tags: against a peer that knows no tags the connection carries
    // one disk request at a time, and a disk that hangs would hold the others' requests anyway.
    bool AnswersOneAtATime() const override { return !everyDiskByTag; }
    bool SizesAreAsked() const override { return true; }
    // What the peer reports of one of its disks; a short or missing reply gives the defaults, and
    // no reply at all (or none in time) is marked as not answered.
    DiskContentInfo GetDiskContentInfo(const std::shared_ptr<DiskAccessor>& disk) override;
    // "Remote (<address>)": the address typed when this side connected, else the peer's.
    std::string HostName() override;

    // Changes of this machine's disks, forwarded to the peer.
    void Notify(int32_t id, const std::any& info) override;

    EasyTCPSocket& Socket() { return socket; }
    // The window the questions and notes of this connection belong to (never dereferenced here).
    void SetDialogParent(QWidget* window) { dialogParent = window; }

signals:
    void StatusChanged();
    // The connection is established (both sides).
    void PeerConnected();
    // A failure to show as "Connection failed:" with the text; never an expected end.
    void ConnectionFailed(const std::string& text);
    // The connection has ended; the peer's disks are detached.
    void ConnectionEnded();

private:
    class WaitGuard;
    void handleConnected();
    void handleSocketError(int32_t code);
    void handleDisconnected();
    void handleSendComplete();
    // On a serving thread: waits until the socket has sent what it holds (SendComplete), 10 ms at most.
    void awaitSent();
    void handleRemoteMessage(int32_t id, const std::string& payload);
    struct PeerRequest {
        int32_t id = 0;
        std::string payload;
        uint64_t seq = 0; // counts the peer's requests as they came
        int32_t replyId = MsgDiskReply; // the tag of a tagged disk request
        QElapsedTimer since{};           // runs from its arrival
    };
    // The peer gave up its tagged request of that disk: taken out of the disk's queue, or, when it
    // is being served, given up (its question is not asked, its wait on the medium ends).
    void withdrawPeerRequest(const std::string& diskName, int32_t tag);
    // Tells the peer that this side gave up its tagged request of the disk, when the peer's list said
    // that it takes withdrawals (DiskCommandServer::kWithdraw); no other peer hears of it.
    void withdraw(const std::string& diskName, int32_t tag);
    // givenUp: whether the peer has given the request up (DiskCommandServer::HandleRequest).
    void handleDiskRequest(const PeerRequest& request, const std::function<bool()>& givenUp = {});
    // Sends a disk command's reply (the final one of a "writ_ena" after its "wait").
    void sendDiskReply(int32_t replyId, const DiskCommandServer::Reply& reply);
    void finishWriteEnable(int32_t replyId);
    // Whether the disk request tags its replies for the peer's disk (the peer said it answers tags).
    static bool AnswersByTag(const DiskAccessor& disk);
    size_t queuedRequests() const;
    // The body of a serving thread: serves the queued requests until none is left.
    void serveQueued(std::deque<PeerRequest>& queue);
    // Serves one disk request, giving its command up once its requester no longer waits.
    void serveDiskRequest(const PeerRequest& request, uint64_t number);
    void handleChangeNotice(int32_t id, const std::string& payload);
    void handleListPermission(const std::string& payload);
    // Shows a note the peer caused, the first of its kind in this connection; every one is logged.
    void tellUser(const std::string& message, const std::string& explanation, const std::string& kind);
    // The peer did not open the connection as it should: closed, and listening again.
    void dropUnopenedPeer(const std::string& reason);
    // Whether the address is held off now (see kFirstHoldOffMs), and holding it off longer.
    bool heldOff(const std::string& address) const;
    void holdLonger(const std::string& address);
    void listenAgain();
    // The payload of a disk request, tagged when tag is not 0.
    std::string requestPayload(const DiskAccessor& disk, const std::string& command,
                               const std::vector<std::string>& arguments, int32_t tag = 0) const;
    int32_t nextTag();
    // Takes the replies of the reads ahead still on their way, keeping those still wanted; false
    // (all forgotten) when one did not come in time.
    bool collectReadsAhead(int32_t timeoutSeconds);
    // The socket keeps replies queued while a read ahead waits for its own.
    void keepRepliesWhileOwed();
    // Forgets the oldest read ahead: its reply is dropped, now or when it comes.
    void dropFirstReadAhead();
    // Forgets every read ahead of that disk (of any disk without a name) that touches the range.
    void forgetReadsAhead(const std::string& diskName = {}, std::optional<IntRange> range = std::nullopt);
    // A read whose answer did not come in time: its answer is awaited by its tag (see TakeLateAnswer).
    // False when it is not (no connection, arguments that are no read's).
    bool awaitLateAnswer(int32_t tag, const DiskAccessor& disk, const std::vector<std::string>& arguments);
    // The answer of a tag no wait waits for any more: kept when it answers a read awaited late.
    void takeLateAnswer(int32_t tag, const std::string& payload);
    // Forgets the answers kept for bytes of that disk that touch the range (all of the disk's without one).
    void forgetLateAnswers(const std::string& diskName, std::optional<IntRange> range);
    // Gives up the reads awaited late of the disks that nothing shows any more (SetShownHere).
    void dropUnshownLateReads();

    // The serving threads waiting in awaitSent: declared before the threads, which leave it as
    // they unwind.
    std::set<Thread*> sendWaiters;
    std::shared_ptr<DisksHost> localHost;
    EasyTCPSocket socket;
    DiskCommandServer server;
    NotificationHandle blkChgRef;
    QWidget* dialogParent = nullptr;
    std::map<std::string, std::shared_ptr<RemoteDisk>> remoteDisks;
    std::string connectAddr;
    QHostAddress listenAddress;
    int32_t portNum = 0;
    bool idle = true;
    bool initiator = false;
    bool expectingDisconnect = false;
    bool waitingForResponse = false;
    bool listAnswered = true;
    bool everyDiskByTag = false; // every disk of the last list is answered by tags
    std::map<int32_t, std::deque<uint64_t>> turns; // per awaited id, the fibers waiting their turn (AwaitTurn), first come first
    std::set<int32_t> waits;                       // the ids this side waits for now
    uint64_t lastTurn = 0;
    bool stopping = false;
    bool opened = true; // false from an incoming connection until its first message
    int openingLimitMs = kOpeningTimeLimitMs;
    QTimer* openingTimer = nullptr;
    struct HoldOff {
        int drops = 0;
        int64_t untilUs = 0; // Seams::Microseconds
    };
    std::map<std::string, HoldOff> holdOffs; // per peer address, at most kMaxHeldOff
    std::set<std::string> notesShown;
    struct ReadAheadPiece {
        std::string disk;
        int64_t offset = 0;
        int32_t length = 0;
        bool wanted = true; // false once forgotten: its reply is dropped
        bool arrived = false;
        std::string reply;
        int32_t tag = 0; // of a tagged read: its reply is known by it, not by its place
    };
    std::deque<ReadAheadPiece> readsAhead; // in the order they were sent
    struct LateRead {
        std::string disk;
        int64_t offset = 0;
        int32_t length = 0;
        std::string bytes; // of an answer kept
    };
    std::map<int32_t, LateRead> lateReads; // by tag, the reads whose answers are still awaited
    QTimer* lateReadCheck = nullptr;       // runs while there are any
    std::deque<LateRead> lateAnswers;      // the answers kept, oldest first
    size_t lateAnswerBytes = 0;
    std::deque<PeerRequest> peerRequests;    // disk requests waiting for the serving thread, in the order they came
    std::deque<PeerRequest> controlRequests; // the list and the list question, in the order they came
    // More than the reads ahead a peer sends, with its goodbye: taken in, so that a goodbye after
    // a request hanging on a medium is seen as soon as it comes.
    // A peer's large writes are taken one at a time, as the socket's own handling would.
    static constexpr size_t kMaxPeerRequests = kMaxReadsAhead + 8;
    static constexpr size_t kMaxPeerRequestBytes = 1 << 20;
    size_t peerRequestBytes = 0;
    uint64_t connectionNumber = 0;        // counts the ends of connections: a request served across one is dropped
    std::unique_ptr<Thread> serving;
    // The tagged requests of one disk and the thread that serves them.
    struct Lane {
        std::deque<PeerRequest> requests;
        std::unique_ptr<Thread> thread;
    };
    std::map<std::string, Lane> lanes; // per disk name
    std::set<std::string> disksBusy;   // a request of the disk is being served: another of it waits
    // The tagged requests taken out of their disk's queue and not yet answered, by disk name and
    // tag: true once the peer has withdrawn one.
    std::map<std::pair<std::string, int32_t>, bool> inHand;
    int32_t lastTag = kFirstTag - 1;
    std::unique_ptr<Thread> controlServing;
    uint64_t requestsReceived = 0;
    std::set<uint64_t> listsPending; // the list requests and questions not yet answered: disk requests after them wait
};
