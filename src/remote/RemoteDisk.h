#pragma once
// A disk of the peer: every operation that needs the peer becomes one disk command that the
// connection sends and waits for, executed by the peer on its own disk. Block count and size are
// asked once and kept; whether writing is allowed is kept from the last EnableWriting. After the
// connection ends (RemoteClosed) the disk answers what it can alone and fails the rest.
//
// A run of reads of equal pieces, each starting where the last ended, has the next pieces read
// ahead (RemoteConnection::ReadAhead), as many bytes beyond the piece asked for as the link carries
// (ReadAheadWindow: at least kReadAheadBytes); a read elsewhere forgets them, and so does a write
// to their bytes.
//
// Every reply is checked before use: a read must name the offset asked for and carry exactly the
// bytes asked for; counts and sizes out of range read as unknown. A reply that is exactly that has
// its bytes received straight into the reader's buffer (EasyTCPSocket::Landing); a read that fails
// after part of them came (a time-out) may leave those in the buffer.

#include "model/DiskAccessor.h"
#include "remote/EasyTCPSocket.h"
#include "remote/ReadAheadWindow.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RemoteConnection;

class RemoteDisk : public DiskAccessor {
public:
    // answersByTag: the peer's list said that it answers this disk's requests by their tags;
    // takesWithdrawals: that it also takes their withdrawals.
    RemoteDisk(std::string shortID, std::string fullID, bool canEnableWrite, std::shared_ptr<RemoteConnection> connection,
               bool answersByTag = false, bool takesWithdrawals = false);

    bool CanEnableWriting() override { return canEnableWrite; }
    bool CanWrite() override { return cachedCanWrite; }
    void Close() override {}
    bool EnableWriting() override;
    bool FindInChunks(const FindParams& params, int32_t blockSize, int32_t maxTimeMs, int64_t lowerBound,
                      int64_t upperBound, int64_t& position, bool& found, int32_t& offset) override;
    // A request of the connection is waiting for its reply; false once detached.
    bool IsBusy() override;
    bool IsLocal() const override { return false; }
    std::string LastErrorMsg() override;
    // A peer's disk keeps its journal on the peer: none here (a beep).
    std::shared_ptr<JournalIterator> NewJournalIterator(bool interactive) override;
    bool Open() override;
    bool ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset) override;
    void ResetError() override;
    int64_t PhysBlockCount() override;
    // The peer disk's length in bytes, asked once: its blocks, or less when the peer's disk is an
    // image that ends inside its last block (see byteSizeFromPeer).
    int64_t ByteSize() override;
    // Journaled writes only: an unjournaled write fails without asking the peer. A write the peer
    // did not answer in time, or whose connection ended first, may land yet: LastWriteUncertain.
    bool WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                   bool journaled) override;
    bool LastWriteUncertain() override;
    int64_t PhysBlockSize() override;
    // The connection's HostName; "" once detached.
    std::string HostName() const override;
    // The connection's HostName, also once detached.
    std::string HostTitle() const override { return hostTitle; }
    std::string LocalName() const override { return fullID; }
    std::string LocalShortName() const override { return shortID; }

    // The connection has ended: forget it.
    void RemoteClosed();
    // Once its connection has ended the disk has left: that it ended, naming the peer.
    std::string LeftReason() override;
    // The same disk listed anew (a refresh): what the earlier object was told of its size is kept.
    void KeepSizeOf(const RemoteDisk& earlier);
    // Whether the peer may ask its user before it answers that command: the first read (or search)
    // and the first modification of the disk in a connection are asked about, nothing else is.
    bool PeerMayAsk(const std::string& command) const;
    // Whether the peer answers this disk's requests by their tags, so that they may wait beside
    // those of its other disks (RemoteConnection).
    bool AnswersByTag() const { return answersByTag; }
    // Whether the peer takes word that this side gave up a tagged request of the disk, so that it
    // neither serves it nor asks its user about it (RemoteConnection).
    bool TakesWithdrawals() const { return takesWithdrawals; }

    static constexpr int64_t kReadAheadBytes = ReadAheadWindow::kLeastBytes;

private:
    bool queryCanWrite();
    // Where the peer's disk ends inside its last block. The protocol has no word for a length in
    // bytes, but a peer refuses a read of a byte past its disk's end as "bad arguments" before it
    // asks its user or touches the disk, and serves (or asks about) any other byte: the end is found
    // by halving the last block with one-byte reads. None when the peer answers anything else.
    std::optional<int64_t> byteSizeFromPeer(int64_t blocksEnd, int64_t blockSize);
    // Whether the peer has a byte at that offset; none when its answer does not tell.
    std::optional<bool> peerHasByte(int64_t offset);
    // The reply of a read: read ahead when the reads run on sequentially, else asked now.
    std::string readReply(int64_t offset, int32_t length, EasyTCPSocket::Landing& landing, bool& answered);
    // Why a read got no bytes: the connection is gone, the peer did not answer in time, or it
    // answered that its disk could not be read (asked for its reason).
    std::string failedReadText(bool answered);
    // The reply, noting that the disk left the other computer when the reply says so
    // (DiskCommandServer::kGone).
    std::string noteGone(std::string reply);
    // The reply of one request, or "" without a connection.
    std::string request(int32_t timeoutSeconds, const std::string& command, const std::vector<std::string>& arguments = {});

    std::string shortID;
    std::string fullID;
    std::string hostTitle;
    bool canEnableWrite = false;
    bool answersByTag = false;
    bool takesWithdrawals = false;
    bool cachedCanWrite = false;
    bool writeUncertain = false; // the last write was handed on and not answered
    bool readGranted = false;  // the peer has served a read or search of the disk in this connection
    bool writeGranted = false; // the peer has enabled writing on it
    int64_t cachedPhysBlkCnt = 0;
    int32_t cachedPhysBlkSize = 0;
    int64_t cachedByteSize = 0;
    int64_t lastReadEnd = -1;
    int32_t lastReadLength = 0;
    ReadAheadWindow aheadWindow;
    std::deque<std::pair<int64_t, int64_t>> aheadSent; // offset and time sent of the reads ahead, in order
    std::string errMsg;
    std::shared_ptr<RemoteConnection> connection;
};
