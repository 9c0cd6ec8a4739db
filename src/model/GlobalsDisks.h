#pragma once
// Names of disks and containers for windows and for file names, and the flow that makes a disk
// writable when an operation is about to write.

#include <functional>
#include <optional>
#include <string>

class ContainerNames;
class DiskAccessor;
class QWidget;

namespace Globals {

// The host name, a blank and the short local name; with a view context's label, " : " and the
// label follow. "<null>" stands for missing names.
std::string DiskDescription(const ContainerNames* names, const std::optional<std::string>& contextLabel = std::nullopt);
// The part of the local name after its last "/", "\" or ":"; a peer's disk gets its host name and
// "-" in front.
std::string DiskShortName(const ContainerNames& names);
// Whether the disk, or the base disk of the container, lies on a peer.
bool IsRemoteDevice(const ContainerNames* names);
// What a window says while it waits for the disk's first reading: a peer's disk is read by the
// other computer, whose user may be asked first.
std::string ReadingNote(const ContainerNames* names);
// Asks the disk for its block count and block size until both are known, or until the disk names
// no host any more (a peer's disk whose connection ended, which tells nothing); a question that got
// no answer is asked again a moment later. True when both are known. For a cooperative thread:
// each question may wait for its answer.
bool AwaitDiskSize(DiskAccessor& disk);
// prefix + short name + extension, made safe as the name of a file in the chosen folder.
std::string DiskFileName(const std::string& prefix, const ContainerNames& names, const std::string& extension);

// Makes the disk writable before an operation writes to it: asks first when wished, enables
// writing, tells every view of the disk that it may have changed, and reports a failure. True when
// the disk can be written now.
bool ManageEnableWriting(DiskAccessor& disk, bool askFirst, QWidget* parentWindow);
// How writing is enabled; the local disk access puts its "Enabling Writing" wait window here.
// Without one the disk's own EnableWriting runs.
using EnableWritingRunner = std::function<bool(DiskAccessor& disk, QWidget* parentWindow)>;
void SetEnableWritingRunner(EnableWritingRunner runner);

} // namespace Globals
