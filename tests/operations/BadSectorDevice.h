#pragma once
// A real block device with unreadable or slow sectors: the FUSE file system of the tests
// (fuse/BadSectorFs.cpp), whose file fails or sleeps on chosen sectors, attached to a loop device.
// Needs root and /dev/fuse.
//
// The program must never wait on a medium on its main thread: the file system tells every request
// that the test program's main thread makes, and the test fails, as the medium goes, for each one
// that the test did not make itself on purpose (AskedByTheTest).

#include "DiskImages.h"
#include "LoopDevice.h"
#include "TestSupport.h"

#include "framework/BlockingCall.h"
#include "framework/Thread.h"
#include "model/BlockPartition.h"
#include "model/Container.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// The FUSE file system of the tests and, when asked for, a loop device over its file; both go with
// the object, and with the test program if it is killed (see LoopDevice and fuse/BadSectorFs.cpp).
class BadSectorDevice {
public:
    enum class Attach { LoopDevice, FileOnly };
    // Whether the requests of this process's main thread are looked for (a benchmark, whose own
    // main thread drops the file's cache between runs, does not look).
    enum class Watch { MainThread, None };

    // Why the fixture cannot run here, or "".
    static std::string Unavailable()
    {
#ifndef BAD_SECTOR_FS
        return "the FUSE helper was not built (libfuse3-dev missing)";
#else
        if (const std::string why = TestSupport::LoopDevice::Unavailable(); !why.empty())
            return why;
        if (!std::filesystem::exists("/dev/fuse"))
            return "no /dev/fuse";
        return "";
#endif
    }

    BadSectorDevice(const TestSupport::TempDir& dir, const std::filesystem::path& image, const QStringList& ranges,
                    Attach attach = Attach::LoopDevice, Watch watch = Watch::MainThread, int32_t sectorSize = 512)
        : mountPoint(dir / "mnt")
    {
#ifdef BAD_SECTOR_FS
        std::filesystem::create_directories(mountPoint);
        fs.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{QString::fromStdString(mountPoint.string()), QString::fromStdString(image.string())};
        if (watch == Watch::MainThread)
            arguments << QString("--main-thread=%1").arg(::getpid());
        arguments << QString::fromStdString("--bad-read-log=" + BadReadLog().string());
        fs.start(BAD_SECTOR_FS, arguments + ranges);
        fs.waitForStarted(10000); // Running from here on: the signals below are sent
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(started = AskedByTheTest([this] { return std::filesystem::exists(File()); })) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (attach == Attach::LoopDevice && started) {
            AskedByTheTest([&] { loopDevice = std::make_unique<TestSupport::LoopDevice>(File(), false, sectorSize); });
            loop = loopDevice->Node();
        }
#else
        (void)image;
        (void)ranges;
        (void)attach;
        (void)watch;
        (void)sectorSize;
#endif
    }
    ~BadSectorDevice()
    {
        if (answerer.joinable()) {
            {
                std::lock_guard<std::mutex> lock(answerLock);
                answerCancelled = true;
            }
            answerWake.notify_all();
            answerer.join();
        }
        // Whatever still waits on a slow sector (a read given up by the program, another program's
        // probe of the loop device) returns now, so that nothing holds the device or the mount.
        MakeFast();
        AskedByTheTest([this] { loopDevice.reset(); });
        if (fs.state() != QProcess::NotRunning) {
            fs.terminate(); // it unmounts itself
            if (!fs.waitForFinished(10000)) {
                fs.kill();
                fs.waitForFinished(5000);
            }
        }
        // A file system killed (by the test, or before it could unmount) leaves its mount behind,
        // answering nothing.
        if (Mounted())
            DiskImages::RunTool({"umount", "-l", mountPoint.string()});
        output += fs.readAll().toStdString();
        for (const std::string& request : MainThreadRequests())
            ADD_FAILURE() << "the program's main thread asked the medium: " << request;
    }

    // Whether the file system started and shows its file.
    bool Started() const { return started; }

    // Runs the test's own use of the medium (its set-up or its checks, made on purpose on its main
    // thread): the requests it makes are not the program's. Nothing else may run meanwhile, so use
    // serves no events.
    template <typename Use>
    static auto AskedByTheTest(Use use) -> decltype(use())
    {
        struct Window {
            int64_t from = Now();
            ~Window() { TestsOwnTimes().push_back({from, Now()}); }
        } window;
        const TestSupport::TestsOwnUse own;
        return use();
    }

    // The requests of the test program's main thread so far that the test did not make itself
    // ("<request> <path>").
    std::vector<std::string> MainThreadRequests()
    {
        readOutput();
        std::vector<std::string> requests;
        const std::string marker = "main thread asked ";
        for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
            const size_t end = output.find('\n', at);
            if (end == std::string::npos)
                break;
            const std::string line = output.substr(at + marker.size(), end - at - marker.size());
            const size_t when = line.rfind(" at ");
            const int64_t t = when == std::string::npos ? 0 : std::stoll(line.substr(when + 4));
            const auto& own = TestsOwnTimes();
            if (std::none_of(own.begin(), own.end(), [t](const auto& w) { return w.first <= t && t <= w.second; }))
                requests.push_back(line.substr(0, when));
        }
        return requests;
    }

    bool Mounted() const
    {
        std::ifstream table("/proc/self/mountinfo");
        const std::string where = " " + mountPoint.string() + " ";
        for (std::string line; std::getline(table, line);)
            if (line.find(where) != std::string::npos)
                return true;
        return false;
    }

    // The file system's one file, with the image's bytes.
    std::filesystem::path File() const { return mountPoint / "dravik-test-disk"; }

    // From now on no read or write sleeps, and the one sleeping returns: the test decides when a
    // hung sector answers.
    void MakeFast()
    {
        if (fs.state() == QProcess::Running)
            ::kill(pid_t(fs.processId()), SIGUSR1);
    }

    // Lets the medium answer, then waits until the program has asked it all it is going to: no call
    // handed to a worker is under way, and the events and cooperative threads served since the
    // last hand-off (a number of rounds of them, each one a chance for a thread woken by an answer
    // to ask again) handed over no other. The file system's log then holds every request it was
    // given. False when that did not come within bound.
    bool ReleaseAndSettle(std::chrono::milliseconds bound)
    {
        constexpr int kQuietRounds = 50;
        MakeFast();
        const auto until = std::chrono::steady_clock::now() + bound;
        uint64_t handOffs = BlockingCall::HandOffs();
        for (int quiet = 0; quiet < kQuietRounds;) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const int ran = Thread::RunRound();
            const uint64_t now = BlockingCall::HandOffs();
            if (BlockingCall::HandOffsUnderWay() > 0 || now != handOffs) {
                handOffs = now;
                quiet = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++quiet;
            if (ran == 0)
                std::this_thread::yield();
        }
        // A call returns after the file system told of it: its lines are in the pipe by now.
        while (fs.waitForReadyRead(0))
            output += fs.readAll().toStdString();
        output += fs.readAll().toStdString();
        return true;
    }

    // A test whose main thread may be caught waiting on the medium (the fault it looks for) ends all
    // the same: once bound has passed, the medium answers as after MakeFast, told from a thread of
    // its own, and the test sees that the answer came first.
    void AnswerAfter(std::chrono::milliseconds bound)
    {
        if (fs.state() != QProcess::Running || answerer.joinable())
            return;
        const pid_t pid = pid_t(fs.processId());
        answerer = std::thread([this, pid, bound] {
            std::unique_lock<std::mutex> lock(answerLock);
            if (!answerWake.wait_for(lock, bound, [this] { return answerCancelled; }))
                ::kill(pid, SIGUSR1);
        });
    }

    // From now on every question of the file's attributes sleeps (started with --slow-stat=ms).
    void MakeStatSlow()
    {
        if (fs.state() == QProcess::Running)
            ::kill(pid_t(fs.processId()), SIGUSR2);
    }

    // The sectors that dd cannot read when it reads the device sector by sector past the page
    // cache: it writes zeros in their place (conv=noerror,sync), so they are the sectors of its copy
    // that differ from the backing image's bytes (random data has no sector of zeros).
    std::vector<int64_t> SectorsDdCannotRead(const std::string& backing) const
    {
        const auto copy = mountPoint.parent_path() / "dd-copy.img";
        DiskImages::RunTool({"dd", "if=" + loop, "of=" + copy.string(), "bs=512", "iflag=direct", "conv=noerror,sync"});
        const std::string read = TestSupport::ReadFile(copy);
        std::filesystem::remove(copy);
        return DifferingSectors(read, backing);
    }

    // The 512-byte sectors in which two images differ (a missing tail counts as differing).
    static std::vector<int64_t> DifferingSectors(const std::string& a, const std::string& b)
    {
        std::vector<int64_t> sectors;
        for (size_t at = 0; at < std::max(a.size(), b.size()); at += 512)
            if (at >= a.size() || at >= b.size() || a.compare(at, 512, b, at, 512) != 0)
                sectors.push_back(int64_t(at / 512));
        return sectors;
    }

    // The bytes of a disk of diskBytes from startByte on, in whole blocks of blockSize (the disk's
    // own container from byte 0, a partition of whole otherwise), and the blocks of it that hold
    // one of the sectors (sorted), in its own numbering.
    struct BlockView {
        std::shared_ptr<Container> container;
        int64_t length = 0;
        std::vector<int64_t> badBlocks;
        int64_t leftOut = 0; // the disk's last bytes that make no whole block of the view
        // What a run over the whole view adds to its end message about them ("" when none), the
        // disk named as the message names it ("disk", "source disk").
        std::string LeftOutNote(const std::string& disk, int32_t blockSize) const
        {
            if (leftOut <= 0)
                return "";
            return ". The " + disk + "'s last " + std::to_string(leftOut) +
                   " bytes were left out: they make no whole block of " + std::to_string(blockSize) + " bytes";
        }
    };
    static BlockView Blocks(const std::shared_ptr<Container>& whole, int64_t diskBytes, int32_t blockSize,
                            int64_t startByte, const std::vector<int64_t>& badSectors)
    {
        BlockView view;
        view.length = (diskBytes - startByte) / blockSize * blockSize;
        view.leftOut = diskBytes - startByte - view.length;
        view.container = startByte == 0 ? std::make_shared<Container>(whole->BaseDisk(), blockSize)
                                        : std::make_shared<BlockPartition>(whole, startByte, view.length, blockSize);
        for (int64_t sector : badSectors) {
            const int64_t at = sector * 512 - startByte;
            if (at >= 0 && at < view.length && (view.badBlocks.empty() || view.badBlocks.back() != at / blockSize))
                view.badBlocks.push_back(at / blockSize);
        }
        return view;
    }

    // How many reads of a slow sector have reached the file system, and how many of them have
    // returned: it says so on its output as each one begins its sleep and as it ends, before its
    // bytes go back to the reader.
    size_t SlowReadsStarted() { return Said("slow read started"); }
    size_t SlowReadsEnded() { return Said("slow read done"); }
    bool SlowReadEnded() { return SlowReadsEnded() > 0; }
    // How many reads that touch a --bad sector have reached the file system so far (each failed).
    size_t BadReads() const { return BadReadList().size(); }
    // Those reads since the last ForgetBadReads: the offset and the length of each.
    std::vector<std::pair<int64_t, int64_t>> BadReadList() const
    {
        std::vector<std::pair<int64_t, int64_t>> reads;
        std::ifstream log(BadReadLog());
        for (int64_t offset = 0, length = 0; log >> offset >> length;)
            reads.emplace_back(offset, length);
        return reads;
    }
    // How many of those reads touched each 512-byte sector (those touched at all).
    std::map<int64_t, int> BadReadsBySector() const
    {
        std::map<int64_t, int> touched;
        for (const auto& [offset, length] : BadReadList())
            for (int64_t s = offset / 512; s <= (offset + length - 1) / 512; ++s)
                ++touched[s];
        return touched;
    }
    void ForgetBadReads() const
    {
        std::error_code ignored;
        std::filesystem::resize_file(BadReadLog(), 0, ignored);
    }
    // Where the file system tells them, a line each.
    std::filesystem::path BadReadLog() const { return mountPoint.parent_path() / "bad-reads.log"; }
    // How many reads of a --fail-then-slow range have failed so far.
    size_t FailedReads() { return Said("failed read"); }
    // The same for slow attribute questions.
    bool StatsAreSlow() { return Said("stats slow now") > 0; }
    size_t SlowStatsStarted() { return Said("slow stat started"); }
    size_t SlowStatsEnded() { return Said("slow stat done"); }
    // The same for slow writes.
    size_t SlowWritesStarted() { return Said("slow write started"); }
    size_t SlowWritesEnded() { return Said("slow write done"); }
    // How many writes to the disk's file have reached the file system so far, and how many of them
    // have reached the backing image: each is told as it arrives, before any sleep, and as it lands.
    size_t WritesAsked() { return Said(" asked\n"); }
    size_t WritesLanded() { return Said(" reached the file\n"); }
    // The byte ranges (offset, length) of the writes asked so far, from the first-th on.
    std::vector<std::pair<int64_t, int64_t>> WritesAskedFrom(size_t first)
    {
        readOutput();
        std::vector<std::pair<int64_t, int64_t>> writes;
        size_t seen = 0;
        for (size_t at = output.find("write of "); at != std::string::npos; at = output.find("write of ", at + 1)) {
            const size_t end = output.find('\n', at);
            long long length = 0, offset = 0;
            if (end == std::string::npos || output.compare(end - 6, 6, " asked") != 0 ||
                std::sscanf(output.c_str() + at, "write of %lld at %lld", &length, &offset) != 2)
                continue;
            if (seen++ >= first)
                writes.emplace_back(offset, length);
        }
        return writes;
    }

    std::filesystem::path mountPoint;
    std::string loop; // "/dev/loopN", empty when attaching failed or was not asked for
    std::unique_ptr<TestSupport::LoopDevice> loopDevice;
    QProcess fs;
    std::string output;

private:
    static int64_t Now()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    // When the test used a medium itself (from, to), on the clock the file system tells its times by.
    static std::vector<std::pair<int64_t, int64_t>>& TestsOwnTimes()
    {
        static std::vector<std::pair<int64_t, int64_t>> times;
        return times;
    }

    bool started = false;
    std::thread answerer;
    std::mutex answerLock;
    std::condition_variable answerWake;
    bool answerCancelled = false;

    // How many times the file system has written the line so far.
    void readOutput()
    {
        fs.waitForReadyRead(0);
        output += fs.readAll().toStdString();
    }
    size_t Said(const std::string& line)
    {
        readOutput();
        size_t count = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
            ++count;
        return count;
    }
};
