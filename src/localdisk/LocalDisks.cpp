#include "localdisk/LocalDisks.h"

#include "filesystems/UDFAnchor.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"
#include "localdisk/SysBlock.h"
#include "model/Container.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"
#include "platform/MacIORegistry.h"

#include <QString>

#include <algorithm>
#include <set>

namespace {

// ISO 9660 volume descriptors and the UDF volume recognition sequence start here, whatever the
// medium's block size, in 2048-byte descriptors.
constexpr int64_t kDescriptorsStart = 16 * 2048;
constexpr int32_t kDescriptorSize = 2048;
// More descriptors than any disc has before its terminator.
constexpr int kMaxDescriptors = 64;
// The closes and ejects under way. Kept for the program's life and never destroyed at its end: a
// close that waits on a medium that hangs is left to end on its own.
std::vector<std::unique_ptr<Thread>>& Closers()
{
    static auto* closers = new std::vector<std::unique_ptr<Thread>>;
    return *closers;
}

void CloseOffMainThread(std::function<void()> close)
{
    auto& closers = Closers();
    closers.erase(std::remove_if(closers.begin(), closers.end(), [](const auto& t) { return !t->IsRunning(); }),
                  closers.end());
    closers.push_back(std::make_unique<Thread>([close = std::move(close)] {
        // A close is waited for to its end; only the program's end gives it up.
        BlockingCall::Scope offMainThread([] { return false; });
        close();
    }));
    closers.back()->Run();
}

bool IsBlockSize(int64_t size)
{
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

bool SameText(const std::string& a, const char* b)
{
    return QString::fromStdString(a).compare(QString::fromLatin1(b), Qt::CaseInsensitive) == 0;
}

int32_t UDFBlockSize(DiskAccessor& disk)
{
    return UDFAnchor::BlockSize([&disk](int64_t offset, MemoryBlock& tag) {
        return disk.ReadData(offset, UDFAnchor::kTagSize, &tag, 0);
    });
}

struct Descriptors {
    bool iso = false;
    bool udf = false;
    int32_t isoBlockSize = 0;
};

// Walks the volume descriptors from 32768 on up to the first that is neither ISO 9660 nor a UDF
// recognition descriptor.
Descriptors ReadDescriptors(DiskAccessor& disk)
{
    Descriptors found;
    MemoryBlock block(kDescriptorSize);
    for (int i = 0; i < kMaxDescriptors; ++i) {
        if (!disk.ReadData(kDescriptorsStart + int64_t(i) * kDescriptorSize, kDescriptorSize, &block, 0))
            break;
        const uint8_t type = block.UInt8(0);
        const std::string id = block.StringValue(1, 5);
        if (SameText(id, "CD001")) {
            found.iso = true;
            // The primary volume descriptor gives the logical block size in both byte orders.
            if (type == 1 && found.isoBlockSize == 0) {
                const uint16_t little = block.UInt16(128);
                const uint16_t big = uint16_t(block.UInt8(130) << 8 | block.UInt8(131));
                if (little == big && IsBlockSize(little))
                    found.isoBlockSize = little;
            }
            if (type == 255)
                break;
        } else if (SameText(id, "BEA01") || SameText(id, "NSR02") || SameText(id, "NSR03")) {
            found.udf = true;
        } else if (!SameText(id, "TEA01") && !SameText(id, "BOOT2") && !SameText(id, "CDW02")) {
            break;
        }
        Thread::YieldNow();
    }
    return found;
}

} // namespace

bool LocalDisks::NaturalOrder::operator()(const std::string& a, const std::string& b) const
{
    return SysBlock::NaturalLess(a, b);
}

LocalDisks::LocalDisks() = default;

LocalDisks::~LocalDisks() = default;

std::string LocalDisks::LocalHostName()
{
    return "local";
}

std::string LocalDisks::HostName()
{
    return LocalHostName();
}

void LocalDisks::FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& disks)
{
    std::set<std::string> present;
    std::set<std::string> listed;
    for (const std::string& name : SysBlock::WholeDisks()) {
        auto device = std::make_shared<LocalDevice>(name);
        listed.insert(device->LocalName());
        if (device->Open()) {
            present.insert(device->LocalName());
            // A known device keeps its object, with its state, writability and journal.
            foundDisks.emplace(device->LocalName(), device);
        }
        Thread::YieldNow();
    }
    // A listing given up (its window went while a device was opened) did not learn which devices
    // are gone. Several listings may run at once (the disks window's, the device chooser's): no
    // iterator of the maps is kept across a yield.
    if (!BlockingCall::GivenUp()) {
        std::vector<std::string> gone;
        for (const auto& [name, device] : foundDisks)
            if (!present.count(name))
                gone.push_back(name);
        for (const std::string& name : gone) {
            // A device the system no longer lists was unplugged: every command on it ends. One
            // that did not open this time may be back at the next listing.
            if (!listed.count(name))
                if (const auto it = foundDisks.find(name); it != foundDisks.end())
                    it->second->Leave(it->second->LocalShortName() + " was unplugged");
            foundDisks.erase(name);
            MacIORegistry::DiscardCachedDiskProperties();
        }
    }
    disks.clear();
    for (const auto& [name, device] : foundDisks)
        disks.push_back(device);
    for (const auto& [name, file] : attachedFiles)
        disks.push_back(file);
    Thread::YieldNow();
}

DiskContentInfo LocalDisks::GetDiskContentInfo(const std::shared_ptr<DiskAccessor>& disk)
{
    DiskContentInfo info;
    if (!disk)
        return info;
    DiskPartitions map(std::make_shared<Container>(disk, 0));
    if (map.Read()) {
        for (const auto& part : map.parts) {
            if (std::string kind = part->FSInfo(); !kind.empty())
                info.volumes.push_back(kind);
            Thread::YieldNow();
        }
    }
    info.partType = map.partType;
    info.mapDamaged = map.MapDamaged();
    info.mapLayout = map.Layout();
    info.blockSize = preferredBlockSize(*disk);
    return info;
}

int32_t LocalDisks::preferredBlockSize(DiskAccessor& disk)
{
    const Descriptors descriptors = ReadDescriptors(disk);
    if (descriptors.iso)
        return descriptors.isoBlockSize ? descriptors.isoBlockSize : kDescriptorSize;
    // A UDF disc whose recognition sequence cannot be read is still found by its anchor.
    if (int32_t size = UDFBlockSize(disk))
        return size;
    if (descriptors.udf)
        return kDescriptorSize;
    return int32_t(disk.PhysBlockSize());
}

bool LocalDisks::AddFile(const std::shared_ptr<LocalFile>& file)
{
    if (!file || attachedFiles.count(file->LocalName()) || !file->Open())
        return false;
    // The opening may wait for its medium on a fiber, while another attaches a file of that name.
    if (!attachedFiles.emplace(file->LocalName(), file).second) {
        file->Close();
        return false;
    }
    return true;
}

void LocalDisks::RemoveDisk(const LocalDevice& device)
{
    foundDisks.erase(device.LocalName());
}

void LocalDisks::RemoveFile(const std::shared_ptr<LocalFile>& file)
{
    if (!file)
        return;
    attachedFiles.erase(file->LocalName());
    CloseOffMainThread([file] { file->Close(); });
}

void LocalDisks::EjectDevice(const std::shared_ptr<LocalDevice>& device, std::function<void(bool ejected)> ended)
{
    CloseOffMainThread([device, ended = std::move(ended)] { ended(device->Eject()); });
}

bool LocalDisks::Closing()
{
    const auto& closers = Closers();
    return std::any_of(closers.begin(), closers.end(), [](const auto& t) { return t->IsRunning(); });
}
