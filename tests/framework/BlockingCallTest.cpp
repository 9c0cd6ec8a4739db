// Reads inside a scope on a fiber: bytes in the page cache are read at once, bytes that need the
// disk go to a worker, and a read that is partly cached joins both parts in order.

#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>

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
std::string ReadOnFiber(int fd, int64_t offset, size_t length, int& rounds, BlockingCall::Outcome& outcome)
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
        MemoryBlock block(length + 16);
        const int before = ticks;
        outcome = BlockingCall::Read(fd, offset, block, 16, length);
        rounds = ticks - before;
        bytes = block.StringValue(16, outcome.bytes);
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

} // namespace
