#pragma once
// A pass over a long stretch of a file from its start to its end that reads it from the system's
// cache on several workers: copying the bytes out of the cache is most of such a pass's work over a
// file the system already holds, and the workers copy the pieces ahead side by side while the
// caller goes through the ones before. The workers only take what the cache holds at once: they
// never wait for the medium, so a piece that is not cached comes short and the caller reads the
// rest its own way (on a fiber through the blocking-call worker, which Abort can give up). Waiting
// for a piece is waiting for a worker's copy out of memory, never for a medium; a piece that no
// worker has taken yet when the caller comes to it (on a busy machine) the caller reads itself.
//
// The pieces are handed out in order, each with some bytes of the next one after it, so that a
// small record that begins in one piece is read whole from it.

#include "framework/MemoryBlock.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

class ReadAhead {
public:
    // Pieces read and not yet given back: at most this many, numbered one after the other.
    static constexpr size_t kMostPiecesAhead = 8;
    // Run on the worker as soon as it has read a piece (numbered from 0, at offset start), while
    // its bytes are in the worker's processor cache: the caller's work on each piece, whose
    // result it keeps apart per piece number modulo kMostPiecesAhead.
    using Digest = std::function<void(int64_t piece, int64_t start, std::span<const uint8_t> bytes)>;
    // The bytes of fd from start to end in pieces of pieceBytes, each followed by up to overlap
    // bytes of what comes after it.
    ReadAhead(int fd, int64_t start, int64_t end, size_t pieceBytes, size_t overlap, Digest digest = {});
    // Waits for the workers, which only copy out of memory.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The piece that holds offset, from its start (pieceStart) to the end of its overlap or as
    // far as the cache held it; none when offset lies before the piece handed out last or beyond
    // the end. The pieces before it are given back: they are not handed out again. The bytes stay
    // valid until the next call.
    std::span<const uint8_t> PieceAt(int64_t offset, int64_t& pieceStart);
    int64_t Start() const { return start_; }

private:
    struct Slot {
        MemoryBlock bytes;
        int64_t piece = -1; // the piece the slot holds, once read
        size_t read = 0;    // its bytes the cache held, from its start
        bool filling = false; // a piece is being read into it
    };
    void work();
    // Reads the piece into its slot, digests it and hands it over.
    void read(int64_t piece);

    const int fd_;
    const int64_t start_;
    const int64_t end_;
    const size_t pieceBytes_;
    const size_t overlap_;
    const int64_t pieces_;
    const Digest digest_;
    size_t workerCount_ = 1;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable changed_;
    // The piece handed out last; the workers read up to slots_.size() pieces from it on.
    int64_t current_ = 0;
    // The first piece that no worker and no caller has taken to read.
    int64_t nextFree_ = 0;
    bool ending_ = false;
};
