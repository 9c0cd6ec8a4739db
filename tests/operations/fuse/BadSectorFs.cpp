// A FUSE file system with one file, "disk", whose bytes are those of a backing image, except
// that reads touching chosen 512-byte sectors fail with EIO, or first sleep (and writes touching
// chosen sectors first sleep). Attached to a loop
// device it is a real block device with unreadable or slow blocks, for the tests of the long
// block operations.
//
//   BadSectorFs <mountpoint> <image> [--bad=first:count]... [--slow=first:count:ms]...
//               [--slow-write=first:count:ms]... [fuse options]
//
// Writes go to the backing image. Runs in the foreground, single-threaded; unmount with
// fusermount3 -u or umount.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SECTOR 512
#define MAX_RANGES 64

struct SectorRange {
    int64_t first;
    int64_t count;
    int32_t sleepMs;
};

static struct SectorRange bad[MAX_RANGES];
static int badCount;
static struct SectorRange slow[MAX_RANGES];
static int slowCount;
static struct SectorRange slowWrites[MAX_RANGES];
static int slowWriteCount;
static int imageFd = -1;
static const char* imagePath;

static const char kName[] = "/disk";

static int touches(const struct SectorRange* r, off_t offset, size_t length)
{
    int64_t firstSector = offset / SECTOR;
    int64_t lastSector = (offset + (off_t)length - 1) / SECTOR;
    return length > 0 && r->first <= lastSector && firstSector < r->first + r->count;
}

static int fsGetattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kName) != 0)
        return -ENOENT;
    struct stat image;
    if (fstat(imageFd, &image) != 0)
        return -errno;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = image.st_size;
    return 0;
}

static int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                     enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, kName + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

static int fsOpen(const char* path, struct fuse_file_info* fi)
{
    if (strcmp(path, kName) != 0)
        return -ENOENT;
    // Every read reaches us with its own offset and length: no page cache hides a bad sector.
    fi->direct_io = 1;
    return 0;
}

static int fsRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    (void)fi;
    for (int i = 0; i < slowCount; ++i) {
        if (touches(&slow[i], offset, size)) {
            struct timespec t = {slow[i].sleepMs / 1000, long(slow[i].sleepMs % 1000) * 1000000L};
            // Tells a test watching the output that a read hangs now, and then that it no longer does.
            fprintf(stderr, "slow read started\n");
            nanosleep(&t, nullptr);
            fprintf(stderr, "slow read done\n");
        }
    }
    for (int i = 0; i < badCount; ++i)
        if (touches(&bad[i], offset, size))
            return -EIO;
    ssize_t n = pread(imageFd, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fsWrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    (void)fi;
    for (int i = 0; i < slowWriteCount; ++i) {
        if (touches(&slowWrites[i], offset, size)) {
            struct timespec t = {slowWrites[i].sleepMs / 1000, long(slowWrites[i].sleepMs % 1000) * 1000000L};
            nanosleep(&t, nullptr);
        }
    }
    ssize_t n = pwrite(imageFd, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fsTruncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    (void)path;
    (void)fi;
    (void)size;
    return -EPERM;
}

static const struct fuse_operations kOperations = []() {
    struct fuse_operations ops {};
    ops.getattr = fsGetattr;
    ops.truncate = fsTruncate;
    ops.open = fsOpen;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.readdir = fsReaddir;
    return ops;
}();

static int addRange(struct SectorRange* list, int* count, const char* text, int withSleep)
{
    if (*count >= MAX_RANGES)
        return 0;
    long long first = 0, n = 0;
    int ms = 0;
    int got = withSleep ? sscanf(text, "%lld:%lld:%d", &first, &n, &ms) : sscanf(text, "%lld:%lld", &first, &n);
    if (got != (withSleep ? 3 : 2) || first < 0 || n <= 0 || ms < 0)
        return 0;
    list[*count].first = first;
    list[*count].count = n;
    list[*count].sleepMs = ms;
    ++*count;
    return 1;
}

int main(int argc, char* argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <mountpoint> <image> [--bad=first:count]... [--slow=first:count:ms]... [--slow-write=first:count:ms]...\n", argv[0]);
        return 2;
    }
    imagePath = argv[2];
    imageFd = open(imagePath, O_RDWR);
    if (imageFd < 0) {
        perror(imagePath);
        return 1;
    }
    char* fuseArgs[64];
    int fuseArgc = 0;
    fuseArgs[fuseArgc++] = argv[0];
    fuseArgs[fuseArgc++] = argv[1];
    fuseArgs[fuseArgc++] = const_cast<char*>("-f");
    fuseArgs[fuseArgc++] = const_cast<char*>("-s");
    for (int i = 3; i < argc; ++i) {
        if (strncmp(argv[i], "--bad=", 6) == 0) {
            if (!addRange(bad, &badCount, argv[i] + 6, 0)) {
                fprintf(stderr, "bad range: %s\n", argv[i]);
                return 2;
            }
        } else if (strncmp(argv[i], "--slow-write=", 13) == 0) {
            if (!addRange(slowWrites, &slowWriteCount, argv[i] + 13, 1)) {
                fprintf(stderr, "bad range: %s\n", argv[i]);
                return 2;
            }
        } else if (strncmp(argv[i], "--slow=", 7) == 0) {
            if (!addRange(slow, &slowCount, argv[i] + 7, 1)) {
                fprintf(stderr, "bad range: %s\n", argv[i]);
                return 2;
            }
        } else if (fuseArgc < 63) {
            fuseArgs[fuseArgc++] = argv[i];
        }
    }
    fuseArgs[fuseArgc] = nullptr;
    return fuse_main(fuseArgc, fuseArgs, &kOperations, nullptr);
}
