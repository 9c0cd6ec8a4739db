#pragma once
// The message socket: one TCP connection that carries messages (FrameCodec) instead of bytes. It
// connects or listens for one peer, cuts the received bytes into messages, queues them and raises
// them one at a time as ReceivedMessage, and lets a caller wait for one message id with a time-out.
//
// A wait keeps the caller inside the wait loop, which lets the event loop (on the main context) or
// the other cooperative threads (on a fiber) run. While a wait lasts, the awaited id ends it and
// every other message stays queued; queued messages are raised after the wait, never during it,
// except those of the ids that the owner has them raised at once (DeliverDuringWaits). A wait for
// another id meanwhile takes its answer from that queue.
// A reply that a caller gave up waiting for can be announced (ExpectLateReply): it is dropped when
// it comes, so it is never taken as the answer to a later wait.
//
// What the peer sends is taken from the system only as fast as it is handled: while the queue is
// full, while a received message is being handled (a question to the user may be open meanwhile),
// and while much of what was sent to the peer has not left yet, nothing more is read, and the
// system's buffers fill until TCP stops the peer; in the last case no more messages are handled
// either, so that the answers to them do not pile up here. A wait always reads on; while it lasts, messages
// beyond the full queue are dropped.
//
// Received bytes are read from the system straight into the message they belong to: the socket
// layer itself holds no more than kReadBufferBytes of them. A wait that knows what its answer will
// be (a disk read's reply) has the answer's bytes received straight into the reader's buffer
// (Landing). Between two such waits the next reply of that id is left in the system for up to
// kReaderPauseMs, so that the reader's next wait receives it in place too; a reader that does not
// come back by then has it received as any message, and nothing behind it waits longer. While a
// frame is under way, the system gathers its rest before it wakes this side (wakeFor).

#include "remote/FrameCodec.h"

#include <QHostAddress>
#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

class QTcpServer;
class QTcpSocket;
class QTimer;

class Thread;

class EasyTCPSocket : public QObject {
    Q_OBJECT
public:
    // The codes of LastErrorCode and of the Error event.
    enum : int32_t {
        LostConnection = 102,
        AddressNotValid = 103,
        AddressInUse = 105,
        InvalidState = 106,
        InvalidPort = 107,
        OutOfMemory = 108,
        // Nothing answered at the address and port connected to: the attempt was refused.
        Refused = 110,
        OtherError = 199
    };
    // The received messages kept for delivery, in count and in payload bytes (at least one message
    // is always taken, whatever its size).
    static constexpr size_t kMaxQueued = 1024;
    static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
    // Received bytes the socket layer takes from the system before they are read here.
    static constexpr int64_t kReadBufferBytes = 4 * 1024;
    // How long the next reply of a reader whose answer landed is left in the system for its next wait.
    static constexpr int kReaderPauseMs = 100;
    // Bytes handed to the system that have not gone out yet, above which nothing more is read.
    static constexpr int64_t kMaxUnsentBytes = 8 * 1024 * 1024;
    // The system's send buffer asked for (it may grant less).
    static constexpr int64_t kSendBufferBytes = 4 * 1024 * 1024;
    // The most received bytes the system gathers before it wakes this side for a frame under way.
    static constexpr size_t kWakeBytes = 1024 * 1024;

    explicit EasyTCPSocket(QObject* parent = nullptr);
    ~EasyTCPSocket() override;

    // Starts connecting; Connected or Error follows.
    void Connect(const std::string& address, int32_t port);
    // Waits for one incoming connection on the port; listening ends as soon as it is accepted.
    void Listen(int32_t port, const QHostAddress& address = QHostAddress::Any);
    // Ends the connection, a connection attempt or listening. An established connection reports its
    // end as the Error event with LostConnection, as an end caused by the peer does.
    void Disconnect();
    bool IsConnected() const;
    bool IsListening() const;
    // 0 while the last call succeeded.
    int32_t LastErrorCode() const { return lastError; }
    // The peer's address, an IPv4 address in its dotted form.
    std::string RemoteAddress() const;
    static std::string AddressText(const QHostAddress& address);
    // While listening, a connection from an address (in RemoteAddress's form) that this refuses is
    // closed at once and listening goes on; unset, every connection is taken.
    void SetAdmission(std::function<bool(const std::string& address)> admit) { admission = std::move(admit); }

    // Sends one message, its payload the text followed by the bytes; does nothing while not connected.
    // A payload longer than a frame can hold is a fault of the caller's.
    void SendMessage(int32_t id, const std::string& text, std::span<const uint8_t> bytes = {});
    // The same, the bytes waiting in a pipe (put there by LocalDiskBase::SpliceData): they go from
    // the pipe to the system as they are, without being copied here. Only the pipe is touched here,
    // never the file its pages came from. When a page of them has gone from the file meanwhile (it
    // was cut short by another program) the frame cannot be finished and the connection ends: the
    // peer never takes other bytes for the disk's. True when the pipe was left empty.
    bool SendMessage(int32_t id, const std::string& text, int pipe, size_t pipedBytes);
    // Hands what it can of the messages sent to the system now, without waiting.
    void Flush();
    // The payload of the first message of that id to arrive, or "" on time-out, on an error and
    // when not connected. A wait for one id may run while another id is waited for (each answer is
    // known by its message's id), never two for the same id. An interim reply (payload "wait", in
    // any letter case) is not the answer: the wait goes on with a fresh time-out. takesInput: on the
    // main context the wait serves the user's input as well, so that no window stops answering
    // while it lasts (the caller copes with whatever the user starts meanwhile).
    std::string WaitForMessage(int32_t id, int32_t seconds, bool takesInput = false);
    // Where the answer's bytes go when its payload is exactly the text followed by as many bytes as
    // the room holds: the answer is then the text alone, and landed is set. The room must stay
    // valid for the length of the wait; its bytes are unspecified after a wait whose answer did not land.
    struct Landing {
        std::string_view text;
        std::span<char> room;
        bool landed = false;
    };
    // The same, telling an awaited empty payload from none.
    // The wait also ends, without an answer, as soon as giveUp returns true (asked on every pass).
    std::optional<std::string> WaitFor(int32_t id, int32_t seconds, const std::function<bool()>& giveUp = {},
                                       Landing* landing = nullptr);
    bool IsWaiting() const { return waiting; }
    bool IsWaitingFor(int32_t id) const { return (waiting && waitFor == id) || besideWaits.count(id); }
    // One message of that id may still come for a wait that gave up; when it comes it is dropped.
    // An interim reply of that id (payload "wait") does not count as the late reply itself.
    void ExpectLateReply(int32_t id);
    // While held, the received messages stay queued and no more are read, as while one is being
    // handled: the owner holds them while it has enough of them to serve elsewhere than in its handler.
    void HoldDelivery(bool hold);
    // Much of what was sent has not left yet: the peer is not taking it.
    bool SendBacklogged() const { return sendBacklog(); }
    // Something sent waits in the socket's own buffer: the system's took no more of it.
    bool SendBuffered() const;
    // Keeps a received message's string once its bytes were taken: the next message is cut into its
    // room, so that a run of large replies does not ask the system for fresh memory every time.
    void Recycle(std::string payload);
    // Raises every queued message of the two ids now, in order, in the caller's thread.
    void DeliverQueued(int32_t id1, int32_t id2);
    // Takes the first queued message of that id out of the queue, without raising it; none when no
    // message of that id is queued.
    std::optional<std::string> TakeQueued(int32_t id);
    bool HasQueued(int32_t id) const;
    // The first message of that id kept in the queue, else the next to come as WaitFor waits for
    // it; an interim reply in the queue is passed over, as WaitFor passes it over.
    std::optional<std::string> TakeOrWaitFor(int32_t id, int32_t seconds, const std::function<bool()>& giveUp = {},
                                             Landing* landing = nullptr);
    // While kept, messages of these ids stay queued until TakeQueued takes them; the others are
    // raised as ever. An empty set keeps none.
    void KeepQueued(std::set<int32_t> ids) { keptIds = std::move(ids); scheduleDelivery(); }
    void KeepQueued(int32_t id) { KeepQueued(id < 0 ? std::set<int32_t>{} : std::set<int32_t>{id}); }
    // Messages of these ids are raised as soon as they come, also while a wait lasts or another
    // message is being handled: their handler must neither wait nor ask the user.
    void DeliverDuringWaits(std::set<int32_t> ids) { urgentIds = std::move(ids); }
    // How long a reader's next reply is left in the system (kReaderPauseMs unless set).
    void SetReaderPause(int milliseconds) { readerPauseMs = milliseconds; }

signals:
    void Connected();
    void Error(int32_t code);
    void ReceivedMessage(int32_t id, const std::string& payload);
    // Everything handed to SendMessage has gone out.
    void SendComplete();

private:
    struct WaitSlot;
    // Ends what went before and checks the port; false (with InvalidPort) when it is out of range.
    bool startOver(int32_t port);
    void adopt(QTcpSocket* socket);
    // Sets the options of the connection.
    static void tune(QTcpSocket* socket);
    void acceptConnection();
    void processData();
    // Whether more received bytes may be taken now (see the head of this file).
    bool mayTakeMore() const;
    bool queueFull() const;
    // Much of what was sent has not gone out: the peer is not taking it.
    bool sendBacklog() const;
    // Notes that bytes may be left unread (taken up again by resumeReading).
    void holdBack(bool hold) { heldBack = hold; }
    // Takes what waits in the socket once the current event has returned, when reading was held back.
    void resumeReading();
    void readSoon();
    // Received bytes into the room: those the socket layer took first, then straight from the system.
    size_t receive(std::span<char> room);
    // Has the system wake this side only once that many bytes (at most kWakeBytes) have come, 1 for
    // any: the rest of a frame under way, which is sure to come, is taken in one wake-up instead of
    // one for every few packets, each of which costs a switch here and, over loopback, the sending
    // process's processor too.
    void wakeFor(size_t bytes);
    // The next frame is the reply a reader whose answer landed waits for next (see the head of the file).
    bool leftForReader();
    void startReaderPause();
    void endReaderPause();
    void dispatch(int32_t id, std::string payload, bool landed);
    // A wait for id while the socket's wait is another id's: it takes its answer from the queue,
    // where messages of id stay meanwhile instead of being raised.
    std::optional<std::string> waitBeside(int32_t id, int32_t seconds, const std::function<bool()>& giveUp,
                                          bool takesInput);
    void handleSocketError();
    void handleDisconnected();
    void handleBytesWritten();
    void scheduleDelivery();
    void deliverOne();
    // The first queued message that is raised, not kept.
    std::deque<std::pair<int32_t, std::string>>::iterator nextToDeliver();
    // Lets the event loop or the other threads run for up to that long; a fiber's wait for slot
    // is woken as soon as its answer has come (or the connection ends).
    // takesInput: the pass of the main context serves the user's input too.
    void pump(int64_t deadlineMs, WaitSlot* slot, bool takesInput = false);
    void endWait();
    // Hands what the system takes at once of the pieces of a frame to it; the bytes it took.
    // With more, the system holds the last piece back for the bytes that follow.
    size_t sendDirect(std::span<const std::string_view> pieces, bool more = false);
    // Hands what the system takes at once of that many bytes in the pipe to it; the bytes it took,
    // and the error that stopped it (none when the socket was full for now).
    size_t spliceDirect(int pipe, size_t length, int& error);
    // Queues the pieces from sent on in the socket's own buffer, behind what waits there.
    void queueRest(std::span<const std::string_view> pieces, size_t sent);
    void clearBuffers();
    static int32_t errorCode(int socketError);

    QTcpServer* server = nullptr;
    QTcpSocket* socket = nullptr;
    int32_t lastError = 0;
    bool wasConnected = false;

    FrameCodec frames;
    std::deque<std::pair<int32_t, std::string>> events;
    size_t queuedBytes = 0;
    bool resumeScheduled = false;
    bool heldBack = false;
    int wakeBytes = 1; // the socket's low-water mark, as last set
    bool dropNoted = false;
    std::map<int32_t, int32_t> owedReplies;
    // The one wait that reads for its answer (WaitFor); the others wait beside it.
    struct WaitSlot {
        int32_t id = -1;
        std::string response;
        bool arrived = false;
        bool landed = false;
        bool interim = false; // a "wait" came: the time-out starts again
        // The fiber asleep in the wait: woken where the answer is taken, whichever way the bytes
        // were read (the socket's report, a read resumed later or the reader's pause ending).
        Thread* sleeper = nullptr;
    };
    WaitSlot* current = nullptr;
    bool waiting = false;
    bool nextWaitTakesInput = false; // set by WaitForMessage for the wait it starts
    int32_t waitFor = -1;
    std::string spare;
    bool delivering = false;
    bool deliveryHeld = false;
    bool deliveryScheduled = false;
    std::set<int32_t> keptIds;
    std::set<int32_t> urgentIds;
    std::map<int32_t, int> besideWaits; // ids waited for beside the socket's wait, and how many wait
    Landing* landing = nullptr; // of the wait that runs
    bool readerPause = false;
    int readerPauseMs = kReaderPauseMs;
    QTimer* pauseTimer = nullptr;
    std::function<bool(const std::string&)> admission;
};
