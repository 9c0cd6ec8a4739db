// A file's length on a fiber inside a scope: a file system that holds it in memory answers at
// once, with no worker; one that asks a daemon or a server goes to a worker, where it may wait.

#include "framework/BinaryStream.h"
#include "framework/BlockingCall.h"
#include "framework/Thread.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/vfs.h>

TEST(BinaryStream, ALengthIsAskedOfAWorkerOnlyWhereTheAskingMayWait)
{
    TestSupport::TempDir dir;
    const auto path = dir / "file.bin";
    TestSupport::WriteFile(path, std::string(5000, 'x'));
    struct statfs fs {};
    ASSERT_EQ(::statfs(path.c_str(), &fs), 0);
    ASSERT_TRUE(BinaryStream::LengthNeverWaits(int64_t(fs.f_type)))
        << "the test folder is on a file system of type " << std::hex << fs.f_type;

    int64_t length = -1;
    uint64_t handOffs = 0;
    Thread asker([&] {
        BlockingCall::Scope scope([] { return false; });
        const auto stream = BinaryStream::Open(path, BinaryStream::Mode::ReadOnly);
        ASSERT_TRUE(stream);
        const uint64_t before = BlockingCall::HandOffs();
        length = stream->Length();
        handOffs = BlockingCall::HandOffs() - before;
    });
    asker.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    EXPECT_EQ(length, 5000);
    EXPECT_EQ(handOffs, 0u);

    // FUSE (fuseblk too), NFS and an overlay answer from elsewhere.
    for (const int64_t type : {0x65735546, 0x6969, 0x794C7630})
        EXPECT_FALSE(BinaryStream::LengthNeverWaits(type)) << std::hex << type;
}
