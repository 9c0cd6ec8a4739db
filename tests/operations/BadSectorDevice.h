#pragma once
// A real block device with unreadable or slow sectors: the FUSE file system of the tests
// (fuse/BadSectorFs.cpp), whose file fails or sleeps on chosen sectors, attached to a loop device.
// Needs root, /dev/fuse and losetup.

#include "DiskImages.h"
#include "TestSupport.h"

#include <QProcess>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The FUSE file system of the tests and the loop device over its file; both go with the object.
class BadSectorDevice {
public:
    // Why the fixture cannot run here, or "".
    static std::string Unavailable()
    {
#ifndef BAD_SECTOR_FS
        return "the FUSE helper was not built (libfuse3-dev missing)";
#else
        if (!TestSupport::IsRoot())
            return "needs root for losetup";
        if (!std::filesystem::exists("/dev/fuse"))
            return "no /dev/fuse";
        if (DiskImages::Tool("losetup").empty())
            return "losetup is missing";
        return "";
#endif
    }

    BadSectorDevice(const TestSupport::TempDir& dir, const std::filesystem::path& image, const QStringList& ranges)
        : mountPoint(dir / "mnt")
    {
#ifdef BAD_SECTOR_FS
        std::filesystem::create_directories(mountPoint);
        fs.setProcessChannelMode(QProcess::MergedChannels);
        fs.start(BAD_SECTOR_FS, QStringList{QString::fromStdString(mountPoint.string()), QString::fromStdString(image.string())} + ranges);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(mountPoint / "disk") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string out;
        if (DiskImages::RunTool({"losetup", "--find", "--show", (mountPoint / "disk").string()}, &out) == 0)
            loop = out.substr(0, out.find_first_of("\n"));
#else
        (void)image;
        (void)ranges;
#endif
    }
    ~BadSectorDevice()
    {
        if (!loop.empty())
            DiskImages::RunTool({"losetup", "-d", loop});
        DiskImages::RunTool({"umount", "-l", mountPoint.string()});
        fs.waitForFinished(5000);
        if (fs.state() != QProcess::NotRunning)
            fs.kill();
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

    // How many reads of a slow sector have reached the file system, and how many of them have
    // returned: it says so on its output as each one begins its sleep and as it ends, before its
    // bytes go back to the reader.
    size_t SlowReadsStarted() { return Said("slow read started"); }
    size_t SlowReadsEnded() { return Said("slow read done"); }
    bool SlowReadEnded() { return SlowReadsEnded() > 0; }

    std::filesystem::path mountPoint;
    std::string loop; // "/dev/loopN", empty when attaching failed
    QProcess fs;
    std::string output;

private:
    // How many times the file system has written the line so far.
    size_t Said(const std::string& line)
    {
        fs.waitForReadyRead(0);
        output += fs.readAll().toStdString();
        size_t count = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
            ++count;
        return count;
    }
};
