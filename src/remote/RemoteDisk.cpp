#include "remote/RemoteDisk.h"

#include "core/Exceptions.h"
#include "core/FindParams.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "remote/DiskCommandServer.h"
#include "remote/RemoteConnection.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

constexpr char CR = '\r';
const std::string kNoConnection = "no connection exists";
const std::string kReadDenied = "The host did not authorize you to read his disk";
const std::string kReadReply = "ok-rd";

// The reply's first field (its text before the first CR) and everything after that CR.
std::pair<std::string, std::string> Head(const std::string& reply)
{
    const size_t cr = reply.find(CR);
    if (cr == std::string::npos)
        return {reply, {}};
    return {reply.substr(0, cr), reply.substr(cr + 1)};
}

} // namespace

RemoteDisk::RemoteDisk(std::string shortID, std::string fullID, bool canEnableWrite,
                       std::shared_ptr<RemoteConnection> connection, bool answersByTag, bool takesWithdrawals)
    : shortID(std::move(shortID)), fullID(std::move(fullID)), canEnableWrite(canEnableWrite),
      answersByTag(answersByTag), takesWithdrawals(takesWithdrawals), connection(std::move(connection))
{
    if (this->connection)
        hostTitle = this->connection->HostName();
}

std::string RemoteDisk::request(int32_t timeoutSeconds, const std::string& command,
                                const std::vector<std::string>& arguments)
{
    // Held for the length of the request: its wait may see the connection end (the disk lets go of
    // it) and the window that keeps it go (the program quits meanwhile).
    const std::shared_ptr<RemoteConnection> link = connection;
    if (!link)
        return {};
    link->AwaitTurn(*this); // the connection may end meanwhile
    return noteGone(connection ? link->SendRequest(*this, timeoutSeconds, command, arguments) : std::string());
}

std::string RemoteDisk::noteGone(std::string reply)
{
    const auto [first, how] = Head(reply);
    if (first == DiskCommandServer::kGone)
        Leave(how.empty() ? shortID + " left the other computer" : how + " on the other computer");
    return reply;
}

bool RemoteDisk::PeerMayAsk(const std::string& command) const
{
    if (command == "readdata" || command == "fndincks")
        return !readGranted && !writeGranted;
    if (command == "writ_ena" || command == "writedat" || command == "writNonJ")
        return !writeGranted;
    return false;
}

bool RemoteDisk::EnableWriting()
{
    if (connection && request(20, "writ_ena") == "denied") {
        Seams::DialogRequest note;
        note.message = "The host did not authorize you to write to his disk";
        note.icon = "note";
        Seams::AskUser(note);
    }
    cachedCanWrite = queryCanWrite();
    writeGranted = writeGranted || cachedCanWrite;
    return cachedCanWrite;
}

bool RemoteDisk::queryCanWrite()
{
    return connection && request(2, "canwrite") == "yes";
}

bool RemoteDisk::FindInChunks(const FindParams& params, int32_t blockSize, int32_t maxTimeMs, int64_t lowerBound,
                              int64_t upperBound, int64_t& position, bool& found, int32_t& offset)
{
    errMsg.clear();
    found = false;
    if (!connection) {
        errMsg = kNoConnection;
        return false;
    }
    using Globals::IntStr;
    const std::string keys = "ofs:" + IntStr(position) + ",case:" + (params.caseMatters ? "1" : "0") +
                             ",reverse:" + (params.reverseScan ? "1" : "0") + ",chunkSize:" + IntStr(blockSize) +
                             ",atOfs:" + IntStr(params.atOffset) + ",maxTime:" + IntStr(maxTimeMs) +
                             ",lowerBound:" + IntStr(lowerBound) + ",upperBound:" + IntStr(upperBound);
    const auto [first, second] = Head(request(5 + std::max(maxTimeMs, 0) / 1000, "fndincks", {keys, params.dataToFind}));
    if (first == "ok") {
        const std::map<std::string, std::string> results = Globals::DictFromString(second);
        auto value = [&results](const char* key) {
            auto it = results.find(key);
            return it == results.end() ? std::string() : it->second;
        };
        const std::optional<int64_t> newPosition = Globals::ExactIntVal(value("ofs"), false);
        const std::optional<int64_t> chunkOffset = Globals::ExactIntVal(value("chkofs"), false);
        const std::optional<int64_t> foundFlag = Globals::ExactIntVal(value("found"), false);
        // A match the peer reports lies wholly inside its chunk and below the upper bound.
        const int64_t length = int64_t(params.dataToFind.size());
        if (!newPosition || !chunkOffset || !foundFlag || *newPosition < lowerBound || *newPosition > upperBound ||
            *chunkOffset < 0 || *chunkOffset >= blockSize ||
            (*foundFlag != 0 && (*chunkOffset > blockSize - length || *newPosition > upperBound - *chunkOffset - length))) {
            errMsg = "received wrong search result";
            return false;
        }
        readGranted = true;
        position = *newPosition;
        found = *foundFlag != 0;
        offset = int32_t(*chunkOffset);
        return true;
    }
    if (first == "denied")
        errMsg = kReadDenied;
    else if (first == "notfound") {
        readGranted = true;
        errMsg = second;
    }
    else
        errMsg = first;
    return false;
}

bool RemoteDisk::IsBusy()
{
    return connection && connection->IsWaitingForResponse();
}

std::string RemoteDisk::LastErrorMsg()
{
    if (!errMsg.empty())
        return errMsg;
    return request(2, "last_err");
}

std::shared_ptr<JournalIterator> RemoteDisk::NewJournalIterator(bool)
{
    Seams::Beep();
    return nullptr;
}

bool RemoteDisk::Open()
{
    Exceptions::Assert(connection != nullptr, "no connection");
    return true;
}

bool RemoteDisk::ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset)
{
    errMsg.clear();
    if (!connection) {
        errMsg = kNoConnection;
        return false;
    }
    if (offset < 0 || length <= 0 || length > DiskCommandServer::kMaxTransfer ||
        !BufferHolds(destination, destinationOffset, length)) {
        errMsg = "bad arguments";
        return false;
    }
    // The answer of a read of exactly these bytes that came too late for it (see
    // RemoteConnection::TakeLateAnswer).
    if (std::optional<std::string> late = connection->TakeLateAnswer(*this, offset, length)) {
        std::memcpy(destination->Ptr(size_t(destinationOffset), size_t(length)), late->data(), size_t(length));
        readGranted = true;
        return true;
    }
    // The reply's bytes are received straight into the destination when its head is the one asked
    // for; otherwise they come with the reply and are copied. Either way the head is checked here.
    const std::string expectedHead = kReadReply + CR + Globals::IntStr(offset) + CR;
    EasyTCPSocket::Landing landing{expectedHead,
                                   {reinterpret_cast<char*>(destination->Ptr(size_t(destinationOffset), size_t(length))),
                                    size_t(length)}};
    bool answered = false;
    std::string reply = noteGone(readReply(offset, length, landing, answered));
    if (reply.empty()) {
        errMsg = failedReadText(answered);
        return false;
    }
    // The head of "ok-rd" is two short lines; the data follow them (or were landed).
    const size_t firstCR = reply.find(CR);
    const std::string first = reply.substr(0, firstCR);
    if (first == kReadReply) {
        const size_t secondCR = firstCR == std::string::npos ? std::string::npos : reply.find(CR, firstCR + 1);
        if (secondCR == std::string::npos ||
            Globals::ExactIntVal(reply.substr(firstCR + 1, secondCR - firstCR - 1), false) != offset) {
            errMsg = "received wrong byteOffset";
            return false;
        }
        const size_t dataSize = reply.size() - secondCR - 1 + (landing.landed ? landing.room.size() : 0);
        if (dataSize != size_t(length) || (landing.landed && reply.size() != secondCR + 1)) {
            errMsg = "received wrong data size";
            return false;
        }
        readGranted = true;
        if (!landing.landed)
            std::memcpy(landing.room.data(), reply.data() + secondCR + 1, size_t(length));
        if (connection)
            connection->RecycleReply(std::move(reply));
        return true;
    }
    errMsg = first == "denied" ? kReadDenied : first == DiskCommandServer::kGone ? LeftReason() : first;
    return false;
}

std::string RemoteDisk::failedReadText(bool answered)
{
    const std::shared_ptr<RemoteConnection> link = connection;
    if (!link || !link->IsConnected())
        return kNoConnection;
    if (!answered)
        return "no data received: " + fullID + " on the other computer has not answered for 30 s";
    // The host could not read its disk; the reason stays with it until asked.
    const std::string reason = request(2, "last_err");
    return "the other computer could not read it" + (reason.empty() ? std::string() : ": " + reason);
}

std::string RemoteDisk::readReply(int64_t offset, int32_t length, EasyTCPSocket::Landing& landing, bool& answered)
{
    constexpr int32_t kTimeoutSeconds = 30;
    const bool sequential = offset == lastReadEnd && length == lastReadLength;
    const int64_t end = offset <= INT64_MAX - length ? offset + length : -1;
    lastReadEnd = end;
    lastReadLength = length;
    // Held for the length of the read, as in request().
    const std::shared_ptr<RemoteConnection> link = connection;
    if (!link)
        return {};
    link->AwaitTurn(*this);
    // The read's round trip, from its request sent (here, or ahead) to its reply taken.
    int64_t sent = Seams::Microseconds();
    while (!aheadSent.empty() && aheadSent.front().first < offset)
        aheadSent.pop_front();
    if (!aheadSent.empty() && aheadSent.front().first == offset) {
        sent = aheadSent.front().second;
        aheadSent.pop_front();
    }
    // Only the peer's bytes measure the link: a failure may be told at once, here or by the peer.
    const auto received = [&](std::string reply) {
        if (reply.rfind(kReadReply, 0) == 0) {
            const int64_t now = Seams::Microseconds();
            aheadWindow.Answered(sent, now);
            aheadWindow.Took(now, length);
        }
        return reply;
    };
    if (sequential && connection && end > 0) {
        // The disk's end bounds the reads ahead: its length in bytes when known, else the end of
        // its last block, without asking the peer (a peer slow to answer would have the read wait
        // twice). A read ahead past a last block's true end is refused, and read by nobody.
        const int64_t diskBytes = cachedByteSize > 0 ? cachedByteSize : DiskAccessor::ByteSize();
        const int64_t until = diskBytes >= end ? end + std::min(aheadWindow.Bytes(), diskBytes - end) : 0;
        const int64_t now = Seams::Microseconds();
        for (int64_t next = link->ReadAheadEnd(*this, offset, length);
             next <= until - length && connection && link->ReadAhead(*this, next, length); next += length)
            aheadSent.emplace_back(next, now);
        if (std::optional<std::string> reply =
                connection ? link->TakeReadAhead(*this, offset, length, kTimeoutSeconds, &landing, &answered)
                           : std::nullopt)
            return received(std::move(*reply));
    } else if (connection) {
        link->ForgetReadsAhead(*this); // the reads no longer run on
        aheadSent.clear();
        aheadWindow.RunStarted(sent);
    }
    return received(connection ? link->SendRequest(*this, kTimeoutSeconds, "readdata",
                                                   {Globals::IntStr(offset), Globals::IntStr(length)}, &landing,
                                                   &answered)
                               : std::string());
}

void RemoteDisk::ResetError()
{
    errMsg.clear();
    request(2, "reseterr");
}

int64_t RemoteDisk::PhysBlockCount()
{
    if (connection && cachedPhysBlkCnt == 0) {
        const int64_t count = Globals::ExactIntVal(request(5, "phblkcnt"), false).value_or(0);
        cachedPhysBlkCnt = count > 0 ? count : 0;
    }
    return cachedPhysBlkCnt;
}

int64_t RemoteDisk::PhysBlockSize()
{
    if (connection && cachedPhysBlkSize == 0) {
        const int64_t size = Globals::ExactIntVal(request(5, "phblksiz"), false).value_or(0);
        cachedPhysBlkSize = size > 0 && size <= DiskCommandServer::kMaxTransfer ? int32_t(size) : 0;
    }
    return cachedPhysBlkSize;
}

int64_t RemoteDisk::ByteSize()
{
    const int64_t blocksEnd = DiskAccessor::ByteSize();
    if (cachedByteSize > 0 || blocksEnd <= 0 || !connection)
        return cachedByteSize > 0 ? cachedByteSize : blocksEnd;
    // Unknown while the peer's answers do not tell: asked again next time.
    const std::optional<int64_t> size = byteSizeFromPeer(blocksEnd, PhysBlockSize());
    if (size)
        cachedByteSize = *size;
    return size.value_or(blocksEnd);
}

std::optional<int64_t> RemoteDisk::byteSizeFromPeer(int64_t blocksEnd, int64_t blockSize)
{
    std::optional<bool> has = peerHasByte(blocksEnd - 1);
    if (!has || *has)
        return has ? std::optional<int64_t>(blocksEnd) : std::nullopt;
    // The block count is rounded up: the last block holds at least its first byte, so the end lies
    // after it, whatever the peer answers. Between low and high the first missing byte is sought.
    int64_t low = blocksEnd - blockSize + 1;
    int64_t high = blocksEnd - 1;
    while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        has = peerHasByte(middle);
        if (!has)
            return std::nullopt;
        if (*has)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

std::optional<bool> RemoteDisk::peerHasByte(int64_t offset)
{
    const std::string reply = request(30, "readdata", {Globals::IntStr(offset), "1"});
    if (reply == "bad arguments")
        return false;
    // "denied" comes only after the range was found inside the disk.
    const std::string served = kReadReply + CR + Globals::IntStr(offset) + CR;
    if (reply == "denied")
        return true;
    if (reply.size() == served.size() + 1 && reply.compare(0, served.size(), served) == 0) {
        readGranted = true;
        return true;
    }
    return std::nullopt;
}

bool RemoteDisk::WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                           bool journaled)
{
    errMsg.clear();
    writeUncertain = false;
    if (!connection || !connection->IsConnected()) {
        errMsg = kNoConnection;
        return false;
    }
    if (!journaled) {
        errMsg = "non-journalled writing is not allowed from remote side";
        return false;
    }
    if (offset < 0 || length <= 0 || length > DiskCommandServer::kMaxTransfer ||
        !BufferHolds(source, sourceOffset, length)) {
        errMsg = "bad arguments";
        return false;
    }
    connection->ForgetReadsAhead(*this, IntRange(offset, length));
    const std::string data(reinterpret_cast<const char*>(source->Ptr(size_t(sourceOffset), size_t(length))), size_t(length));
    constexpr int32_t kTimeoutSeconds = 5;
    const std::string reply = request(kTimeoutSeconds, "writedat", {Globals::IntStr(offset), data});
    if (reply.empty()) {
        // The bytes went out: the peer may write them yet, once its medium answers.
        writeUncertain = true;
        const std::shared_ptr<RemoteConnection> link = connection;
        errMsg = link && link->IsConnected()
                     ? fullID + " on the other computer has not answered for " + Globals::IntStr(kTimeoutSeconds) + " s"
                     : "the connection to the other computer ended before it answered";
    }
    return reply == "data written";
}

bool RemoteDisk::LastWriteUncertain()
{
    return writeUncertain;
}

std::string RemoteDisk::HostName() const
{
    return connection ? connection->HostName() : std::string();
}

void RemoteDisk::RemoteClosed()
{
    connection.reset();
}

std::string RemoteDisk::LeftReason()
{
    std::string reason = DiskAccessor::LeftReason();
    if (reason.empty() && !(connection && connection->IsConnected()))
        reason = "The connection to " + hostTitle + " ended";
    return reason;
}

void RemoteDisk::KeepSizeOf(const RemoteDisk& earlier)
{
    if (cachedPhysBlkCnt == 0)
        cachedPhysBlkCnt = earlier.cachedPhysBlkCnt;
    if (cachedPhysBlkSize == 0)
        cachedPhysBlkSize = earlier.cachedPhysBlkSize;
    if (cachedByteSize == 0)
        cachedByteSize = earlier.cachedByteSize;
}
