/*
 * Loads a template file into memory as text with uniform line ends, refusing files it may not use.
 * Read opens the file, checks the open descriptor, collects the bytes until end of file and passes
 * them to NormaliseLineEnds. Each refusal is raised as TemplateFileRefusedException with the path
 * in its message.
 */
#include "templates/parser/TemplateFile.h"

#include "framework/Seams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Templates::TemplateFile {

namespace {

// Owns the descriptor, so each exit from Read closes it, the throwing ones included. Copying is
// deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

std::string OctalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

} // namespace

std::string Read(const std::filesystem::path& file)
{
    Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        throw TemplateFileRefusedException("The templates file " + file.string() + " can't be opened: " +
                                           std::strerror(errno));
    struct stat info {};
    if (::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw TemplateFileRefusedException("The templates file " + file.string() + " is not a regular file.");
    // Checked on the open file itself, so the file read is the file checked.
    if (Seams::EffectiveUserId() == 0 && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))
        throw TemplateFileRefusedException(
            "Running as root, Dravik reads template code only from a file that root owns and that nobody else "
            "may change. The templates file " + file.string() + " is owned by user " + std::to_string(info.st_uid) +
            " with mode " + OctalMode(info.st_mode) + ".");
    std::string text;
    // The size is only a first guess; the loop below reads on until read returns 0, so a file that
    // grows meanwhile is still read to its end.
    text.resize(size_t(info.st_size));
    size_t done = 0;
    while (true) {
        // A full buffer must grow before the next read, since a request for 0 bytes would return 0
        // and look like the end. A 1000-byte file fills the buffer, which grows to 66536, and the
        // next read then reports the end.
        if (done == text.size())
            text.resize(text.size() + 65536);
        ssize_t n = ::read(in.fd, text.data() + done, text.size() - done);
        // A signal interrupted the read before any byte arrived, so the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw TemplateFileRefusedException("The templates file " + file.string() + " can't be read: " +
                                               std::strerror(errno));
        if (n == 0)
            break;
        done += size_t(n);
    }
    text.resize(done);
    return NormaliseLineEnds(std::move(text));
}

std::string NormaliseLineEnds(std::string text)
{
    // Rewrites in place: out never passes i, because each step writes one character and consumes
    // one or two. "a\r\nb" becomes "a\nb" and is cut from 4 to 3.
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            text[out++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            text[out++] = text[i];
        }
    }
    text.resize(out);
    return text;
}

} // namespace Templates::TemplateFile
