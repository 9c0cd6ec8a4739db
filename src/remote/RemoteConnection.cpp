#include "remote/RemoteConnection.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "core/Logging.h"
#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "model/ChunkChangeInfo.h"
#include "model/ContainerNames.h"
#include "model/DataCache.h"
#include "model/NotificationQueue.h"
#include "remote/RemoteDisk.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <algorithm>

namespace {

constexpr char CR = '\r';

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

bool IsProtocolMessage(int32_t id)
{
    switch (id) {
    case RemoteConnection::MsgGoodbye:
    case RemoteConnection::MsgDiskListRequest:
    case RemoteConnection::MsgDiskListReply:
    case RemoteConnection::MsgAskDiskListPermission:
    case RemoteConnection::MsgChunkChanged:
    case RemoteConnection::MsgDiskChanged:
    case RemoteConnection::MsgDiskRequest:
    case RemoteConnection::MsgDiskReply:
        return true;
    default:
        return false;
    }
}

// However a wait ends (its fiber stopped included), the reply it did not receive is announced as
// late, so that it is dropped when it comes.
struct LateUnlessReceived {
    EasyTCPSocket& socket;
    int32_t id;
    const bool& received;
    ~LateUnlessReceived()
    {
        if (!received)
            socket.ExpectLateReply(id);
    }
};

RemoteConnection::UserWait& TheUserWait()
{
    static RemoteConnection::UserWait wait;
    return wait;
}

RemoteConnection::ShownHere& TheShownHere()
{
    static RemoteConnection::ShownHere shown;
    return shown;
}

} // namespace

const char* const RemoteConnection::kWaitCancelled = "the wait for the remote user was cancelled";
const char* const RemoteConnection::kMayAskTitle =
    "The other computer has not answered yet: it may be asking its user to allow access to the disk";
const char* const RemoteConnection::kNoAnswerTitle = "The other computer has not answered yet";

void RemoteConnection::SetUserWait(UserWait wait)
{
    TheUserWait() = std::move(wait);
}

void RemoteConnection::SetShownHere(ShownHere shown)
{
    TheShownHere() = std::move(shown);
}

// Holds the connection's wait for one message id for the length of one exchange: the answers of
// different ids are told apart by their ids, so a wait for the disk list or the goodbye may run
// while a disk request waits, but two disk requests may not.
class RemoteConnection::WaitGuard {
public:
    explicit WaitGuard(RemoteConnection& c, int32_t awaited = MsgDiskReply) : connection(c), id(awaited)
    {
        acquired = !connection.waits.count(id) && !connection.socket.IsWaitingFor(id);
        if (acquired)
            connection.waits.insert(id);
        connection.waitingForResponse = connection.waits.count(MsgDiskReply) > 0;
    }
    ~WaitGuard()
    {
        if (acquired)
            connection.waits.erase(id);
        connection.waitingForResponse = connection.waits.count(MsgDiskReply) > 0;
    }
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
    bool Acquired() const { return acquired; }

private:
    RemoteConnection& connection;
    int32_t id;
    bool acquired = false;
};

RemoteConnection::RemoteConnection(std::shared_ptr<DisksHost> host)
    : localHost(std::move(host)),
      server(localHost, DiskCommandServer::Peer{[this] { return socket.RemoteAddress(); }, [this] { Stop(); },
                                                [this] { return dialogParent; }})
{
    connect(&socket, &EasyTCPSocket::Connected, this, &RemoteConnection::handleConnected);
    connect(&socket, &EasyTCPSocket::Error, this, &RemoteConnection::handleSocketError);
    connect(&socket, &EasyTCPSocket::ReceivedMessage, this, &RemoteConnection::handleRemoteMessage);
    connect(&socket, &EasyTCPSocket::SendComplete, this, &RemoteConnection::handleSendComplete);
    // The peer that says goodbye waits for the answer only a short while, and then ends the
    // connection as if it were lost: it is answered at once, whatever this side waits for.
    socket.DeliverDuringWaits({MsgGoodbye});
    blkChgRef = DataCache::ChunkChanged()->AddListener(*this, 0, "RemoteConnectWin");
    // A peer held off is turned away while listening goes on, at the cost of its accepting alone:
    // each attempt meanwhile holds it off longer, unlogged.
    socket.SetAdmission([this](const std::string& address) {
        if (!heldOff(address))
            return true;
        holdLonger(address);
        return false;
    });
    openingTimer = new QTimer(this);
    openingTimer->setSingleShot(true);
    connect(openingTimer, &QTimer::timeout, this, [this] {
        if (opened || !socket.IsConnected())
            return;
        if (waitingForResponse) // what the peer sent stays queued until this side's own wait ends
            openingTimer->start(openingLimitMs);
        else
            dropUnopenedPeer("did not open the connection within " + Globals::IntStr(openingLimitMs / 1000) + " s");
    });
    lateReadCheck = new QTimer(this);
    lateReadCheck->setInterval(kLateReadCheckMs);
    connect(lateReadCheck, &QTimer::timeout, this, &RemoteConnection::dropUnshownLateReads);
}

RemoteConnection::~RemoteConnection()
{
    serving.reset(); // a request being served is given up first: it uses this connection
    for (auto& [name, lane] : lanes)
        lane.thread.reset();
    controlServing.reset();
    blkChgRef.ReleaseNow();
    socket.disconnect(this);
    for (auto& [name, disk] : remoteDisks)
        disk->RemoteClosed();
}

void RemoteConnection::Retire(std::shared_ptr<RemoteConnection> connection)
{
    if (!connection)
        return;
    std::vector<Thread*> threads{connection->serving.get(), connection->controlServing.get()};
    for (auto& [name, lane] : connection->lanes)
        threads.push_back(lane.thread.get());
    bool running = false;
    for (Thread* thread : threads)
        if (thread && thread->IsRunning()) {
            thread->Kill();
            running = true;
        }
    if (!running || !QCoreApplication::instance())
        return;
    // Kept until its threads have ended: they use it to their end.
    constexpr int kEndPollMs = 20;
    struct Ending {
        static void Check(std::shared_ptr<RemoteConnection> kept)
        {
            const auto busy = [](const std::unique_ptr<Thread>& t) { return t && t->IsRunning(); };
            bool running = busy(kept->serving) || busy(kept->controlServing);
            for (auto& [name, lane] : kept->lanes)
                running = running || busy(lane.thread);
            if (running)
                QTimer::singleShot(kEndPollMs, QCoreApplication::instance(), [kept] { Check(kept); });
        }
    };
    Ending::Check(std::move(connection));
}

std::optional<int32_t> RemoteConnection::PortNumber(const std::string& text)
{
    bool ok = false;
    const int value = QString::fromStdString(text).trimmed().toInt(&ok, 10);
    if (!ok || value < 1024 || value > 65535)
        return std::nullopt;
    return value;
}

bool RemoteConnection::Start(bool connectToPeer, const std::string& address, int32_t port,
                             const QHostAddress& listenAddr)
{
    if (!idle) {
        Seams::Beep();
        return false;
    }
    server.StartConnection();
    readsAhead.clear();
    keepRepliesWhileOwed();
    expectingDisconnect = false;
    initiator = connectToPeer;
    connectAddr = address;
    listenAddress = listenAddr;
    portNum = port;
    opened = true;
    if (initiator)
        socket.Connect(address, port);
    else
        socket.Listen(port, listenAddress);
    idle = socket.LastErrorCode() != 0;
    if (idle)
        emit ConnectionFailed(ErrorText(socket.LastErrorCode()));
    emit StatusChanged();
    return !idle;
}

void RemoteConnection::Stop()
{
    if (idle)
        return;
    expectingDisconnect = true;
    // The goodbye's wait serves the user's input: a Stop (or a close) meanwhile is the user's word
    // not to wait for the peer any more, and disconnects at once.
    const bool again = std::exchange(stopping, true);
    openingTimer->stop();
    if (socket.IsConnected() && !again) {
        socket.SendMessage(MsgGoodbye, "");
        WaitGuard guard(*this, MsgGoodbye);
        if (guard.Acquired())
            socket.WaitForMessage(MsgGoodbye, 2, true);
    }
    socket.Disconnect();
    if (!socket.IsConnected() && !idle) {
        handleDisconnected();
        idle = true;
    }
    stopping = again;
    emit StatusChanged();
}

std::string RemoteConnection::StatusText() const
{
    if (idle)
        return "not connected";
    if (socket.IsConnected())
        return "connected to " + socket.RemoteAddress();
    return initiator ? "connecting..." : "waiting...";
}

std::string RemoteConnection::ErrorText(int32_t code)
{
    switch (code) {
    case EasyTCPSocket::LostConnection:
        return "Lost connection";
    case EasyTCPSocket::AddressNotValid:
        return "Remote address is not valid";
    case EasyTCPSocket::AddressInUse:
        return "Address in use";
    case EasyTCPSocket::InvalidState:
        return "Invalid state";
    case EasyTCPSocket::InvalidPort:
        return "Invalid port number";
    case EasyTCPSocket::OutOfMemory:
        return "Out of memory";
    case EasyTCPSocket::Refused:
        return "Nothing answered at that address and port (the connection was refused)";
    default:
        return "Unknown problem (code " + Globals::IntStr(code) + ")";
    }
}

std::string RemoteConnection::SendRequest(const DiskAccessor& disk, int32_t timeoutSeconds, const std::string& command,
                                          const std::vector<std::string>& arguments, EasyTCPSocket::Landing* landing,
                                          bool* answered)
{
    std::string reply;
    if (answered)
        *answered = false;
    // A tagged reply is known by its tag: requests of other disks, or of other callers, wait beside it.
    const bool tagged = AnswersByTag(disk);
    const int32_t replyId = tagged ? nextTag() : MsgDiskReply;
    {
        WaitGuard guard(*this, replyId);
        if (!guard.Acquired())
            return "internal error (re-entry)";
        try {
            socket.SendMessage(MsgDiskRequest, requestPayload(disk, command, arguments, tagged ? replyId : 0));
            QElapsedTimer waited;
            waited.start();
            bool windowShown = false, cancelled = false;
            const auto* remote = dynamic_cast<const RemoteDisk*>(&disk);
            const char* title = !remote || remote->PeerMayAsk(command) ? kMayAskTitle : kNoAnswerTitle;
            auto askUser = [&] {
                if (windowShown || !TheUserWait() || !Thread::OnMainContext() || waited.elapsed() < kQuietWaitMs)
                    return false;
                windowShown = true;
                cancelled = !TheUserWait()(title, timeoutSeconds, [&] {
                    return !socket.IsWaitingFor(replyId) || !socket.IsConnected() ||
                           waited.elapsed() >= timeoutSeconds * 1000LL;
                });
                return cancelled;
            };
            // The replies of reads ahead sent before come first: they are kept for their readers.
            std::optional<std::string> answer;
            if (tagged || collectReadsAhead(timeoutSeconds))
                answer = socket.TakeOrWaitFor(replyId, timeoutSeconds, askUser, landing);
            if (answer) {
                reply = std::move(*answer);
                if (answered)
                    *answered = true;
            } else {
                // A late tagged reply is known by its tag, which nobody waits for any more; a read's
                // is still taken when it comes. Any other the peer need not send at all.
                if (!tagged)
                    socket.ExpectLateReply(MsgDiskReply);
                else if (cancelled || command != "readdata" || !awaitLateAnswer(replyId, disk, arguments))
                    withdraw(disk.LocalName(), replyId);
                if (cancelled)
                    reply = kWaitCancelled;
            }
        } catch (const ThreadEndException&) {
            // The wait was given up (its window cancelled): the peer's reply is still owed.
            if (!tagged)
                socket.ExpectLateReply(MsgDiskReply);
            else
                withdraw(disk.LocalName(), replyId);
            throw;
        } catch (const std::exception& e) {
            Logging::LogProblem(std::string("RemoteConnection.SendRequest: ") + e.what());
            reply = "internal error (exception occured)";
            if (tagged)
                withdraw(disk.LocalName(), replyId);
        }
    }
    socket.DeliverQueued(MsgChunkChanged, MsgDiskChanged);
    return reply;
}

void RemoteConnection::AwaitTurn(int32_t id)
{
    if (Thread::OnMainContext())
        return;
    const uint64_t turn = ++lastTurn;
    std::deque<uint64_t>& turns = this->turns[id];
    turns.push_back(turn);
    // Also when the fiber is stopped while it waits.
    struct LeaveQueue {
        std::deque<uint64_t>& turns;
        uint64_t turn;
        ~LeaveQueue() { turns.erase(std::remove(turns.begin(), turns.end(), turn), turns.end()); }
    } leave{turns, turn};
    while (socket.IsConnected() && (waits.count(id) || socket.IsWaitingFor(id) || turns.front() != turn))
        Thread::Sleep(kTurnPollMs);
}

void RemoteConnection::AwaitTurn(const DiskAccessor& disk)
{
    if (!AnswersByTag(disk))
        AwaitTurn(MsgDiskReply);
}

bool RemoteConnection::AnswersByTag(const DiskAccessor& disk)
{
    const auto* remote = dynamic_cast<const RemoteDisk*>(&disk);
    return remote && remote->AnswersByTag();
}

int32_t RemoteConnection::nextTag()
{
    lastTag = lastTag >= INT32_MAX ? kFirstTag : lastTag + 1;
    return lastTag;
}

std::optional<std::pair<int32_t, std::string>> RemoteConnection::RequestTag(const std::string& payload)
{
    static const std::string kTagKey = "tag:";
    const size_t cr = payload.find(CR);
    if (cr == std::string::npos || payload.compare(0, kTagKey.size(), kTagKey) != 0)
        return std::nullopt;
    const std::optional<int64_t> tag = Globals::ExactIntVal(payload.substr(kTagKey.size(), cr - kTagKey.size()), false);
    if (!tag || *tag < kFirstTag || *tag > INT32_MAX)
        return std::nullopt;
    return std::make_pair(int32_t(*tag), payload.substr(cr + 1));
}

std::string RemoteConnection::requestPayload(const DiskAccessor& disk, const std::string& command,
                                             const std::vector<std::string>& arguments, int32_t tag) const
{
    std::string payload = (tag ? "tag:" + Globals::IntStr(tag) + CR : std::string()) + disk.LocalName() + CR + command;
    for (const std::string& argument : arguments)
        payload += CR + argument;
    return payload;
}

bool RemoteConnection::ReadAhead(const DiskAccessor& disk, int64_t offset, int32_t length)
{
    // An untagged reply is known by its place: none may go out while a request waits for its own.
    const bool tagged = AnswersByTag(disk);
    if (!socket.IsConnected() || (!tagged && (waitingForResponse || socket.IsWaitingFor(MsgDiskReply))) ||
        readsAhead.size() >= kMaxReadsAhead)
        return false;
    const int32_t tag = tagged ? nextTag() : 0;
    socket.SendMessage(MsgDiskRequest,
                       requestPayload(disk, "readdata", {Globals::IntStr(offset), Globals::IntStr(length)}, tag));
    readsAhead.push_back({disk.LocalName(), offset, length, true, false, {}, tag});
    keepRepliesWhileOwed();
    return true;
}

int64_t RemoteConnection::ReadAheadEnd(const DiskAccessor& disk, int64_t offset, int32_t length) const
{
    const std::string name = disk.LocalName();
    for (const ReadAheadPiece& piece : readsAhead)
        if (piece.wanted && piece.offset == offset && piece.length == length && piece.disk == name)
            offset += length;
    return offset;
}

std::optional<std::string> RemoteConnection::TakeReadAhead(const DiskAccessor& disk, int64_t offset, int32_t length,
                                                           int32_t timeoutSeconds, EasyTCPSocket::Landing* landing,
                                                           bool* answered)
{
    if (answered)
        *answered = false;
    const std::string name = disk.LocalName();
    auto match = std::find_if(readsAhead.begin(), readsAhead.end(), [&](const ReadAheadPiece& piece) {
        return piece.wanted && piece.offset == offset && piece.length == length && piece.disk == name;
    });
    if (match == readsAhead.end())
        return std::nullopt;
    ReadAheadPiece piece;
    if (match->tag) {
        // Known by its tag: only the disk's own reads ahead sent before it are left behind.
        size_t index = size_t(match - readsAhead.begin());
        piece = std::move(readsAhead[index]);
        readsAhead.erase(readsAhead.begin() + ptrdiff_t(index));
        while (index-- > 0)
            if (readsAhead[index].tag && readsAhead[index].disk == name) {
                if (!readsAhead[index].arrived)
                    withdraw(name, readsAhead[index].tag);
                readsAhead.erase(readsAhead.begin() + ptrdiff_t(index));
            }
    } else {
        for (auto skipped = match - readsAhead.begin(); skipped > 0; --skipped)
            dropFirstReadAhead();
        // Taken out before any wait: the reply still on its way is the oldest one owed, this one's.
        piece = std::move(readsAhead.front());
        readsAhead.pop_front();
    }
    keepRepliesWhileOwed();
    std::string reply = std::move(piece.reply);
    if (answered)
        *answered = piece.arrived;
    if (!piece.arrived) {
        // A late tagged reply is known by its tag, which nobody waits for any more.
        bool received = piece.tag != 0;
        LateUnlessReceived late{socket, MsgDiskReply, received};
        const int32_t replyId = piece.tag ? piece.tag : MsgDiskReply;
        WaitGuard guard(*this, replyId);
        if (!guard.Acquired())
            return "internal error (re-entry)";
        try {
            std::optional<std::string> answer = socket.TakeOrWaitFor(replyId, timeoutSeconds, {}, landing);
            received = received || answer.has_value();
            if (answered)
                *answered = answer.has_value();
            if (answer)
                reply = std::move(*answer);
            else if (piece.tag && !awaitLateAnswer(piece.tag, disk, {Globals::IntStr(offset), Globals::IntStr(length)}))
                withdraw(name, piece.tag);
        } catch (const ThreadEndException&) {
            if (piece.tag)
                withdraw(name, piece.tag);
            throw;
        } catch (const std::exception& e) {
            Logging::LogProblem(std::string("RemoteConnection.TakeReadAhead: ") + e.what());
            reply = "internal error (exception occured)";
        }
    }
    socket.DeliverQueued(MsgChunkChanged, MsgDiskChanged);
    return reply;
}

void RemoteConnection::ForgetReadsAhead(const DiskAccessor& disk, std::optional<IntRange> range)
{
    forgetReadsAhead(disk.LocalName(), range);
    if (range)
        forgetLateAnswers(disk.LocalName(), range);
}

bool RemoteConnection::awaitLateAnswer(int32_t tag, const DiskAccessor& disk, const std::vector<std::string>& arguments)
{
    if (!socket.IsConnected() || arguments.size() != 2)
        return false;
    const int64_t offset = Globals::ExactIntVal(arguments[0], false).value_or(-1);
    const int64_t length = Globals::ExactIntVal(arguments[1], false).value_or(0);
    if (offset < 0 || length <= 0 || length > DiskCommandServer::kMaxTransfer)
        return false;
    if (lateReads.size() >= kMaxLateReads) {
        withdraw(lateReads.begin()->second.disk, lateReads.begin()->first);
        lateReads.erase(lateReads.begin());
    }
    lateReads[tag] = LateRead{disk.LocalName(), offset, int32_t(length), {}};
    if (TheShownHere() && !lateReadCheck->isActive())
        lateReadCheck->start();
    return true;
}

void RemoteConnection::dropUnshownLateReads()
{
    const ShownHere& shown = TheShownHere();
    std::map<std::string, bool> shownByName; // asked once per disk
    for (auto it = lateReads.begin(); it != lateReads.end();) {
        const std::string& name = it->second.disk;
        auto known = shownByName.find(name);
        if (known == shownByName.end())
            known = shownByName.emplace(name, !shown || shown(*this, name)).first;
        if (known->second) {
            ++it;
            continue;
        }
        withdraw(name, it->first);
        it = lateReads.erase(it);
    }
    if (lateReads.empty())
        lateReadCheck->stop();
}

void RemoteConnection::takeLateAnswer(int32_t tag, const std::string& payload)
{
    auto awaited = lateReads.find(tag);
    if (awaited == lateReads.end())
        return;
    LateRead read = std::move(awaited->second);
    lateReads.erase(awaited);
    // Exactly the bytes asked for, at the offset asked for; anything else (a refusal, a failure
    // told) changes nothing here.
    const std::string head = std::string("ok-rd") + CR + Globals::IntStr(read.offset) + CR;
    auto disk = remoteDisks.find(read.disk);
    if (disk == remoteDisks.end() || payload.size() != head.size() + size_t(read.length) ||
        payload.compare(0, head.size(), head) != 0)
        return;
    forgetLateAnswers(read.disk, IntRange(read.offset, read.length));
    read.bytes = payload.substr(head.size());
    lateAnswerBytes += read.bytes.size();
    lateAnswers.push_back(std::move(read));
    while (lateAnswerBytes > kMaxLateAnswerBytes && lateAnswers.size() > 1) {
        lateAnswerBytes -= lateAnswers.front().bytes.size();
        lateAnswers.pop_front();
    }
    const LateRead& kept = lateAnswers.back();
    DataCache::NotifyChunkChange(*disk->second, IntRange(kept.offset, kept.length));
}

std::optional<std::string> RemoteConnection::TakeLateAnswer(const DiskAccessor& disk, int64_t offset, int32_t length)
{
    const std::string name = disk.LocalName();
    auto kept = std::find_if(lateAnswers.begin(), lateAnswers.end(), [&](const LateRead& answer) {
        return answer.offset == offset && answer.length == length && answer.disk == name;
    });
    if (kept == lateAnswers.end())
        return std::nullopt;
    std::string bytes = std::move(kept->bytes);
    lateAnswerBytes -= bytes.size();
    lateAnswers.erase(kept);
    return bytes;
}

void RemoteConnection::forgetLateAnswers(const std::string& diskName, std::optional<IntRange> range)
{
    for (auto it = lateAnswers.begin(); it != lateAnswers.end();) {
        if (it->disk == diskName && (!range || IntRange(it->offset, it->length).Intersects(*range))) {
            lateAnswerBytes -= it->bytes.size();
            it = lateAnswers.erase(it);
        } else {
            ++it;
        }
    }
}

bool RemoteConnection::collectReadsAhead(int32_t timeoutSeconds)
{
    for (auto it = readsAhead.begin(); it != readsAhead.end();) {
        if (it->arrived || it->tag) { // a tagged reply is not in the way of untagged ones
            ++it;
            continue;
        }
        if (!it->wanted && !socket.HasQueued(MsgDiskReply)) {
            socket.ExpectLateReply(MsgDiskReply); // every read ahead before it has its reply
            it = readsAhead.erase(it);
            continue;
        }
        std::optional<std::string> reply = socket.TakeOrWaitFor(MsgDiskReply, timeoutSeconds);
        if (!reply) {
            socket.ExpectLateReply(MsgDiskReply);
            it = readsAhead.erase(it);
            forgetReadsAhead();
            return false;
        }
        if (!it->wanted) {
            it = readsAhead.erase(it);
            continue;
        }
        it->arrived = true;
        it->reply = std::move(*reply);
        ++it;
    }
    keepRepliesWhileOwed();
    return true;
}

void RemoteConnection::keepRepliesWhileOwed()
{
    std::set<int32_t> owed;
    for (const ReadAheadPiece& piece : readsAhead)
        if (!piece.arrived)
            owed.insert(piece.tag ? piece.tag : MsgDiskReply);
    socket.KeepQueued(std::move(owed));
}

void RemoteConnection::dropFirstReadAhead()
{
    // Replies come in order: one queued, or the next to come, is the oldest read ahead's.
    const ReadAheadPiece& first = readsAhead.front();
    if (!first.arrived && !first.tag && !socket.TakeQueued(MsgDiskReply))
        socket.ExpectLateReply(MsgDiskReply);
    if (!first.arrived && first.tag)
        withdraw(first.disk, first.tag);
    readsAhead.pop_front();
    keepRepliesWhileOwed();
}

void RemoteConnection::forgetReadsAhead(const std::string& diskName, std::optional<IntRange> range)
{
    for (auto it = readsAhead.begin(); it != readsAhead.end();) {
        if (diskName.empty() ||
            (it->disk == diskName && (!range || IntRange(it->offset, it->length).Intersects(*range))))
            it->wanted = false;
        // One whose reply came goes at once, and so does a tagged one (its reply, known by its tag,
        // is dropped when it comes, and the peer need not send it); the others keep their place
        // until their replies come.
        if (!it->wanted && it->tag && !it->arrived)
            withdraw(it->disk, it->tag);
        it = !it->wanted && (it->arrived || it->tag) ? readsAhead.erase(it) : it + 1;
    }
    while (!readsAhead.empty() && !readsAhead.front().wanted)
        dropFirstReadAhead();
    keepRepliesWhileOwed();
}

RemoteConnection::ListAnswer RemoteConnection::AskToSeeDisks(int32_t timeoutSeconds, const std::function<bool()>& giveUp)
{
    AwaitTurn(MsgAskDiskListPermission);
    WaitGuard guard(*this, MsgAskDiskListPermission);
    if (!guard.Acquired() || !socket.IsConnected())
        return ListAnswer::NoReply;
    const uint64_t number = connectionNumber;
    socket.SendMessage(MsgAskDiskListPermission, "?");
    bool gaveUp = false;
    const std::optional<std::string> answer =
        socket.WaitFor(MsgAskDiskListPermission, timeoutSeconds, [&] { return gaveUp = giveUp && giveUp(); });
    if (gaveUp)
        return ListAnswer::Cancelled;
    if (!answer && (connectionNumber != number || !socket.IsConnected()))
        return ListAnswer::ConnectionEnded;
    if (answer == "yes")
        return ListAnswer::Granted;
    return answer == "no" ? ListAnswer::Refused : ListAnswer::NoReply;
}

void RemoteConnection::FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& disks)
{
    // A disk listed again keeps the size it told: a disk busy with a request that does not end
    // could not tell it again meanwhile.
    const std::map<std::string, std::shared_ptr<RemoteDisk>> earlier = std::move(remoteDisks);
    remoteDisks.clear();
    listAnswered = false;
    everyDiskByTag = false;
    AwaitTurn(MsgDiskListReply);
    std::optional<std::string> list;
    {
        WaitGuard guard(*this, MsgDiskListReply);
        if (!guard.Acquired())
            return;
        socket.SendMessage(MsgDiskListRequest, "");
        // Also when the waiting fiber is stopped: the list still comes, and is dropped.
        bool received = false;
        LateUnlessReceived late{socket, MsgDiskListReply, received};
        list = socket.WaitFor(MsgDiskListReply, 10);
        received = list.has_value();
    }
    listAnswered = list.has_value();
    remoteDisks.clear();
    if (list && !list->empty()) {
        auto self = shared_from_this();
        for (const std::string& line : Split(*list, CR)) {
            std::vector<std::string> fields = Split(line, '\t');
            fields.resize(std::max<size_t>(fields.size(), 5));
            const bool tags = fields[3] == DiskCommandServer::kAnswersByTag;
            auto disk = std::make_shared<RemoteDisk>(fields[0], fields[1],
                                                     Globals::ExactIntVal(fields[2], false).value_or(0) != 0, self,
                                                     tags, tags && fields[4] == DiskCommandServer::kWithdraw);
            if (auto before = earlier.find(fields[1]); before != earlier.end())
                disk->KeepSizeOf(*before->second);
            remoteDisks[fields[1]] = std::move(disk);
            Thread::YieldNow();
        }
    }
    everyDiskByTag = !remoteDisks.empty();
    for (const auto& [name, disk] : remoteDisks) {
        everyDiskByTag = everyDiskByTag && disk->AnswersByTag();
        disks.push_back(disk);
    }
}

DiskContentInfo RemoteConnection::GetDiskContentInfo(const std::shared_ptr<DiskAccessor>& disk)
{
    DiskContentInfo info;
    if (!disk)
        return info;
    AwaitTurn(*disk);
    const std::string reply = SendRequest(*disk, 15, "diskinf2");
    const std::vector<std::string> lines = Split(reply, CR);
    if (lines.size() < 3) {
        // Nothing came (in time), or this side could not ask: the peer has told nothing.
        info.answered = !reply.empty() && reply.rfind("internal error", 0) != 0;
        return info;
    }
    info.iPod = Globals::ExactIntVal(lines[0], false).value_or(0) != 0;
    const int64_t partType = Globals::ExactIntVal(lines[1], false).value_or(0);
    const int64_t blockSize = Globals::ExactIntVal(lines[2], false).value_or(0);
    info.partType = partType >= INT32_MIN && partType <= INT32_MAX ? int32_t(partType) : 0;
    info.blockSize = blockSize > 0 && blockSize <= DiskCommandServer::kMaxTransfer ? int32_t(blockSize) : 0;
    // Three lines and a CR: a disk without volumes.
    if (!(lines.size() == 4 && lines[3].empty()))
        info.volumes.assign(lines.begin() + 3, lines.end());
    return info;
}

std::string RemoteConnection::HostName()
{
    return "Remote (" + (initiator ? connectAddr : socket.RemoteAddress()) + ")";
}

void RemoteConnection::Notify(int32_t id, const std::any& info)
{
    const auto* change = std::any_cast<ChunkChangeInfo>(&info);
    if (id != 0 || !change)
        return;
    if (ContainerNames::NamesEqual(change->host, HostName()))
        return; // a notice about a disk of the peer, posted here: never sent back
    // A disk of the list sent to the peer, a device or an image file: the peer's views of it follow
    // every change, a write it gave up that landed later among them.
    const std::shared_ptr<DiskAccessor> listed = server.ListedDisk(change->device);
    if (!listed || !ContainerNames::NamesEqual(change->host, listed->HostName()))
        return;
    if (change->byteRange)
        socket.SendMessage(MsgChunkChanged, change->device + CR + Globals::IntStr(change->byteRange->Offset()) + CR +
                                                Globals::IntStr(change->byteRange->Length()));
    else
        socket.SendMessage(MsgDiskChanged, change->device);
}

void RemoteConnection::handleConnected()
{
    notesShown.clear();
    opened = initiator;
    if (initiator) {
        // The opening: the host answers with an empty list until its user allows it; nobody waits for that.
        socket.SendMessage(MsgDiskListRequest, "");
        socket.ExpectLateReply(MsgDiskListReply);
    } else {
        openingTimer->start(openingLimitMs);
    }
    Seams::Beep();
    emit PeerConnected();
    emit StatusChanged();
}

void RemoteConnection::handleSocketError(int32_t code)
{
    openingTimer->stop();
    if (code == EasyTCPSocket::LostConnection && !opened && !initiator && !idle && !stopping) {
        // A peer that never opened the connection: no note, the slot is free again.
        opened = true;
        Logging::LogProblem("remote connection: a peer at " + socket.RemoteAddress() +
                            " left before it opened the connection; listening again");
        handleDisconnected();
        QTimer::singleShot(0, this, &RemoteConnection::listenAgain);
        emit StatusChanged();
        return;
    }
    if (!(expectingDisconnect && code == EasyTCPSocket::LostConnection)) {
        if (code == EasyTCPSocket::LostConnection)
            expectingDisconnect = true;
        emit ConnectionFailed(code == EasyTCPSocket::Refused ? "Nothing answered at " + connectAddr + ", port " +
                                                                   Globals::IntStr(portNum) +
                                                                   " (the connection was refused)"
                                                             : ErrorText(code));
    }
    if (!socket.IsConnected() && !idle) {
        handleDisconnected();
        idle = true;
    }
    emit StatusChanged();
}

void RemoteConnection::handleDisconnected()
{
    for (auto& [name, disk] : remoteDisks)
        disk->RemoteClosed();
    remoteDisks.clear();
    readsAhead.clear();
    keepRepliesWhileOwed();
    lateReads.clear();
    lateAnswers.clear();
    lateAnswerBytes = 0;
    ++connectionNumber;
    peerRequests.clear();
    controlRequests.clear();
    for (auto& [name, lane] : lanes)
        lane.requests.clear();
    listsPending.clear();
    peerRequestBytes = 0;
    socket.HoldDelivery(false);
    server.TakePendingWriteEnable();
    emit ConnectionEnded();
}

void RemoteConnection::handleSendComplete()
{
    for (Thread* waiter : std::set<Thread*>(sendWaiters))
        waiter->Wake();
    finishWriteEnable(MsgDiskReply);
}

void RemoteConnection::awaitSent()
{
    // Woken as soon as the socket's buffer has gone out; the sleep's end is only a bound.
    Thread* self = Thread::Current();
    struct Waiting {
        std::set<Thread*>& waiters;
        Thread* self;
        ~Waiting() { waiters.erase(self); }
    } waiting{sendWaiters, self};
    if (self)
        sendWaiters.insert(self);
    Thread::Sleep(10);
}

void RemoteConnection::finishWriteEnable(int32_t replyId)
{
    std::shared_ptr<DiskAccessor> disk = server.TakePendingWriteEnable();
    if (!disk)
        return;
    socket.Flush(); // the "wait" leaves before a long enabling starts
    socket.SendMessage(replyId, server.EnableWriting(*disk));
}

void RemoteConnection::handleRemoteMessage(int32_t id, const std::string& payload)
{
    if (!opened) {
        if (!IsProtocolMessage(id)) {
            dropUnopenedPeer("opened the connection with the unknown message " + Globals::IntStr(id));
            return;
        }
        opened = true;
        openingTimer->stop();
        holdOffs.erase(socket.RemoteAddress());
    }
    if (id >= kFirstTag) {
        takeLateAnswer(id, payload); // a tagged reply nobody waits for any more
        return;
    }
    switch (id) {
    case MsgGoodbye:
        // Answered here, not behind a list question or a disk request that waits on this side;
        // the answer to this side's own goodbye needs nothing.
        if (payload.empty()) {
            expectingDisconnect = true;
            socket.SendMessage(MsgGoodbye, "ack");
        }
        return;
    case MsgChunkChanged:
    case MsgDiskChanged:
        handleChangeNotice(id, payload);
        return;
    case MsgDiskReply:
    case MsgDiskListReply:
        return; // a reply nobody waits for any more
    case MsgDiskListRequest:
    case MsgAskDiskListPermission:
    case MsgDiskRequest:
        break;
    default:
        if (!notesShown.count("unknown cmd received"))
            Seams::Beep();
        tellUser("unknown cmd received: " + Globals::IntStr(id), "", "unknown cmd received");
        return;
    }
    // Untagged disk requests are answered in the order they came: the peer knows each 302 by its
    // place. A tagged one of a listed disk is answered in its disk's own order. The list and the
    // list question are known by their own ids: they are answered beside the disk requests, never
    // behind one that waits on a hung medium.
    const bool control = id != MsgDiskRequest;
    PeerRequest request{id, payload, ++requestsReceived};
    request.since.start();
    std::deque<PeerRequest>* queue = control ? &controlRequests : &peerRequests;
    std::unique_ptr<Thread>* thread = control ? &controlServing : &serving;
    // A disk named like a tag is still that disk.
    const bool tagNamesDisk = !control && server.ListedDisk(std::string_view(payload).substr(0, payload.find(CR)));
    if (auto tagged = control || tagNamesDisk ? std::nullopt : RequestTag(payload)) {
        request.replyId = tagged->first;
        request.payload = std::move(tagged->second);
        // A name not in the list is answered (with nothing) in its place, and makes no thread.
        const std::string name = request.payload.substr(0, request.payload.find(CR));
        if (server.ListedDisk(name)) {
            if (request.payload == name + CR + DiskCommandServer::kWithdraw) {
                withdrawPeerRequest(name, request.replyId); // known at once, whatever the disk is doing
                return;
            }
            Lane& lane = lanes[name];
            queue = &lane.requests;
            thread = &lane.thread;
        }
    }
    // A disk request waits for the list and the list question asked before it: they decide what
    // it may see, and a flood behind an open question stays in the system until the user answers.
    if (id == MsgDiskListRequest || id == MsgAskDiskListPermission)
        listsPending.insert(request.seq);
    peerRequestBytes += request.payload.size();
    queue->push_back(std::move(request));
    if (queuedRequests() >= kMaxPeerRequests || peerRequestBytes >= kMaxPeerRequestBytes)
        socket.HoldDelivery(true); // the peer's flood stays in the system until these are answered
    if (!*thread)
        *thread = std::make_unique<Thread>([this, queue] { serveQueued(*queue); });
    if (!(*thread)->IsRunning())
        (*thread)->Run();
}

size_t RemoteConnection::queuedRequests() const
{
    size_t count = peerRequests.size() + controlRequests.size();
    for (const auto& [name, lane] : lanes)
        count += lane.requests.size();
    return count;
}

namespace {
// Takes a list request or list question off the pending set once it has been answered.
struct ListDone {
    std::set<uint64_t>& pending;
    uint64_t seq;
    ~ListDone() { pending.erase(seq); }
};

// Keeps a tagged request among those in hand while it is being served.
struct InHand {
    std::map<std::pair<std::string, int32_t>, bool>& requests;
    std::pair<std::string, int32_t> key;
    InHand(std::map<std::pair<std::string, int32_t>, bool>& inHand, std::pair<std::string, int32_t> request)
        : requests(inHand), key(std::move(request))
    {
        requests[key] = false;
    }
    ~InHand() { requests.erase(key); }
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;
};
} // namespace

void RemoteConnection::withdrawPeerRequest(const std::string& diskName, int32_t tag)
{
    if (auto lane = lanes.find(diskName); lane != lanes.end()) {
        std::deque<PeerRequest>& queued = lane->second.requests;
        const auto request = std::find_if(queued.begin(), queued.end(),
                                          [tag](const PeerRequest& r) { return r.replyId == tag; });
        if (request != queued.end()) {
            peerRequestBytes -= request->payload.size();
            queued.erase(request);
            return;
        }
    }
    if (auto held = inHand.find({diskName, tag}); held != inHand.end())
        held->second = true;
}

void RemoteConnection::withdraw(const std::string& diskName, int32_t tag)
{
    const auto disk = remoteDisks.find(diskName);
    if (tag < kFirstTag || !socket.IsConnected() || disk == remoteDisks.end() || !disk->second->TakesWithdrawals())
        return;
    socket.SendMessage(MsgDiskRequest,
                       "tag:" + Globals::IntStr(tag) + CR + diskName + CR + DiskCommandServer::kWithdraw);
}

void RemoteConnection::serveQueued(std::deque<PeerRequest>& queue)
{
    while (!queue.empty()) {
        const PeerRequest request = std::move(queue.front());
        queue.pop_front();
        peerRequestBytes -= request.payload.size();
        // From now on the peer's withdrawal of it reaches it here.
        std::optional<InHand> held;
        if (request.id == MsgDiskRequest && request.replyId != MsgDiskReply)
            held.emplace(inHand, std::make_pair(request.payload.substr(0, request.payload.find(CR)), request.replyId));
        const uint64_t number = connectionNumber;
        socket.HoldDelivery(false);
        // A peer that does not take its answers gets no more of them until they have gone out. Nor
        // is its next disk request served while the system's send buffer is full: a reply that
        // does not all go to the system at once is copied and sent from the socket's own buffer as
        // the event loop finds room, more slowly than the system takes it (a reader that asks far
        // ahead, across a fast link with delay, got half its replies that way, and read at half
        // the link's speed).
        const auto waitsToSend = [&] {
            return request.id == MsgDiskRequest ? socket.SendBuffered() : socket.SendBacklogged();
        };
        while (waitsToSend() && connectionNumber == number)
            awaitSent();
        if (connectionNumber != number)
            return;
        if (request.id == MsgDiskRequest) {
            // The list asked for before it names the disks served.
            while (!listsPending.empty() && *listsPending.begin() < request.seq && connectionNumber == number)
                Thread::Sleep(kTurnPollMs);
            if (connectionNumber != number)
                return;
            serveDiskRequest(request, number);
            continue;
        }
        // Opens, probes and transfers of this machine's disks go to workers; a wait on a hung
        // medium is given up when the connection ends, and its reply is not sent.
        BlockingCall::Scope offMainThread([this, number] { return connectionNumber != number; });
        switch (request.id) {
        case MsgDiskListRequest: {
            const ListDone done{listsPending, request.seq};
            const std::string list = server.DiskList();
            if (connectionNumber == number)
                socket.SendMessage(MsgDiskListReply, list);
            break;
        }
        case MsgAskDiskListPermission: {
            const ListDone done{listsPending, request.seq};
            handleListPermission(request.payload);
            break;
        }
        }
    }
}

void RemoteConnection::serveDiskRequest(const PeerRequest& request, uint64_t number)
{
    // A command is given up once its requester has stopped waiting for it (the medium hangs): its
    // failure is answered, and the requests behind it are served. The disk is then not answering,
    // and each later command on it is given up after a short while, until one ends in time. The
    // time runs from the end of a question to the user about the disk, who may take as long as he
    // likes; a question about another disk, served beside it, does not hold this one's time.
    const std::string& payload = request.payload;
    // A disk not in the list is answered with nothing at once: nothing else of its request is read.
    if (!server.ListedDisk(std::string_view(payload).substr(0, payload.find(CR)))) {
        sendDiskReply(request.replyId, {});
        return;
    }
    const std::string name = payload.substr(0, payload.find(CR));
    // One request of a disk at a time, however it came: they share the disk's transfer buffer.
    while (disksBusy.count(name) && connectionNumber == number)
        Thread::Sleep(kTurnPollMs);
    if (connectionNumber != number)
        return;
    disksBusy.insert(name);
    struct Free {
        std::set<std::string>& busy;
        const std::string& name;
        ~Free() { busy.erase(name); }
    } free{disksBusy, name};
    const int64_t limitMs = server.NotAnswering(name) ? kHungDiskGraceMs
                                                       : int64_t(DiskCommandServer::RequesterWait(payload)) * 1000;
    QElapsedTimer clock;
    clock.start();
    uint64_t questions = server.QuestionsAsked(name);
    bool givenUp = false;
    // Whether the peer has given the request up: a tagged one when the peer withdrew it; one that
    // knows no tags once it has been here as long as its requester waits for it, as that requester
    // ignores a reply after it.
    const auto key = std::make_pair(name, request.replyId);
    const int64_t requesterWaitMs = int64_t(DiskCommandServer::RequesterWait(payload)) * 1000;
    const auto withdrawn = [&] {
        if (request.replyId == MsgDiskReply)
            return request.since.elapsed() >= requesterWaitMs;
        const auto held = inHand.find(key);
        return held != inHand.end() && held->second;
    };
    bool abandoned = false; // its wait on the medium ended because it was withdrawn
    {
        BlockingCall::Scope offMainThread([&] {
            if (connectionNumber != number)
                return true;
            if (request.replyId != MsgDiskReply && withdrawn())
                return abandoned = true;
            if (server.QuestionsAsked(name) != questions) {
                questions = server.QuestionsAsked(name);
                clock.restart();
            }
            givenUp = givenUp || clock.elapsed() >= limitMs;
            return givenUp;
        });
        handleDiskRequest(request, withdrawn);
    }
    if (connectionNumber == number && !abandoned)
        server.NoteAnswering(name, !givenUp);
}

void RemoteConnection::handleListPermission(const std::string& payload)
{
    if (payload == "?") {
        const uint64_t number = connectionNumber;
        const bool allowed = server.AskToShowList();
        // A question that the quit closed, or that was open as the connection ended, has no
        // answer: the peer learns that the connection ended, not that its user said no.
        if (connectionNumber == number && !stopping && !Exceptions::IsQuitting())
            socket.SendMessage(MsgAskDiskListPermission, allowed ? "yes" : "no");
    } else if (payload == "too late")
        tellUser("You waited too long to respond.", "The other user will have to request the disk access again",
                 "too late");
    else
        socket.SendMessage(MsgAskDiskListPermission, "too late");
}

void RemoteConnection::handleDiskRequest(const PeerRequest& request, const std::function<bool()>& givenUp)
{
    const uint64_t number = connectionNumber;
    const std::optional<DiskCommandServer::Reply> reply = server.HandleRequest(request.payload, givenUp);
    if (connectionNumber != number)
        return;
    sendDiskReply(request.replyId, reply.value_or(DiskCommandServer::Reply{}));
    // A "writ_ena" goes on once its "wait" has gone out, before the disk's next request is served.
    finishWriteEnable(request.replyId);
}

void RemoteConnection::sendDiskReply(int32_t replyId, const DiskCommandServer::Reply& reply)
{
    if (reply.pipe)
        reply.pipe->clean = socket.SendMessage(replyId, reply.text, reply.pipe->ends[0], reply.piped);
    else
        socket.SendMessage(replyId, reply.text, reply.data);
}

void RemoteConnection::handleChangeNotice(int32_t id, const std::string& payload)
{
    const std::vector<std::string> lines = Split(payload, CR);
    auto it = remoteDisks.find(lines[0]);
    if (it == remoteDisks.end())
        return;
    if (id == MsgDiskChanged) {
        forgetReadsAhead(lines[0]);
        forgetLateAnswers(lines[0], std::nullopt);
        DataCache::NotifyChunkChange(*it->second, std::nullopt);
        return;
    }
    const int64_t offset = lines.size() == 3 ? Globals::ExactIntVal(lines[1], false).value_or(-1) : -1;
    const int64_t length = lines.size() == 3 ? Globals::ExactIntVal(lines[2], false).value_or(-1) : -1;
    if (offset < 0 || length <= 0 || offset > INT64_MAX - length) {
        Logging::LogProblem("remote connection: a change notice with a damaged range was ignored");
        return;
    }
    forgetReadsAhead(lines[0], IntRange(offset, length));
    forgetLateAnswers(lines[0], IntRange(offset, length));
    DataCache::NotifyChunkChange(*it->second, IntRange(offset, length));
}

void RemoteConnection::tellUser(const std::string& message, const std::string& explanation, const std::string& kind)
{
    Logging::LogProblem("remote connection: " + message);
    if (!notesShown.insert(kind).second)
        return;
    Seams::DialogRequest request;
    request.message = message;
    request.explanation = explanation;
    request.icon = "note";
    request.sheet = true;
    request.parent = dialogParent;
    Seams::AskUser(request);
}

void RemoteConnection::dropUnopenedPeer(const std::string& reason)
{
    const std::string address = socket.RemoteAddress();
    Logging::LogProblem("remote connection: the peer at " + address + " " + reason + "; closed, and held off for a while");
    holdLonger(address);
    socket.Disconnect(); // its end comes back as a lost connection, and listening starts again
}

void RemoteConnection::holdLonger(const std::string& address)
{
    // The entries stay after their hold, so that a peer that waits it out is held longer the next
    // time; past kMaxHeldOff addresses those whose hold is over go first, then the nearest to it.
    const int64_t now = Seams::Microseconds();
    if (holdOffs.size() >= kMaxHeldOff && !holdOffs.count(address)) {
        std::erase_if(holdOffs, [now](const auto& entry) { return entry.second.untilUs <= now; });
        if (holdOffs.size() >= kMaxHeldOff)
            holdOffs.erase(std::min_element(holdOffs.begin(), holdOffs.end(), [](const auto& a, const auto& b) {
                return a.second.untilUs < b.second.untilUs;
            }));
    }
    HoldOff& held = holdOffs[address];
    held.drops = std::min(held.drops + 1, 30);
    const int64_t holdMs = std::min(kFirstHoldOffMs << (held.drops - 1), kLongestHoldOffMs);
    held.untilUs = now + holdMs * 1000;
}

bool RemoteConnection::heldOff(const std::string& address) const
{
    const auto held = holdOffs.find(address);
    return held != holdOffs.end() && held->second.untilUs > Seams::Microseconds();
}

void RemoteConnection::listenAgain()
{
    if (idle || socket.IsConnected() || socket.IsListening())
        return;
    server.StartConnection();
    expectingDisconnect = false;
    socket.Listen(portNum, listenAddress);
    idle = socket.LastErrorCode() != 0;
    if (idle)
        emit ConnectionFailed(ErrorText(socket.LastErrorCode()));
    emit StatusChanged();
}
