#pragma once
// The naming side shared by disks and containers, so that a text about either needs one parameter.

#include <string>

class ContainerNames {
public:
    virtual ~ContainerNames() = default;

    // Name of the host that holds the disk ("local", "Local file" or a peer's name).
    virtual std::string HostName() const = 0;
    // The host as titles and texts name it: HostName, or the host a disk was on while it names
    // none any more (a peer's disk whose connection ended), so that its windows still say whose disk
    // they show.
    virtual std::string HostTitle() const { return HostName(); }
    virtual bool IsLocal() const = 0;
    // Name of the disk, unique on its host; change notices and remote requests go by it.
    virtual std::string LocalName() const = 0;
    virtual std::string LocalShortName() const = 0;

    // Disk, host and window names compare without regard to letter case (Unicode case folding).
    static bool NamesEqual(const std::string& a, const std::string& b);
};
