/*
 * Reads the block device tree of sysfs to list whole disks and to gather the partitions of one of
 * them. Both paths take folder names from EntryNames, test them by pattern or by marker files, and
 * read small text files through Attribute. Unreadable folders and files count as empty, so a
 * device that vanishes during the walk raises no error.
 */
#include "localdisk/SysBlock.h"

#include "framework/Seams.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

// More entries than any machine has; a larger folder is not walked further.
constexpr size_t kMaxEntries = 4096;
constexpr std::streamsize kMaxAttribute = 4096;

fs::path BlockFolder()
{
    return fs::path(Seams::SysfsRoot()) / "block";
}

std::string Attribute(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    // The buffer starts at full size and is then cut to what was read; a shorter file ends the
    // read early, which is no failure here.
    std::string text(size_t(kMaxAttribute), '\0');
    in.read(text.data(), kMaxAttribute);
    text.resize(size_t(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool IsPartition(const fs::path& entry)
{
    std::error_code ec;
    // A failed lookup counts as "no partition", since this overload reports through ec.
    return fs::exists(entry / "partition", ec);
}

// A loop device without a backing file holds nothing to read.
bool IsEmptyLoop(const std::string& name, const fs::path& entry)
{
    return name.rfind("loop", 0) == 0 && Attribute(entry / "loop" / "backing_file").empty();
}

std::vector<std::string> EntryNames(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the walk and keeps the names found so far. Their order is whatever the folder
    // gives, which is why WholeDisks sorts.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && names.size() < kMaxEntries; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

bool IsDeviceNumber(const std::string& text)
{
    static const std::regex number("[0-9]{1,10}:[0-9]{1,10}");
    return std::regex_match(text, number);
}

} // namespace

namespace SysBlock {

bool IsListedKind(const std::string& kernelName)
{
    // nvme0c0n1 (a hidden path of a multipath namespace) and mmcblk0boot0 / mmcblk0rpmb (hardware
    // areas of a memory card) have no partition table of their own and are left out.
    static const std::regex kinds("sd[a-z]{1,4}|nvme[0-9]{1,4}n[0-9]{1,4}|vd[a-z]{1,4}|xvd[a-z]{1,4}|"
                                  "mmcblk[0-9]{1,4}|sr[0-9]{1,4}|loop[0-9]{1,6}");
    // The whole name must match, so "sda" passes and "sda1" does not.
    return std::regex_match(kernelName, kinds);
}

std::vector<std::string> WholeDisks()
{
    std::vector<std::string> disks;
    for (const std::string& name : EntryNames(BlockFolder())) {
        const fs::path entry = BlockFolder() / name;
        if (IsListedKind(name) && !IsPartition(entry) && !IsEmptyLoop(name, entry))
            disks.push_back(name);
    }
    std::sort(disks.begin(), disks.end(), NaturalLess);
    return disks;
}

DiskMembers MembersOf(const std::string& kernelName)
{
    DiskMembers members;
    // Stops any other name before it becomes part of a path.
    if (!IsListedKind(kernelName))
        return members;
    const fs::path entry = BlockFolder() / kernelName;
    members.names.push_back(kernelName);
    if (std::string number = Attribute(entry / "dev"); IsDeviceNumber(number))
        members.numbers.push_back(number);
    for (const std::string& name : EntryNames(entry)) {
        if (!IsPartition(entry / name))
            continue;
        members.names.push_back(name);
        // A partition without a readable number still gives its name, so names and numbers may
        // differ in length and must not be paired by index.
        if (std::string number = Attribute(entry / name / "dev"); IsDeviceNumber(number))
            members.numbers.push_back(number);
    }
    return members;
}

bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
        if (digitA && digitB) {
            size_t endA = i, endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])))
                ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])))
                ++endB;
            std::string runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
            // Leading zeros go but one digit stays, so "000" becomes "0". The longer run is then
            // the larger number, which also holds for runs too long for an integer.
            runA.erase(0, std::min(runA.find_first_not_of('0'), runA.size() - 1));
            runB.erase(0, std::min(runB.find_first_not_of('0'), runB.size() - 1));
            if (runA.size() != runB.size())
                return runA.size() < runB.size();
            if (runA != runB)
                return runA < runB;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one name is used up here; the one that ends first comes first, as "sda" before
    // "sda1".
    return a.size() - i < b.size() - j;
}

} // namespace SysBlock
