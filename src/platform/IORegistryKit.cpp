/*
 * Builds a tree of the machine's disks from the folders under block/ in sysfs. UpdateIORegistry
 * gathers and sorts the names, then AddDisk reads each disk's attributes and hangs its chain of
 * nodes below a new root. The finished tree replaces the previous one, which ends the life of
 * every node reference taken from that.
 */
#include "platform/IORegistryKit.h"

#include "framework/Seams.h"

#include <QString>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// More disks than any machine has; a larger folder is not walked further.
constexpr size_t kMaxDisks = 4096;
constexpr size_t kMaxAttribute = 256;

std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t";
    size_t first = text.find_first_not_of(blanks);
    // Without this exit a text of blanks alone would pass npos to substr, which throws.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ProductName(const fs::path& device)
{
    std::string model = IORegistryKit::ReadAttribute((device / "model").string());
    if (model.empty())
        model = IORegistryKit::ReadAttribute((device / "name").string()); // memory cards
    // The maker is put in front only when the model does not already start with it: "ACME" and
    // "X1" give "ACME X1", while "ACME X1" stays as it is.
    std::string vendor = IORegistryKit::ReadAttribute((device / "vendor").string());
    // "ATA" names the bus, not the maker.
    if (vendor.empty() || vendor == "ATA" || model.rfind(vendor, 0) == 0)
        return model;
    return model.empty() ? vendor : vendor + " " + model;
}

std::string SerialNumber(const fs::path& device)
{
    std::string serial = IORegistryKit::ReadAttribute((device / "serial").string());
    return serial.empty() ? IORegistryKit::ReadAttribute((device / "wwid").string()) : serial;
}

void AddDisk(IORegistryNode& root, const std::string& name, const fs::path& folder)
{
    IORegistryNode& device = root.AddChild("IOBlockStorageDevice");
    IORegistryNode::Dictionary characteristics;
    const fs::path hardware = folder / "device";
    if (std::string product = ProductName(hardware); !product.empty())
        characteristics["Product Name"] = product;
    if (std::string serial = SerialNumber(hardware); !serial.empty())
        characteristics["Serial Number"] = serial;
    // Added even when empty, so each device node has this property whether or not the attributes
    // could be read.
    device.AddData("Device Characteristics", characteristics);
    IORegistryNode& media = device.AddChild("IOBlockStorageDriver").AddChild("IOMedia");
    media.AddData("BSD Name", name);
}

} // namespace

IORegistryKit::IORegistryKit()
{
    UpdateIORegistry();
}

void IORegistryKit::UpdateIORegistry()
{
    auto root = std::make_unique<IORegistryNode>("IORegistryEntry");
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing: the tree then has no disks, and an
    // error midway keeps the names found so far.
    for (fs::directory_iterator it(fs::path(Seams::SysfsRoot()) / "block", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (names.size() >= kMaxDisks)
            break;
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting gives a repeatable one, by bytes, so "sdaa" comes
    // before "sdb".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        AddDisk(*root, name, fs::path(Seams::SysfsRoot()) / "block" / name);
    root_ = std::move(root);
}

std::string IORegistryKit::ReadAttribute(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string bytes(kMaxAttribute, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    // A file shorter than the buffer ends the read early, and gcount tells how much of it is real.
    bytes.resize(size_t(in.gcount()));
    for (char& c : bytes)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    // Invalid UTF-8 becomes U+FFFD instead of travelling on.
    return Trimmed(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdString());
}
