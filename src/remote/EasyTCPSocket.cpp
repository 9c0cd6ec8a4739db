#include "remote/EasyTCPSocket.h"

#include "core/Logging.h"
#include "framework/Thread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

bool IsInterimReply(const std::string& payload)
{
    return payload.size() == 4 && QString::fromStdString(payload).compare("wait", Qt::CaseInsensitive) == 0;
}

} // namespace

EasyTCPSocket::EasyTCPSocket(QObject* parent) : QObject(parent)
{
    pauseTimer = new QTimer(this);
    pauseTimer->setSingleShot(true);
    connect(pauseTimer, &QTimer::timeout, this, [this] {
        endReaderPause();
        processData();
    });
}

EasyTCPSocket::~EasyTCPSocket()
{
    if (socket) {
        socket->disconnect(this);
        socket->abort();
    }
}

bool EasyTCPSocket::startOver(int32_t port)
{
    Disconnect();
    clearBuffers();
    lastError = port > 0 && port <= 65535 ? 0 : InvalidPort;
    return lastError == 0;
}

void EasyTCPSocket::Connect(const std::string& address, int32_t port)
{
    if (!startOver(port))
        return;
    adopt(new QTcpSocket(this));
    socket->connectToHost(QString::fromStdString(address), quint16(port));
}

void EasyTCPSocket::Listen(int32_t port, const QHostAddress& address)
{
    if (!startOver(port))
        return;
    server = new QTcpServer(this);
    server->setMaxPendingConnections(1);
    connect(server, &QTcpServer::newConnection, this, &EasyTCPSocket::acceptConnection);
    if (!server->listen(address, quint16(port))) {
        lastError = errorCode(server->serverError());
        server->deleteLater();
        server = nullptr;
    }
}

void EasyTCPSocket::Disconnect()
{
    if (server) {
        server->close();
        server->deleteLater();
        server = nullptr;
    }
    if (socket)
        socket->abort(); // an established connection reports its end through handleDisconnected
}

bool EasyTCPSocket::IsConnected() const
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

bool EasyTCPSocket::IsListening() const
{
    return server && server->isListening();
}

std::string EasyTCPSocket::RemoteAddress() const
{
    return socket ? AddressText(socket->peerAddress()) : std::string();
}

std::string EasyTCPSocket::AddressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return (isV4 ? QHostAddress(v4) : address).toString().toStdString();
}

void EasyTCPSocket::SendMessage(int32_t id, const std::string& text, std::span<const uint8_t> bytes)
{
    if (!IsConnected())
        return;
    // The head, the text and the bytes go out one after the other, so that a large payload is not
    // copied into a frame first. While nothing waits in the socket's own buffer they go straight to
    // the system, so that a large reply is not copied into a fresh buffer either; what the system
    // does not take at once follows through the socket's buffer, after what went before.
    const std::string head = FrameCodec::WriteHead(id, text.size() + bytes.size());
    const std::string_view pieces[] = {head, text, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}};
    const size_t sent = socket->bytesToWrite() == 0 ? sendDirect(pieces) : 0;
    queueRest(pieces, sent);
}

void EasyTCPSocket::queueRest(std::span<const std::string_view> pieces, size_t sent)
{
    bool allSent = true;
    for (std::string_view piece : pieces) {
        const size_t fromPiece = std::min(sent, piece.size());
        sent -= fromPiece;
        if (fromPiece < piece.size()) {
            socket->write(piece.data() + fromPiece, qint64(piece.size() - fromPiece));
            allSent = false;
        }
    }
    if (allSent)
        QMetaObject::invokeMethod(this, &EasyTCPSocket::handleBytesWritten, Qt::QueuedConnection);
}

bool EasyTCPSocket::SendMessage(int32_t id, const std::string& text, int pipe, size_t pipedBytes)
{
    if (!IsConnected())
        return false;
    const std::string head = FrameCodec::WriteHead(id, text.size() + pipedBytes);
    const std::string_view pieces[] = {head, text};
    // The head is held back for the bytes behind it, so that they leave together.
    const size_t sent = socket->bytesToWrite() == 0 ? sendDirect(pieces, true) : 0;
    int error = 0;
    const size_t moved = sent == head.size() + text.size() ? spliceDirect(pipe, pipedBytes, error) : 0;
    // What the system did not take follows through the socket's buffer: a copy, but only of what
    // is left over while the peer is not keeping up.
    std::string rest(error ? 0 : pipedBytes - moved, '\0');
    size_t got = 0;
    while (got < rest.size()) {
        const ssize_t n = ::read(pipe, rest.data() + got, rest.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        got += size_t(n);
    }
    if (error) {
        // A page that left the file (ENODATA) or a socket that failed: the frame's head is out,
        // its bytes cannot follow, and nothing else may stand in for them.
        if (error != EPIPE && error != ECONNRESET)
            Logging::LogProblem(std::string("remote connection: the bytes of a reply could not be sent (") +
                                std::strerror(error) + "); the connection was ended");
        socket->abort();
        return false;
    }
    const std::string_view restPieces[] = {head, text, rest};
    queueRest(restPieces, sent);
    return true;
}

size_t EasyTCPSocket::spliceDirect(int pipe, size_t length, int& error)
{
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return 0;
    // A peer that has gone raises SIGPIPE at a splice, which has no way to say MSG_NOSIGNAL: it is
    // held back for the call and taken, so that the socket reports the end as ever.
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    size_t moved = 0;
    while (moved < length) {
        const ssize_t n = ::splice(pipe, nullptr, fd, nullptr, length - moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            error = errno;
        if (n <= 0)
            break; // full for now, or an error
        moved += size_t(n);
    }
    if (error == EPIPE) {
        const timespec none{};
        while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return moved;
}

size_t EasyTCPSocket::sendDirect(std::span<const std::string_view> pieces, bool more)
{
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return 0;
    size_t sent = 0;
    size_t total = 0;
    for (std::string_view piece : pieces)
        total += piece.size();
    while (sent < total) {
        iovec vectors[3];
        size_t count = 0;
        size_t skip = sent;
        for (std::string_view piece : pieces) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            if (count < std::size(vectors))
                vectors[count++] = {const_cast<char*>(piece.data()) + skip, piece.size() - skip};
            skip = 0;
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // full for now, or an error that the socket's own write then reports
        sent += size_t(n);
    }
    return sent;
}

void EasyTCPSocket::Recycle(std::string payload)
{
    if (payload.capacity() > spare.capacity())
        spare = std::move(payload);
}

void EasyTCPSocket::Flush()
{
    if (IsConnected())
        socket->flush();
}

std::string EasyTCPSocket::WaitForMessage(int32_t id, int32_t seconds, bool takesInput)
{
    nextWaitTakesInput = takesInput;
    return WaitFor(id, seconds).value_or(std::string());
}

std::optional<std::string> EasyTCPSocket::WaitFor(int32_t id, int32_t seconds, const std::function<bool()>& giveUp,
                                                  Landing* into)
{
    const bool takesInput = std::exchange(nextWaitTakesInput, false);
    if (!IsConnected() || (waiting && waitFor == id))
        return std::nullopt;
    if (waiting)
        return waitBeside(id, seconds, giveUp, takesInput);
    // The answer goes into this call's own slot: once it has come, another caller may start the
    // socket's next wait before this one has run again.
    WaitSlot slot;
    slot.id = id;
    current = &slot;
    waitFor = id;
    waiting = true;
    endReaderPause();
    // A reply owed to an earlier wait comes first: it must not land, so the landing waits for none.
    const auto owed = owedReplies.find(id);
    if (into) {
        into->landed = false;
        if (owed == owedReplies.end() || owed->second <= 0) {
            landing = into;
            frames.Land(id, into->text, into->room);
        }
    }
    // A stop request that unwinds the caller's thread out of the wait ends the wait too; a frame
    // landing half-way goes on into a string of its own, since the room is the caller's.
    struct EndWait {
        EasyTCPSocket* self;
        WaitSlot& slot;
        ~EndWait()
        {
            if (self->current == &slot)
                self->endWait();
        }
    } ending{this, slot};
    processData(); // the answer may be among the bytes left unread while the queue was full
    const int64_t timeout = int64_t(std::max(seconds, 0)) * 1000;
    QDeadlineTimer deadline(timeout);
    while (!slot.arrived && !deadline.hasExpired() && IsConnected() && !(giveUp && giveUp())) {
        pump(deadline.remainingTime(), &slot, takesInput);
        if (slot.interim) {
            slot.interim = false;
            deadline.setRemainingTime(timeout);
        }
    }
    if (current == &slot)
        endWait();
    std::optional<std::string> result;
    if (slot.arrived)
        result = std::move(slot.response);
    if (into) {
        into->landed = slot.arrived && slot.landed;
        readSoon(); // what came after the answer
    }
    scheduleDelivery();
    return result;
}

void EasyTCPSocket::endWait()
{
    current = nullptr;
    waiting = false;
    frames.Unland();
    landing = nullptr;
}

std::optional<std::string> EasyTCPSocket::waitBeside(int32_t id, int32_t seconds, const std::function<bool()>& giveUp,
                                                     bool takesInput)
{
    ++besideWaits[id];
    struct EndWait {
        EasyTCPSocket* self;
        int32_t id;
        ~EndWait()
        {
            if (--self->besideWaits[id] == 0)
                self->besideWaits.erase(id);
            self->scheduleDelivery();
        }
    } endWait{this, id};
    const int64_t timeout = int64_t(std::max(seconds, 0)) * 1000;
    QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired() && IsConnected() && !(giveUp && giveUp())) {
        while (std::optional<std::string> queued = TakeQueued(id)) {
            if (!IsInterimReply(*queued))
                return queued;
            deadline.setRemainingTime(timeout);
        }
        // The other wait has ended: this one takes the socket's wait over for the time left.
        if (!waiting) {
            nextWaitTakesInput = takesInput;
            return WaitFor(id, int32_t((deadline.remainingTime() + 999) / 1000), giveUp);
        }
        if (Thread::OnMainContext())
            pump(deadline.remainingTime(), nullptr, takesInput);
        else
            Thread::Sleep(int(std::clamp<int64_t>(deadline.remainingTime(), 1, 20)));
    }
    return std::nullopt;
}

void EasyTCPSocket::ExpectLateReply(int32_t id)
{
    if (IsConnected())
        ++owedReplies[id];
}

void EasyTCPSocket::DeliverQueued(int32_t id1, int32_t id2)
{
    std::vector<std::pair<int32_t, std::string>> taken;
    for (auto it = events.begin(); it != events.end();) {
        if (it->first == id1 || it->first == id2) {
            queuedBytes -= it->second.size();
            taken.push_back(std::move(*it));
            it = events.erase(it);
        } else {
            ++it;
        }
    }
    if (!taken.empty())
        resumeReading();
    for (auto& [id, payload] : taken)
        emit ReceivedMessage(id, payload);
}

std::optional<std::string> EasyTCPSocket::TakeQueued(int32_t id)
{
    auto it = std::find_if(events.begin(), events.end(), [id](const auto& event) { return event.first == id; });
    if (it == events.end())
        return std::nullopt;
    std::string payload = std::move(it->second);
    queuedBytes -= payload.size();
    events.erase(it);
    resumeReading();
    return payload;
}

std::optional<std::string> EasyTCPSocket::TakeOrWaitFor(int32_t id, int32_t seconds, const std::function<bool()>& giveUp,
                                                        Landing* into)
{
    if (into)
        into->landed = false;
    while (std::optional<std::string> queued = TakeQueued(id))
        if (!IsInterimReply(*queued)) {
            if (into)
                startReaderPause();
            return queued;
        }
    return WaitFor(id, seconds, giveUp, into);
}

bool EasyTCPSocket::HasQueued(int32_t id) const
{
    return std::any_of(events.begin(), events.end(), [id](const auto& event) { return event.first == id; });
}

std::deque<std::pair<int32_t, std::string>>::iterator EasyTCPSocket::nextToDeliver()
{
    // While a wait lasts or a message is being handled, only the urgent ones are raised.
    const bool urgentOnly = waiting || delivering;
    return std::find_if(events.begin(), events.end(), [this, urgentOnly](const auto& event) {
        return !keptIds.count(event.first) && !besideWaits.count(event.first) &&
               (!urgentOnly || urgentIds.count(event.first));
    });
}

void EasyTCPSocket::tune(QTcpSocket* s)
{
    // The socket layer takes little from the system itself: the bytes are read straight to where they go.
    s->setReadBufferSize(kReadBufferBytes);
    // A request is one small frame that waits for its reply: held back for coalescing, each would
    // wait for the peer's delayed acknowledgement.
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Room for several large replies in the system, so that they go out whole at once instead of
    // through the socket's own buffer, a piece at every turn of the event loop.
    s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(kSendBufferBytes));
}

void EasyTCPSocket::adopt(QTcpSocket* s)
{
    socket = s;
    wakeBytes = 1;
    tune(s); // an accepted connection; a connecting one once it is connected
    heldBack = false;
    connect(s, &QTcpSocket::readyRead, this, &EasyTCPSocket::processData);
    connect(s, &QTcpSocket::connected, this, [this, s] {
        if (s != socket)
            return;
        tune(s);
        clearBuffers();
        wasConnected = true;
        emit Connected();
    });
    connect(s, &QTcpSocket::errorOccurred, this, [this, s] {
        if (s == socket)
            handleSocketError();
    });
    connect(s, &QTcpSocket::disconnected, this, [this, s] {
        if (s == socket)
            handleDisconnected();
    });
    connect(s, &QTcpSocket::bytesWritten, this, &EasyTCPSocket::handleBytesWritten);
}

void EasyTCPSocket::acceptConnection()
{
    if (!server)
        return;
    QTcpSocket* incoming = nullptr;
    while ((incoming = server->nextPendingConnection()) && admission && !admission(AddressText(incoming->peerAddress()))) {
        incoming->abort(); // turned away: listening goes on for the others
        incoming->deleteLater();
    }
    if (!incoming)
        return;
    server->close();
    server->deleteLater();
    server = nullptr;
    if (!incoming)
        return;
    if (socket)
        socket->deleteLater();
    incoming->setParent(this);
    adopt(incoming);
    clearBuffers();
    wasConnected = true;
    emit Connected();
    if (socket == incoming)
        processData(); // what the peer sent before it was accepted
}

void EasyTCPSocket::processData()
{
    // Frames already received are cut first; only when none is complete are more bytes read, straight
    // into the frame buffer, a large reply's own string or a landing's room.
    int32_t id = 0;
    while (socket) {
        if (!mayTakeMore()) {
            holdBack(true);
            wakeFor(0);
            return;
        }
        holdBack(false);
        std::string payload = std::move(spare);
        const FrameCodec::Cut cut = frames.Next(id, payload);
        if (cut == FrameCodec::Cut::Complete || cut == FrameCodec::Cut::Landed) {
            const bool answering = waiting && landing;
            dispatch(id, std::move(payload), cut == FrameCodec::Cut::Landed);
            if (answering && !waiting) {
                wakeFor(0);
                return; // the reader's next reply stays in the system for its next wait
            }
            continue;
        }
        spare = std::move(payload);
        if (cut == FrameCodec::Cut::Damaged) {
            Logging::LogProblem("remote connection: the peer sent a frame of a damaged length; closing");
            Disconnect();
            clearBuffers();
            return;
        }
        if (leftForReader()) {
            wakeFor(0);
            return;
        }
        const std::span<char> room = frames.Reserve(size_t(FrameCodec::kMaxPayload));
        const size_t got = receive(room);
        frames.Commit(got);
        if (got == 0) {
            wakeFor(frames.MissingBytes());
            return;
        }
    }
}

void EasyTCPSocket::wakeFor(size_t bytes)
{
    const int value = int(std::clamp<size_t>(bytes, 1, kWakeBytes));
    const int fd = socket ? int(socket->socketDescriptor()) : -1;
    if (value == wakeBytes || fd < 0)
        return;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        wakeBytes = value;
}

size_t EasyTCPSocket::receive(std::span<char> room)
{
    if (!socket->isReadable())
        return 0;
    // The socket layer's bytes came first; reading them also lets it watch the system again.
    const qint64 buffered = socket->read(room.data(), qint64(room.size()));
    size_t got = buffered > 0 ? size_t(buffered) : 0;
    const int fd = int(socket->socketDescriptor());
    while (got < room.size() && fd >= 0) {
        const ssize_t n = ::recv(fd, room.data() + got, room.size() - got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // nothing more for now; an end or an error is the socket layer's to find and report
        got += size_t(n);
    }
    return got;
}

bool EasyTCPSocket::leftForReader()
{
    int32_t next = 0;
    if (!readerPause || waiting || !frames.PendingId(next) || !keptIds.count(next))
        return false;
    const auto owed = owedReplies.find(next);
    return owed == owedReplies.end() || owed->second <= 0;
}

void EasyTCPSocket::startReaderPause()
{
    // The reader is likely to ask for the next reply at once: it is left where it is meanwhile.
    if (!IsConnected())
        return;
    readerPause = true;
    frames.SetHeadFirst(true);
    pauseTimer->start(readerPauseMs);
}

void EasyTCPSocket::endReaderPause()
{
    readerPause = false;
    frames.SetHeadFirst(false);
    pauseTimer->stop();
}

bool EasyTCPSocket::queueFull() const
{
    return !events.empty() && (events.size() >= kMaxQueued || queuedBytes >= kMaxQueuedBytes);
}

bool EasyTCPSocket::mayTakeMore() const
{
    if (waiting)
        return true;
    return !delivering && !deliveryHeld && !queueFull() && !sendBacklog();
}

bool EasyTCPSocket::SendBuffered() const
{
    return socket && socket->bytesToWrite() > 0;
}

bool EasyTCPSocket::sendBacklog() const
{
    return socket && socket->bytesToWrite() > kMaxUnsentBytes;
}

void EasyTCPSocket::resumeReading()
{
    if (heldBack)
        readSoon();
}

void EasyTCPSocket::readSoon()
{
    if (resumeScheduled || !socket)
        return;
    resumeScheduled = true;
    QTimer::singleShot(0, this, [this] {
        resumeScheduled = false;
        processData();
    });
}

void EasyTCPSocket::dispatch(int32_t id, std::string payload, bool landed)
{
    auto owed = owedReplies.find(id);
    if (owed != owedReplies.end() && owed->second > 0) {
        if (!IsInterimReply(payload))
            --owed->second;
        return;
    }
    if (current && id == current->id) {
        // Either way the wait has an outcome: its fiber runs at the scheduler's next round.
        if (current->sleeper)
            current->sleeper->Wake();
        if (IsInterimReply(payload)) {
            current->interim = true; // the answer follows later: wait again, with a fresh time-out
            return;
        }
        current->response = std::move(payload);
        current->landed = landed;
        current->arrived = true;
        // From now on, not once the waiting fiber has run again: the event loop reads meanwhile.
        const bool reader = landing != nullptr;
        endWait();
        if (reader)
            startReaderPause();
        return;
    }
    if (landed && landing) // only the answer lands; anything else is kept whole
        payload.append(landing->room.data(), landing->room.size());
    if (queueFull()) {
        // Only a wait reads on with a full queue; the protocol lets it drop what it does not await.
        if (!dropNoted)
            Logging::LogProblem("remote connection: messages received during a wait were dropped, the queue being full");
        dropNoted = true;
        return;
    }
    queuedBytes += payload.size();
    events.emplace_back(id, std::move(payload));
    scheduleDelivery();
}

void EasyTCPSocket::handleSocketError()
{
    // The end of an established connection is reported once, by handleDisconnected.
    if (wasConnected)
        return;
    lastError = errorCode(socket->error());
    emit Error(lastError);
}

void EasyTCPSocket::handleDisconnected()
{
    if (!wasConnected)
        return;
    wasConnected = false;
    lastError = LostConnection;
    clearBuffers();
    emit Error(LostConnection);
}

void EasyTCPSocket::handleBytesWritten()
{
    if (!socket)
        return;
    if (!sendBacklog()) {
        scheduleDelivery();
        resumeReading();
    }
    if (socket->bytesToWrite() == 0)
        emit SendComplete();
}

void EasyTCPSocket::HoldDelivery(bool hold)
{
    if (hold == deliveryHeld)
        return;
    deliveryHeld = hold;
    if (!hold) {
        scheduleDelivery();
        resumeReading();
    }
}

void EasyTCPSocket::scheduleDelivery()
{
    // A peer that does not take its answers gets no more of them until they have gone out.
    if (deliveryScheduled || nextToDeliver() == events.end() || deliveryHeld || sendBacklog())
        return;
    deliveryScheduled = true;
    QTimer::singleShot(0, this, &EasyTCPSocket::deliverOne);
}

void EasyTCPSocket::deliverOne()
{
    deliveryScheduled = false;
    const auto next = nextToDeliver();
    if (next == events.end() || deliveryHeld || sendBacklog())
        return;
    auto [id, payload] = std::move(*next);
    events.erase(next);
    queuedBytes -= payload.size();
    // An urgent message may be raised while another one is being handled.
    const bool outer = delivering;
    delivering = true;
    struct Done {
        EasyTCPSocket* self;
        bool outer;
        ~Done()
        {
            self->delivering = outer;
            self->scheduleDelivery();
            self->resumeReading();
        }
    } done{this, outer};
    emit ReceivedMessage(id, payload);
}

void EasyTCPSocket::pump(int64_t remainingMs, WaitSlot* slot, bool takesInput)
{
    if (!Thread::OnMainContext()) {
        // The fiber sleeps, so that the event loop waits for the socket instead of running rounds
        // of fibers; the socket's report of received bytes wakes it once the wait has an outcome.
        Thread* self = Thread::Current();
        auto wakeWhenDone = [this, self, slot] {
            if (!slot || slot->arrived || slot->interim || !IsConnected())
                self->Wake();
        };
        struct Connections {
            QMetaObject::Connection received, ended;
            ~Connections()
            {
                QObject::disconnect(received);
                QObject::disconnect(ended);
            }
        } connections{connect(socket, &QIODevice::readyRead, this, wakeWhenDone),
                      connect(socket, &QAbstractSocket::disconnected, this, wakeWhenDone)};
        if (slot)
            slot->sleeper = self;
        Thread::Sleep(int(std::clamp<int64_t>(remainingMs, 1, 50)));
        if (slot)
            slot->sleeper = nullptr;
        return;
    }
    // Sleeps in the event loop until something happens or a short while has passed; the
    // scheduler's own timers run the other cooperative threads meanwhile.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(int(std::clamp<int64_t>(remainingMs, 1, 50)));
    QCoreApplication::processEvents(takesInput ? QEventLoop::WaitForMoreEvents
                                               : QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}

void EasyTCPSocket::clearBuffers()
{
    frames.Clear();
    endReaderPause();
    events.clear();
    queuedBytes = 0;
    std::string().swap(spare); // the room of a large payload is not kept past its connection
    dropNoted = false;
    owedReplies.clear();
}

int32_t EasyTCPSocket::errorCode(int socketError)
{
    switch (QAbstractSocket::SocketError(socketError)) {
    case QAbstractSocket::ConnectionRefusedError:
        return Refused;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
        return LostConnection;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketAddressNotAvailableError:
        return AddressNotValid;
    case QAbstractSocket::AddressInUseError:
        return AddressInUse;
    case QAbstractSocket::OperationError:
        return InvalidState;
    case QAbstractSocket::SocketResourceError:
        return OutOfMemory;
    default:
        return OtherError;
    }
}
