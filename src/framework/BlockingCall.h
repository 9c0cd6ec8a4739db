#pragma once
// Reads and writes of a descriptor that may block for long (a failing disk takes seconds per
// sector, or hangs). Inside a Scope on a fiber, each transfer is made by a worker thread while the
// fiber sleeps, so the main context keeps serving events; elsewhere (and in a program without an
// event loop) it is made at once. A read takes what the page cache holds at once, without a
// worker: only the bytes that need the disk are handed over. The worker makes the system calls and
// nothing else, on its own duplicate of the descriptor, into or from a buffer that it holds for the
// call, and then wakes the event loop through an event descriptor, which wakes the fiber.
//
// A read is abandoned when the scope's question says so (the user pressed Abort) or the fiber is
// asked to end: the caller gets ECANCELED at once and its destination block fresh bytes, while the
// worker keeps the old buffer until the system call returns. A write is waited for (it must not
// land after the caller has been told it ended), unless it is a disk's write in a scope that gives
// writes up as well: a command that writes a user's blocks ends at Abort while a write hangs, and
// tells that the write under way may land.
//
// Opening, asking a descriptor (fstat, ioctl) and closing wait on a hung medium as long as a read
// does (a FUSE or network file system answers nothing while one of its reads hangs; the last
// close of a block device waits for its reads under way): they go to workers the same way. A
// descriptor call is made on the worker's own duplicate, so a call given up never touches a
// number the program has reused meanwhile; an open given up closes what it opened once it returns.
// A close is never made by the caller: it waits for it only while it may, and the worker ends it.
//
// A call made at once on the program's main thread (on the main context, or on a fiber outside a
// scope) would freeze every window for as long as its medium takes: each is told to
// Seams::MainThreadWaits, which a test program makes a failure of the running test. The only calls
// that may be made there, none of which waits on a medium: Close (a moment at most, then its worker
// ends it), LeaveHungCallsBehind (the program's end), Check (nothing outside a scope: the caller
// reads its own way, and is told of there) and the questions that ask no medium (GivenUp,
// Question, PastCache, CheckedBytes, HandOffs). A program without an event loop has no window to
// freeze: nothing is told there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class MemoryBlock;
struct stat;

class BlockingCall {
public:
    struct Outcome {
        size_t bytes = 0; // moved before the end of the file, an error or the abandoning
        int error = 0;    // errno of the failing call; ECANCELED when abandoned
    };

    // A descriptor that bypasses the cache is read in pieces of this many bytes, each read alone,
    // as rescue tools read a disk: a failing disk spends its retries on every read that touches a
    // bad sector, so a bad sector is met once by the read of its piece, and a piece that failed is
    // read again sector by sector (and never whole again). The pieces of one chunk go to the medium
    // several at once (never two neighbours in one go, which the system would join into one read):
    // one read in flight leaves a fast medium idle most of the time. The pieces lie at multiples
    // of this size from the start of what is read.
    static constexpr int64_t kDirectPieceBytes = int64_t(64) << 10;

    // Reads length bytes at offset into destination from destinationOffset on, going on after
    // partial reads; fewer only at the end of the file or on an error.
    static Outcome Read(int fd, int64_t offset, MemoryBlock& destination, size_t destinationOffset, size_t length);
    // Reads as Read does, in pieces of piece bytes; a piece that cannot be read whole is read again
    // unit by unit, as rescue tools read a failing disk. The units that stay unreadable are zeros
    // in destination and their offsets go to unreadable (in order); the error is the first one's.
    // One hand-off for the whole range, however many units fail. A descriptor that bypasses the
    // cache is read through an aligned buffer of the worker's.
    // The pieces that hold a byte of knownFailing (from an earlier read of them) go unit by unit at
    // once, without the read of the piece.
    static Outcome ReadUnits(int fd, int64_t offset, MemoryBlock& destination, size_t destinationOffset, size_t length,
                             size_t piece, size_t unit, std::vector<int64_t>& unreadable,
                             const std::vector<int64_t>& knownFailing = {});
    // Writes all length bytes at offset, then puts them on stable storage when sync is set.
    static Outcome Write(int fd, int64_t offset, const uint8_t* source, size_t length, bool sync);
    // A disk's write of a user's blocks: as Write, but in a scope that gives writes up none is
    // issued once the scope's question says so, and one that waits is given up as a read is
    // (ECANCELED): its worker writes from a copy of the bytes on a descriptor of its own, and the
    // write may still land. The program's own files (a journal, a log) are written with Write:
    // what they record must be known.
    static Outcome WriteUnlessGivenUp(int fd, int64_t offset, const uint8_t* source, size_t length, bool sync);
    // Writes as Write does, from a copy of the bytes that its worker keeps, and is given up as a
    // read is (ECANCELED; none is issued once the scope's question says so): for a file whose
    // bytes may land after its writer has given it up, one that is removed when its writing fails
    // or is given up.
    static Outcome WriteCopy(int fd, int64_t offset, const uint8_t* source, size_t length, bool sync);

    // Reads the range without handing its bytes to the program: the system reads them into its
    // cache as for any read, and the bytes go nowhere (they are spliced into a pipe that is
    // drained into /dev/null). A worker reads the range in pieces of piece bytes, from its start
    // up or backward from its end down (the lowest piece then the short one), one after the
    // other until one cannot be read whole or the check is dropped, while the caller goes on and
    // asks with Checked how far it has come. Cached pages of a medium that hangs, or of a failed
    // read, wait for the medium too: the check never runs on the caller. None outside a scope (or
    // without an event loop): the caller reads its own way.
    //
    //
    // With a test, each unit of unitBytes is also tested, and the caller takes the answers with
    // Tested; it never sees the bytes. The pieces are still read into the system's cache in order
    // by one worker (a piece that hangs holds up only itself and those after it, as for one
    // reader); behind it several workers read each piece again from the cache, each a part of it,
    // and test their part's units at once, while the bytes are in their processor's cache. A
    // piece counts once all its parts are done. The check stays at most a few dozen MiB ahead of
    // the answers taken. piece and length are multiples of unitBytes.
    class Checking;
    using UnitTest = bool (*)(const uint8_t* bytes, size_t length);
    static std::shared_ptr<Checking> Check(int fd, int64_t offset, int64_t length, int64_t piece, bool backward,
                                           UnitTest test = nullptr, int64_t unitBytes = 0);
    // The answers of the test for count units from firstUnit (counted from the check's offset up,
    // either way), one byte each (1: the test held) into answers. The units lie in what Checked
    // found readable and not before what was taken last: the check may then reuse their room.
    static void Tested(Checking& checking, int64_t firstUnit, int64_t count, uint8_t* answers);
    // Waits until the check has found at least bytes readable (counted in its order), and then a
    // while longer as long as it moves on quickly, so that the caller asks again seldom; or until
    // it failed or ended before them. Given up as a read is. Bytes: those found readable; error:
    // that of the piece after them once the check failed (a medium that cannot be read this way
    // fails too: EINVAL and the like), ECANCELED when given up before bytes. A descriptor that
    // bypasses the cache is read in pieces of kDirectPieceBytes within each piece, and the bytes
    // found readable count in those: the failed one is the one after them.
    static Outcome Checked(Checking& checking, int64_t bytes);
    // Once the check has failed: the offsets of the pieces of kDirectPieceBytes that it found
    // failing past the cache, in order (none for a check through the cache, which knows no piece).
    static std::vector<int64_t> FailingPieces(const Checking& checking);
    // Bytes that checks found readable so far: what a test tells their use by.
    static uint64_t CheckedBytes();

    // Puts length bytes of fd at offset into the pipe (its two ends) as references to the system's
    // cached pages, for a reader that sends them on to a socket, going on after partial transfers;
    // fewer at the end of the file, on an error, or when the pipe is full. Made by a worker as a
    // read is, on its own duplicates of fd and of both ends of the pipe: a call given up never
    // touches a reused number, and never finds the pipe without a reader. Given up as a read is
    // (ECANCELED); the pipe may then still receive bytes, so the caller must not use it again.
    static Outcome SpliceToPipe(int fd, int64_t offset, const int pipeEnds[2], size_t length);

    // Opens path as ::open does (-1 with errno; ECANCELED when given up). An exclusive create
    // (O_CREAT | O_EXCL) given up removes the file it made once it returns: nobody else made it.
    static int Open(const char* path, int flags, unsigned mode = 0);
    // Runs call on the descriptor (fstat, ioctl...): its result, -1 with errno on failure
    // (ECANCELED when given up). What the call learns it writes to its answer argument, which holds
    // answerSize bytes and is copied to answer when the call has ended in time: a call given up
    // must not write into its caller's memory.
    static int OnDescriptor(int fd, const std::function<int(int fd, void* answer)>& call, void* answer,
                            size_t answerSize);
    // Runs call on the path (access, stat...) as OnDescriptor runs one on a descriptor: a file
    // system that hangs answers a question about a path no sooner than a read.
    static int OnPath(const std::string& path, const std::function<int(const char* path, void* answer)>& call,
                      void* answer = nullptr, size_t answerSize = 0);
    // stat(2) of the path and fstat(2) of the descriptor, made as OnPath and OnDescriptor make theirs.
    static int Stat(const std::string& path, struct stat& answer);
    static int Fstat(int fd, struct stat& answer);
    // ioctl(2) of the descriptor with a request that fills answer (answerSize bytes), made as
    // OnDescriptor makes its call: a device's geometry is asked of the device.
    static int Ioctl(int fd, unsigned long request, void* answer, size_t answerSize);
    // unlink(2) of the path, made as OnPath makes its call: one given up is still made by its
    // worker once the medium answers.
    static int Unlink(const std::string& path);
    // True on a fiber whose scope's work was given up (Abort): a failure then is no error to
    // report, its call having been left to end on its own.
    static bool GivenUp();
    // The question of the running fiber's innermost scope (whether to give its calls up), or none
    // outside a scope: a nested scope that asks it on its own terms.
    static std::function<bool()> Question();
    // Closes the descriptor. The caller waits inside a scope until the close ends or is given up,
    // elsewhere a moment at most; a close that waits longer ends on its worker later.
    static void Close(int fd);
    // Puts what was written through the descriptor on stable storage (fsync) and closes it, both
    // made by a worker and waited for as Close waits: a flush of a medium that hangs never holds
    // the main thread. 0 when the flush succeeded, -1 with errno when it failed, or with ECANCELED
    // when it was not waited for to its end (it ends on its worker, and so does the close).
    static int FlushAndClose(int fd);

    // Whether a caller waits for a write (or a run of chunks) that a worker has not ended.
    static bool WriteAwaited();

    // Called as the program ends: when a call still waits on a medium, a child process shares
    // the program's descriptors until the program has gone, and then ends itself. The last close
    // of a device waits for its reads under way, and the end of a process closes its descriptors:
    // without the child the program would outlive its windows for as long as the medium hangs.
    // True when a call was left waiting.
    static bool LeaveHungCallsBehind();

    struct RunOutcome {
        int64_t bytes = 0;       // of whole chunks read and written
        int error = 0;           // of the chunk after them; ECANCELED when abandoned in a read
        bool readFailed = false; // the error is the read's (the chunk was not written)
        int64_t underWay = 0;    // bytes after them whose write was given up while it waited: they may land
        std::vector<int64_t> failing; // where the read failed: a byte of each of the source's failing pieces
    };
    // A run of chunks in one hand-off: each chunk of buffer's size read from fromFd at from on and
    // written to toFd at to on (with fromFd below 0, buffer written as it is again and again),
    // until length bytes are done, a call fails or slice has passed. Workers make the whole run
    // while the fiber sleeps (a copy's chunks alternate between two of them): on a busy machine
    // every hand-off waits for a processor twice, once for a worker and once for the fiber, so a
    // copy pays for that once per run instead of once per chunk. The bytes told are those of the
    // chunks from the start on that were all done; a chunk after them may have been written too.
    // Abandoned as a read is, but only while no worker writes: a chunk being written is waited
    // for, and the run ends after it; in a scope that gives writes up, it is left to its worker
    // (underWay) and no chunk is written after it. Outside a scope the run is made at once, in one
    // lane. A source that bypasses the cache is read in pieces of kDirectPieceBytes; the pieces
    // that failed in any lane (also in a chunk read ahead of the failed one) come back in failing,
    // and a piece that holds a byte of knownFailing (failed before) is not read whole again: it
    // fails its chunk at once, so that the caller reads it unit by unit and meets no bad sector
    // once more.
    static RunOutcome Run(int fromFd, int64_t from, int toFd, int64_t to, int64_t length, MemoryBlock& buffer,
                          bool sync, std::chrono::steady_clock::duration slice,
                          const std::vector<int64_t>& knownFailing = {});

    // Transfers and runs handed to a worker so far: what a test counts hand-offs by.
    static uint64_t HandOffs();
    // Of those, the ones whose calls have not returned yet (a hung one among them).
    static uint64_t HandOffsUnderWay();

    // While one lives on a fiber, that fiber's transfers go to a worker; abandon is asked while a
    // read waits. Scopes nest; one made on the main context changes nothing.
    class Scope {
    public:
        // Whether a write that waits is given up with the reads (the caller then never learns
        // whether it landed) or always waited for.
        enum class Writes { Awaited, GivenUp };
        explicit Scope(std::function<bool()> abandon, Writes writes = Writes::Awaited);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Work for the fiber while the next write that goes to a worker is made (a copy reads its
        // next chunk meanwhile); it runs once, before that write is waited for, and is then
        // dropped. A write made at once never runs it: the caller clears it after the write.
        void WhileWriting(std::function<void()> work) { whileWriting_ = std::move(work); }

    private:
        const void* owner_;
        std::function<bool()> abandon_;
        Writes writes_;
        std::function<void()> whileWriting_;
        std::chrono::steady_clock::duration lastWrite_{}; // of the last write handed over, for the next wait
        friend class BlockingCall;
    };

private:
    // Makes the close on a worker, waited for as Close says; its result.
    static int CloseOnWorker(std::function<int()> close);
    // The innermost scope of the running fiber, or none.
    static Scope* CurrentScope();
    // Where the rule is kept: the scope whose worker makes the named call, or none when the
    // caller makes it at once (outside a scope, or without an event loop), which is told to
    // Seams::MainThreadWaits. Abandoned calls that have ended are freed first.
    static Scope* WorkerScope(const char* call);
    // Runs the scope's work for the time a write takes, once; what it raised, for after the write.
    static std::exception_ptr WorkWhileWriting(Scope& scope);
    // The one way a write is given up: issued only while the scope's question does not say so,
    // made by a worker from a copy of the bytes on a descriptor of its own, and left to it
    // (ECANCELED) when the question says so while it waits; it may still land.
    static Outcome WriteFromCopy(Scope& scope, int fd, int64_t offset, const uint8_t* source, size_t length, bool sync);
};
