/*
 * Turns the mountinfo table into entries and picks out those that lie on one disk. Read feeds the
 * table line by line to ParseLine, which undoes the path escapes, and OnDisk then matches a
 * finished table against the names and numbers that SysBlock gathered. Nothing is kept between
 * calls, so a table is a snapshot that later mounts do not change.
 */
#include "localdisk/MountTable.h"

#include "framework/Seams.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// More mounts than a machine has; the rest of a longer table is not read.
constexpr size_t kMaxMounts = 100000;
// A longer line is skipped whole by Read, and the lines after it are still read.
constexpr size_t kMaxLine = 16384;

// mountinfo writes blank, tab, line feed and backslash in paths as "\" and three octal digits.
std::string Unescaped(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // "/mnt/a\040b" gives "/mnt/a b"; a backslash without three octal digits behind it is kept
        // as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += char(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

namespace MountTable {

bool ParseLine(const std::string& line, Entry& entry)
{
    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field && fields.size() < 64;)
        fields.push_back(field);
    auto separator = std::find(fields.begin(), fields.end(), "-");
    // Six fields must stand before the dash, and a type and a source behind it; otherwise entry
    // stays untouched. The optional fields vary in number, so type and source are counted from the
    // dash.
    if (fields.size() < 6 || separator - fields.begin() < 6 || fields.end() - separator < 3)
        return false;
    entry.device = fields[2];
    entry.mountPoint = Unescaped(fields[4]);
    entry.fsType = Unescaped(*(separator + 1));
    entry.source = Unescaped(*(separator + 2));
    return true;
}

std::vector<Entry> Read()
{
    std::vector<Entry> table;
    std::ifstream in(Seams::ProcRoot() + "/self/mountinfo");
    for (std::string line; table.size() < kMaxMounts && std::getline(in, line);) {
        Entry entry;
        if (line.size() <= kMaxLine && ParseLine(line, entry))
            table.push_back(std::move(entry));
    }
    return table;
}

std::vector<Entry> OnDisk(const std::vector<Entry>& table, const SysBlock::DiskMembers& disk)
{
    std::vector<std::string> nodes;
    for (const std::string& name : disk.names)
        nodes.push_back("/dev/" + name);
    std::vector<Entry> mounts;
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (Contains(disk.numbers, it->device) || Contains(nodes, it->source))
            mounts.push_back(*it);
    return mounts;
}

} // namespace MountTable
