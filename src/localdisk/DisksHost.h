#pragma once
// A source of disks: this machine (LocalDisks) or a peer reached over the remote connection.
// Callers take the list with FindDisks, then ask GetDiskContentInfo for each disk in it.

#include "localdisk/DiskContentInfo.h"

#include <memory>
#include <string>
#include <vector>

class DiskAccessor;

class DisksHost {
public:
    virtual ~DisksHost() = default;

    // The host's current disks; callers pass an empty list.
    virtual void FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& disks) = 0;
    // What the disk holds; a record with its defaults when no disk is given.
    virtual DiskContentInfo GetDiskContentInfo(const std::shared_ptr<DiskAccessor>& disk) = 0;
    // The name shown to the user.
    virtual std::string HostName() = 0;
    // Whether the last FindDisks had the host's answer; a peer that does not answer in time lists
    // no disks, which is not the same as having none.
    virtual bool ListAnswered() const { return true; }
    // A host that answers one question at a time (a peer that answers in order over its one
    // connection) is asked about its disks one after another; the others are asked about all of
    // them at once.
    virtual bool AnswersOneAtATime() const { return false; }
    // Whether a disk's size is asked of the host (a peer): it is learnt on a cooperative thread,
    // never where the list is shown.
    virtual bool SizesAreAsked() const { return false; }
};
