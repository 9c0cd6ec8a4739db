#include "operations/scan/ScanScriptFile.h"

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
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    // The checks look at the file that was opened, so it cannot be swapped in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    if (Seams::EffectiveUserId() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        ::close(fd);
        problem = "Running as root, Dravik only runs scan scripts that belong to root and that no group or other "
                  "user can write: " + file->string();
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

} // namespace ScanScriptFile
