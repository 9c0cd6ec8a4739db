#include "operations/scan/ScanScriptFile.h"

#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ScanScriptFile {

std::optional<std::string> Read(const std::optional<std::filesystem::path>& file, std::string& problem)
{
    problem = "No script file specified.";
    if (!file)
        return std::nullopt;
    // Each call goes to a worker where it may: a script on a medium that hangs answers nothing.
    const int fd = BlockingCall::Open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    // The checks look at the file that was opened, so it cannot be swapped in between.
    struct stat st {};
    if (BlockingCall::Fstat(fd, st) != 0 || !S_ISREG(st.st_mode)) {
        BlockingCall::Close(fd);
        return std::nullopt;
    }
    if (Seams::EffectiveUserId() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        BlockingCall::Close(fd);
        problem = "Running as root, Dravik only runs scan scripts that belong to root and that no group or other "
                  "user can write: " + file->string();
        return std::nullopt;
    }
    std::string text;
    MemoryBlock buffer(65536, true, MemoryBlock::Unfilled{});
    for (;;) {
        const BlockingCall::Outcome read = BlockingCall::Read(fd, int64_t(text.size()), buffer, 0, buffer.Size());
        if (read.error) {
            BlockingCall::Close(fd);
            return std::nullopt;
        }
        text.append(reinterpret_cast<const char*>(buffer.Data()), read.bytes);
        if (read.bytes < buffer.Size())
            break;
    }
    BlockingCall::Close(fd);
    return text;
}

} // namespace ScanScriptFile
