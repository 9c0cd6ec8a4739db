#include "model/GlobalsDisks.h"

#include "framework/Thread.h"

#include "core/Globals.h"
#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/ServedWork.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"

namespace {

const char* const kImageFileHost = "Local file";

Globals::EnableWritingRunner& Runner()
{
    static Globals::EnableWritingRunner runner;
    return runner;
}

const DiskAccessor* DiskOf(const ContainerNames* names)
{
    if (auto* disk = dynamic_cast<const DiskAccessor*>(names))
        return disk;
    if (auto* container = dynamic_cast<const Container*>(names))
        return container->BaseDisk().get();
    return nullptr;
}

// Without the Enabling Writing window (a program that installs none), the disk's questions to its
// media (its journal's lookup, its open, its header's write) still never wait on the main thread: a
// fiber asks them inside a scope of its own, under the question of the work that called, and the
// main context waits for a fiber of its own, serving the user as the window would.
bool EnableWritingOffMainThread(DiskAccessor& disk)
{
    bool enabled = false;
    std::exception_ptr failure;
    const auto ask = [&] {
        try {
            enabled = disk.EnableWriting();
        } catch (const ThreadEndException&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    };
    if (Thread::OnMainContext()) {
        ServedWork::Run(ask, {}, {});
    } else {
        BlockingCall::Scope offMainThread(BlockingCall::Question());
        ask();
    }
    if (failure)
        std::rethrow_exception(failure);
    return enabled;
}

} // namespace

namespace Globals {

std::string DiskDescription(const ContainerNames* names, const std::optional<std::string>& contextLabel)
{
    std::string text = names ? names->HostTitle() + " " + names->LocalShortName() : "<null>";
    if (contextLabel)
        text += " : " + *contextLabel;
    return text;
}

std::string DiskShortName(const ContainerNames& names)
{
    // A disk-image file's local name is its name followed by its folder in parentheses; its short
    // local name is the file's name. Told apart by the host of image files, which keeps this
    // module below the local disk classes (and serves containers on an image file too).
    const DiskAccessor* disk = DiskOf(&names);
    if (disk && disk->HostName() == kImageFileHost)
        return names.LocalShortName();
    const std::string local = names.LocalName();
    size_t cut = local.find_last_of("/\\:");
    std::string shortName = cut == std::string::npos ? local : local.substr(cut + 1);
    if (IsRemoteDevice(&names))
        shortName = names.HostTitle() + "-" + shortName;
    return shortName;
}

bool IsRemoteDevice(const ContainerNames* names)
{
    // Only a peer's disk is not local; testing that keeps this module below the remote disks.
    const DiskAccessor* disk = DiskOf(names);
    return disk && !disk->IsLocal();
}

std::string ReadingNote(const ContainerNames* names)
{
    if (IsRemoteDevice(names))
        return "Waiting for the other computer to read the disk\u2026 It may first be asking its user to allow "
               "access to the disk. Closing this window gives the reading up.";
    return "Reading the disk\u2026 Closing this window gives the reading up.";
}

bool AwaitDiskSize(DiskAccessor& disk)
{
    constexpr int kRetryMs = 250;
    for (;;) {
        if (disk.PhysBlockCount() > 0 && disk.PhysBlockSize() > 0)
            return true;
        if (disk.HostName().empty())
            return false;
        Thread::Sleep(kRetryMs);
    }
}

std::string DiskFileName(const std::string& prefix, const ContainerNames& names, const std::string& extension)
{
    return ValidateFilename(prefix + DiskShortName(names) + extension);
}

bool ManageEnableWriting(DiskAccessor& disk, bool askFirst, QWidget* parentWindow)
{
    if (disk.CanWrite())
        return true;
    if (askFirst) {
        Seams::DialogRequest request;
        request.icon = "ask";
        request.cancelCaption = "Cancel";
        request.message = "Enable Writing?";
        request.explanation = "The disk " + DiskDescription(&disk) +
                              " has not been enabled for writing yet. This operation needs write access.";
        request.parent = parentWindow;
        if (Seams::AskUser(request).button != Seams::DialogAnswer::Button::Action)
            return false;
    }
    bool enabled = Runner() ? Runner()(disk, parentWindow) : EnableWritingOffMainThread(disk);
    if (enabled) {
        DataCache::NotifyChunkChange(disk, std::nullopt);
        return true;
    }
    // Abort of the work that asked, while the medium hung, is no failure to tell of.
    if (BlockingCall::GivenUp())
        return false;
    std::string reason = disk.LastErrorMsg();
    if (reason.empty())
        reason = "Make sure you do not have files or folders in use on the disk. Otherwise, try running this "
                 "application as the root user";
    Seams::DialogRequest note;
    note.icon = "note";
    note.message = "Could not enable writing";
    note.explanation = reason;
    Seams::AskUser(note);
    return false;
}

void SetEnableWritingRunner(EnableWritingRunner runner)
{
    Runner() = std::move(runner);
}

} // namespace Globals
