// Reads inside a scope on a fiber: bytes in the page cache are read at once, bytes that need the
// disk go to a worker, and a read that is partly cached joins both parts in order; a read past
// the page cache goes to a worker whole. A tested check answers for every unit, either way, in
// order. A forked child hands its calls to workers of its own.

#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include "../operations/HungMedium.h"
#include "LoopDevice.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <csignal>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

std::string RandomBytes(size_t size)
{
    std::mt19937 random(5);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

// Whether the page that holds the byte is in the page cache.
bool Resident(int fd, size_t at)
{
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, off_t(at / page * page));
    if (map == MAP_FAILED)
        return true;
    unsigned char in = 1;
    ::mincore(map, page, &in);
    ::munmap(map, page);
    return in & 1;
}

// Reads [offset, offset+length) of the file on a fiber inside a scope, while a second fiber counts
// the scheduler's rounds; returns the bytes and sets rounds to the rounds that passed during the read.
std::string ReadOnFiber(int fd, int64_t offset, size_t length, int& rounds, BlockingCall::Outcome& outcome,
                        size_t alignment = 0)
{
    int ticks = 0;
    bool reading = true;
    std::string bytes;
    Thread counter([&] {
        while (reading) {
            ++ticks;
            Thread::YieldNow();
        }
    });
    Thread reader([&] {
        BlockingCall::Scope scope([] { return false; });
        // Let the counter start first, so a hand-over would show as ticks.
        Thread::YieldNow();
        // A read past the page cache needs its destination aligned.
        MemoryBlock block(length + 16 + alignment);
        const size_t at = alignment > 0 ? (alignment - reinterpret_cast<uintptr_t>(block.Ptr(0, 1)) % alignment) % alignment : 16;
        const int before = ticks;
        outcome = BlockingCall::Read(fd, offset, block, at, length);
        rounds = ticks - before;
        bytes = block.StringValue(at, outcome.bytes);
        reading = false;
    });
    counter.Run();
    reader.Run();
    EXPECT_TRUE(Thread::RunUntilIdle(10000));
    return bytes;
}

TEST(BlockingCall, CachedBytesAreReadWithoutAWorkerAndTheRestByOne)
{
    TestSupport::TempDir dir;
    const auto path = dir / "file.bin";
    const std::string bytes = RandomBytes(1 << 20);
    TestSupport::WriteFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::sync();

    int rounds = -1;
    BlockingCall::Outcome outcome;
    // Just written, so in the page cache: no other fiber gets a turn during the read.
    EXPECT_EQ(ReadOnFiber(fd, 4096, 65536, rounds, outcome), bytes.substr(4096, 65536));
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(rounds, 0) << "a cached read was handed to a worker";

    // The file leaves the cache and only its first 64 KiB come back (read-ahead off): the rest is
    // read by a worker and joined behind the cached part; the read ends at the end of the file.
    // (Pages written a moment ago may wait in another processor's list and stay: ask twice. On a
    // loaded machine the kernel may still bring pages back before the read: try a few times.)
    bool handedOn = false;
    bool everDropped = false;
    for (int attempt = 0; attempt < 5 && !handedOn; ++attempt) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
            usleep(10000);
        }
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
        std::string head(65536, '\0');
        ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        everDropped = everDropped || !Resident(fd, bytes.size() - 1);
        EXPECT_EQ(ReadOnFiber(fd, 1000, (1 << 20) + 5000, rounds, outcome), bytes.substr(1000));
        EXPECT_EQ(outcome.error, 0);
        EXPECT_EQ(outcome.bytes, bytes.size() - 1000);
        handedOn = rounds > 0;
    }
    if (everDropped) {
        EXPECT_TRUE(handedOn) << "the bytes that needed the disk were read without a worker";
    }
    ::close(fd);
}

// A descriptor that bypasses the page cache has nothing cached to take at once: its read would
// wait for the disk on the caller (a disk that hangs would hang the windows), so it goes to a worker.
TEST(BlockingCall, AReadPastThePageCacheIsMadeByAWorker)
{
    // A file system may refuse such a read unless it can wait (ext4 does); a block device makes it.
    REQUIRE_AVAILABLE(TestSupport::LoopDevice::Unavailable());
    TestSupport::TempDir dir;
    const auto path = dir / "file.bin";
    const std::string bytes = RandomBytes(1 << 20);
    TestSupport::WriteFile(path, bytes);
    TestSupport::LoopDevice loop(path);
    ASSERT_FALSE(loop.Node().empty()) << loop.Why();
    const int fd = ::open(loop.Node().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int rounds = -1;
    BlockingCall::Outcome outcome;
    EXPECT_EQ(ReadOnFiber(fd, 65536, 65536, rounds, outcome, 4096), bytes.substr(65536, 65536));
    EXPECT_EQ(outcome.error, 0);
    EXPECT_GT(rounds, 0) << "the read was made on the caller";
    ::close(fd);
}

bool AllZero(const uint8_t* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// A check that tests each 512-byte unit of a file of 200 MiB (more than the room the check keeps
// for answers not yet taken, so it reuses it) gives each unit's answer, taken chunk by chunk as a
// scan takes them, forward and backward; a check that runs past the file's end stops after the
// last whole piece with an error.
TEST(BlockingCall, ATestedCheckAnswersForEveryUnitEitherWay)
{
    constexpr int64_t kUnit = 512;
    constexpr int64_t kChunk = int64_t(1) << 20;
    constexpr int64_t kLength = int64_t(200) << 20;
    TestSupport::TempDir dir;
    const auto path = dir / "sparse.bin";
    // Mostly holes; data in single units at chunk edges, the parts' edges inside chunks, and far on.
    std::set<int64_t> used;
    for (int64_t u : {int64_t(0), int64_t(1), int64_t(511), int64_t(512), int64_t(2047), int64_t(2048), int64_t(262143),
                      int64_t(262144), int64_t(300001), kLength / kUnit - 1})
        used.insert(u);
    for (int64_t u = 5000; u < kLength / kUnit; u += 7919)
        used.insert(u);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kLength), 0);
        for (int64_t u : used)
            ASSERT_EQ(::pwrite(fd, "x", 1, u * kUnit + u % kUnit), 1);
        ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const bool backward : {false, true}) {
        SCOPED_TRACE(backward ? "backward" : "forward");
        std::vector<int64_t> wrong;
        BlockingCall::Outcome last;
        Thread checker([&] {
            BlockingCall::Scope scope([] { return false; });
            auto checking = BlockingCall::Check(fd, 0, kLength, kChunk, backward, &AllZero, kUnit);
            ASSERT_TRUE(checking);
            std::vector<uint8_t> answers(size_t(kChunk / kUnit));
            for (int64_t n = 0; n < kLength / kChunk; ++n) {
                const int64_t chunk = backward ? kLength / kChunk - 1 - n : n;
                last = BlockingCall::Checked(*checking, (n + 1) * kChunk);
                ASSERT_GE(int64_t(last.bytes), (n + 1) * kChunk) << "error " << last.error;
                BlockingCall::Tested(*checking, chunk * kChunk / kUnit, kChunk / kUnit, answers.data());
                for (int64_t i = 0; i < kChunk / kUnit; ++i) {
                    const int64_t u = chunk * kChunk / kUnit + i;
                    if ((answers[size_t(i)] != 0) == bool(used.count(u)))
                        wrong.push_back(u);
                }
            }
            // Past the end: the pieces before it, then the file's end.
            auto pastEnd = BlockingCall::Check(fd, kLength - 4 * kChunk, 6 * kChunk, kChunk, backward, &AllZero, kUnit);
            ASSERT_TRUE(pastEnd);
            last = BlockingCall::Checked(*pastEnd, 6 * kChunk);
        });
        checker.Run();
        ASSERT_TRUE(Thread::RunUntilIdle(120000));
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first for unit " << wrong.front();
        // Backward, the highest pieces lie past the end: nothing counts.
        EXPECT_EQ(last.bytes, backward ? 0u : size_t(4 * kChunk));
        EXPECT_EQ(last.error, EIO);
    }
    ::close(fd);
}

// The process has used up its descriptors, so that none can be duplicated for a worker: a read
// that the non-waiting try cannot make (a FUSE file answers EOPNOTSUPP) and a question of the
// descriptor fail at once with the reason. Made on the caller instead, they would wait on the main
// thread for as long as the medium hangs.
TEST(BlockingCall, ACallThatNoWorkerCanTakeFailsAtOnceInsteadOfWaitingOnTheCaller)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const struct {
        const char* name;
        Hang hang;
        std::function<int(int fd)> call; // errno of the call, 0 when it went through
    } cases[] = {
        {"read", Hang::Reads,
         [](int fd) {
             MemoryBlock block(512);
             return BlockingCall::Read(fd, 0, block, 0, 512).error;
         }},
        {"fstat", Hang::Stats,
         [](int fd) {
             struct stat st {};
             return BlockingCall::Fstat(fd, st) == 0 ? 0 : errno;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HungMedium medium(c.hang);
        ASSERT_TRUE(medium.device.Started()) << "the FUSE file system did not start";
        const int fd = BadSectorDevice::AskedByTheTest([&] { return ::open(medium.device.File().c_str(), O_RDONLY | O_CLOEXEC); });
        ASSERT_GE(fd, 0);
        if (c.hang == Hang::Stats) {
            medium.device.MakeStatSlow();
            ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.device.StatsAreSlow(); }, std::chrono::seconds(30)));
        }
        rlimit kept {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
        int error = -1;
        bool ended = false;
        Thread fiber([&] {
            BlockingCall::Scope offMainThread([] { return false; });
            // The workers are set up by a call that needs no medium first: they need a descriptor.
            const int free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            struct stat st {};
            ASSERT_EQ(BlockingCall::Fstat(free, st), 0);
            // Every descriptor below a lowered limit taken, only for the call.
            rlimit few = kept;
            few.rlim_cur = rlim_t(std::max(fd, free) + 16);
            ::close(free);
            std::vector<int> taken;
            if (::setrlimit(RLIMIT_NOFILE, &few) == 0)
                for (int more; (more = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                    taken.push_back(more);
            error = c.call(fd);
            for (int one : taken)
                ::close(one);
            ::setrlimit(RLIMIT_NOFILE, &kept);
            ended = true;
        });
        fiber.Run();
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return ended || medium.Ended() > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(medium.Ended(), 0u) << "the call waited for the medium";
        EXPECT_EQ(error, EMFILE);
        medium.device.MakeFast();
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return ended; }, std::chrono::seconds(30)));
        BadSectorDevice::AskedByTheTest([&] { ::close(fd); });
    }
}

// A fiber whose write waits on a medium that hangs is destroyed (a window's Cancel): its write is
// waited for whatever ends it, and the main context serves the events meanwhile, here the one that
// lets the medium answer. A destruction that resumes the fiber over and over serves none, and
// waits for as long as the medium hangs.
TEST(BlockingCall, DestroyingAFiberWhoseWriteWaitsServesTheEventsMeanwhile)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    HungMedium medium(Hang::Writes);
    ASSERT_TRUE(medium.device.Started()) << "the FUSE file system did not start";
    // Caught spinning, the test ends all the same once the medium answers on its own.
    medium.device.AnswerAfter(std::chrono::seconds(20));
    const int fd = BadSectorDevice::AskedByTheTest([&] { return ::open(medium.device.File().c_str(), O_RDWR | O_CLOEXEC); });
    ASSERT_GE(fd, 0);
    std::optional<BlockingCall::Outcome> written;
    auto fiber = std::make_unique<Thread>([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        const std::string bytes(512, 'w');
        written = BlockingCall::Write(fd, 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
    });
    fiber->Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.device.SlowWritesStarted() > 0; }, std::chrono::seconds(15)));
    bool served = false;
    QTimer::singleShot(0, [&] {
        served = true;
        medium.device.MakeFast();
    });
    fiber.reset();
    EXPECT_TRUE(served) << "no event was served while the fiber ended";
    ASSERT_TRUE(written.has_value()) << "the write was not waited for";
    EXPECT_EQ(written->error, 0);
    EXPECT_EQ(written->bytes, 512u);
    BadSectorDevice::AskedByTheTest([&] { ::close(fd); });
}

// A call made at once on the main thread is told to the check, naming it: on the main context,
// and on a fiber outside a scope. Handed to a worker, or made on a thread of its own, it is not.
TEST(BlockingCall, ACallMadeOnTheMainThreadIsToldToTheCheck)
{
    std::vector<std::string> told;
    const Seams::MainThreadWaitCheck installed =
        Seams::SetMainThreadWaitCheck([&told](const char* call) { told.push_back(call); });
    struct Restore {
        const Seams::MainThreadWaitCheck& check;
        ~Restore() { Seams::SetMainThreadWaitCheck(check); }
    } restore{installed};
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto calls = [fd] {
        MemoryBlock block(512);
        BlockingCall::Read(fd, 0, block, 0, 512);
        struct stat st {};
        BlockingCall::Fstat(fd, st);
    };
    calls();
    EXPECT_EQ(told, (std::vector<std::string>{"BlockingCall::Read", "BlockingCall::OnDescriptor"}));
    told.clear();
    Thread unscoped(calls);
    unscoped.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    EXPECT_EQ(told.size(), 2u) << "a fiber outside a scope makes its calls on the main thread";
    told.clear();
    Thread scoped([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        calls();
    });
    scoped.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    std::thread(calls).join();
    EXPECT_TRUE(told.empty()) << told.front();
    ::close(fd);
}

} // namespace

// A child made by fork() has none of its parent's workers, idle ones included: a call it hands
// off gets a worker of its own (a test that drops to an ordinary user does its work this way).
TEST(BlockingCall, AForkedChildHandsItsCallsToWorkersOfItsOwn)
{
    // Leaves a worker idle in this process.
    BlockingCall::Close(::open("/dev/null", O_RDONLY));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open("/dev/null", O_RDONLY);
        BlockingCall::Close(fd);
        // The close ends on a worker; a closed descriptor answers EBADF.
        for (int i = 0; i < 3000 && ::fcntl(fd, F_GETFD) >= 0; ++i)
            ::usleep(10000);
        ::_exit(::fcntl(fd, F_GETFD) < 0 && errno == EBADF ? 0 : 1);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
        ::usleep(10000);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child's call waited for a worker it does not have";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's close never ran (status " << status << ")";
}
