#pragma once
// A binary file opened for random access, with one current position, over a POSIX descriptor.
// Reads and writes go to the position and move it on; a failure keeps the system's error code
// until ClearError. Sync puts the written data on stable storage (fdatasync), which the undo
// journal relies on before a block it saved may be overwritten. Reads made on a fiber inside a
// BlockingCall scope wait for the medium on a worker, and are given up as the scope says.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>

class BinaryStream {
public:
    enum class Mode {
        ReadOnly,     // an existing file, read only
        ReadWrite,    // an existing file, read and write
        OpenOrCreate, // read and write, made empty when missing
        CreateNew,    // read and write, made empty; an existing file is emptied
    };

    // Opens the file; none on failure, with the system's error code in errorCode when given. A file
    // made by the opening gets the permissions (less the umask): files that keep disk contents are
    // made readable by their owner only.
    static std::unique_ptr<BinaryStream> Open(const std::filesystem::path& path, Mode mode, int* errorCode = nullptr,
                                              unsigned permissions = 0644);
    ~BinaryStream();
    BinaryStream(const BinaryStream&) = delete;
    BinaryStream& operator=(const BinaryStream&) = delete;

    int64_t Position() const { return position_; }
    void SetPosition(int64_t position) { position_ = position < 0 ? 0 : position; }
    // The file's length now (-1 when the system cannot tell, with the error code kept).
    int64_t Length();
    bool IsWritable() const { return writable_; }
    // True when the file was created by this opening.
    bool Created() const { return created_; }
    // What the opening learnt of the file (its fstat), none when it could not: what the file is and
    // where it lies are known from then on without asking its medium again.
    const std::optional<struct stat>& Opened() const { return opened_; }

    // Reads up to count bytes at the position; fewer only at the end of the file or on an error.
    size_t Read(void* destination, size_t count);
    // Writes all count bytes at the position; false on an error (the bytes written so far stay).
    bool Write(const void* source, size_t count);
    // Cuts or extends the file; the position is left as it is.
    bool SetLength(int64_t length);
    // Puts the file's data on stable storage.
    bool Sync();
    // Starts putting the bytes of [from, from + length) on stable storage and does not wait for
    // them: a file written in one long go is written out meanwhile, and its Sync at the end finds
    // little left. False where the system cannot (the Sync still puts them there).
    bool StartWriteBack(int64_t from, int64_t length);
    // Takes the advisory lock on the file that copies of this program hold while they write
    // through it, without waiting; it ends when the stream closes. False, with the error code
    // kept (EWOULDBLOCK: another open of the file holds it), when it cannot be had.
    bool TryLock();

    // The open descriptor, for transfers that a caller makes itself at an explicit position.
    int Descriptor() const { return fd_; }

    int LastError() const { return error_; }
    void ClearError() { error_ = 0; }

    // Makes a new or removed directory entry of the folder durable.
    static bool SyncFolder(const std::filesystem::path& folder);
    // Whether a file system of that type (statfs's f_type) tells an open file's length from memory,
    // so that asking it never waits: Length asks a worker everywhere else.
    static bool LengthNeverWaits(int64_t fsType);

private:
    BinaryStream(int fd, bool writable, bool created, bool lengthNeverWaits, std::optional<struct stat> opened);

    int fd_ = -1;
    int64_t position_ = 0;
    int error_ = 0;
    bool writable_ = false;
    bool created_ = false;
    bool lengthNeverWaits_ = false; // its length is asked without a worker
    std::optional<struct stat> opened_;
};
