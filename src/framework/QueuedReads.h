#pragma once
// Several reads of one descriptor that bypasses the cache, handed to the system together (its
// asynchronous I/O): the caller waits for them all. How many are under way at once follows the
// medium: one at first, twice as many after a round that was answered quickly, up to kMostAtOnce,
// and one again after a round that took longer, as on a disk that retries a failing sector: such a
// disk is read most gently one read at a time, and a queue of reads there would wait on each
// other's retries. A medium that answers at once, failures too, is read several reads at a time. Reads that touch each other never go in one round: the system would join them into one
// read, which fails whole for a bad sector in either. Where the system offers no asynchronous I/O
// each read is made in turn.

#include <cstddef>
#include <cstdint>
#include <vector>

class QueuedReads {
public:
    struct Read {
        int64_t offset = 0;
        uint8_t* buffer = nullptr; // aligned as the descriptor needs
        size_t length = 0;
        int error = 0; // 0 when every byte was read
    };

    static constexpr int kMostAtOnce = 32;
    // A round answered later than this makes the next one a single read.
    static constexpr int64_t kQuickAnswerMicroseconds = 50000;

    explicit QueuedReads(int fd);
    ~QueuedReads();
    QueuedReads(const QueuedReads&) = delete;
    QueuedReads& operator=(const QueuedReads&) = delete;

    // The calling thread's reads of fd: kept from call to call, so that a medium's pace is learnt
    // once and the system's context is made once a thread (ending one waits a while). Another
    // descriptor than the last starts over.
    static QueuedReads& OnThisThread(int fd);

    // Makes every read and sets its error.
    void ReadAll(std::vector<Read>& reads);

    // How many reads the next round puts under way at once.
    int Depth() const { return depth_; }
    // The most reads that one round of any descriptor has put under way at once since the last
    // call: what a test tells reads made several at once by.
    static int TakeMostAtOnce();

private:
    // Takes over a context made before (0 for a new one).
    QueuedReads(int fd, unsigned long context);
    // Makes the chosen reads at once (at most kMostAtOnce); false when the system refused them
    // (each is then made in turn).
    bool round(std::vector<Read>& reads, const std::vector<size_t>& chosen);
    static void readInTurn(int fd, Read& read);

    int fd_;
    unsigned long context_ = 0; // the asynchronous I/O context, 0 without one
    int depth_ = 1;
};
