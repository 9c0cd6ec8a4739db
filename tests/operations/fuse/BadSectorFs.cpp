// A FUSE file system with one file, "dravik-test-disk", whose bytes are those of a backing image,
// except that reads touching chosen 512-byte sectors fail with EIO, or first sleep (and writes
// touching chosen sectors first sleep). Attached to a loop device it is a real block device with
// unreadable or slow blocks, for the tests of the long block operations.
//
//   BadSectorFs <mountpoint> <image> [--bad=first:count]... [--slow=first:count:ms]...
//               [--slow-write=first:count:ms]... [--slow-write-after=writes:ms] [--slow-stat=ms]
//               [--fail-then-slow=first:count:fails:ms]... [--main-thread=tid] [--bad-delay=ms]
//               [--bad-read-log=file] [fuse options]
//
// With --main-thread, every request that thread makes (the caller's thread id, which the kernel
// hands over with each request) is told as it comes, before it is answered or sleeps:
// "main thread asked <request> <path> at <ns>", the time on the monotonic clock. The tests give it
// the id of their program's main thread, which must never wait on a medium. Requests that do not
// keep their caller waiting (a release, a forget) are not told.
//
// Beside its one file the root folder takes files made in it (as a settings file is saved: made,
// written, renamed over another, removed), kept in memory; writes to them sleep as --slow-write
// says, and with --slow-stat made slow their names' questions sleep too.
//
// With --bad-read-log, every read that touches a --bad sector is told as it fails, a line
// "<offset> <length>" appended to the file, so that a test counts them: the reads a dying disk
// spends its retries on. (A file, not the standard error: a reader that drains that only now and
// then would hold the file system up once the pipe is full.) With --bad-delay each of them first
// waits that many milliseconds, as such a disk does (until SIGUSR1 makes the file system fast).
//
// A --fail-then-slow range is a medium that fails first and hangs later: its first `fails` reads
// fail with EIO (it says "failed read" for each), every later one sleeps like a slow sector.
// With --slow-write-after, the first `writes` writes to the disk's file go through and every later
// one sleeps like a slow sector: a test prepares the disk (journaled writes) and then its writes hang.
// Writes go to the backing image. Every write to the disk's file is told twice: "write of <length>
// at <offset> asked" as it arrives, before it sleeps, and "write of <length> at <offset> reached the
// file" once its bytes are in the backing image; so a test counts the writes that the program issued
// and those that landed, and sees that none arrives after it gave up writing. Runs in the foreground, single-threaded. It says on its standard
// error when a slow read or write begins its sleep and when it ends, so that a test knows that the
// reader hangs now. SIGUSR1 makes it fast: the sleep under way ends, and no later one begins, so a
// test decides when a hung read or write returns. With --slow-stat, SIGUSR2 makes every later question
// of a name's attributes (an fstat of the open file among them: nothing is cached; a name that is
// not there as well, as a lookup before a removal asks it) sleep too. It ends, unmounting, on SIGTERM, SIGINT or SIGHUP,
// and when the program that started it dies, however that died: a test killed by its time limit
// leaves no mount and no process behind. The file's name tells a loop device left over the file of
// a mount that was lazily undone ("/dravik-test-disk") from any other.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <cerrno>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#define SECTOR 512
#define MAX_RANGES 1024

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
static struct SectorRange failThenSlow[MAX_RANGES];
static int failThenSlowCount;
static int failsLeft[MAX_RANGES];
static int slowWriteCount;
static int32_t statSleepMs;
// --slow-write-after: the writes to the disk's file that go through before the others sleep (-1: none).
static long long fastDiskWrites = -1;
static int32_t laterWriteSleepMs;
static long long diskWritesSeen;
static int32_t badDelayMs;
static int badReadLog = -1;
static volatile sig_atomic_t statSlow;
static int imageFd = -1;
static const char* imagePath;

static const char kName[] = "/dravik-test-disk";

// Files made in the root folder.
#define MAX_NEW_FILES 32
#define MAX_NEW_BYTES (16 << 20)
struct NewFile {
    char name[256]; // with its leading "/"; empty when the slot is free
    char* bytes;
    size_t size;
};
static struct NewFile newFiles[MAX_NEW_FILES];

// The thread whose requests are told (0: none).
static long mainThread;

static struct fuse_session* session;
// Set by SIGUSR1 and by the signals that end the file system: no more sleeping.
static volatile sig_atomic_t fast;
static sigset_t wakers;

static void onFast(int)
{
    fast = 1;
}

static void onStatSlow(int)
{
    statSlow = 1;
    static const char said[] = "stats slow now\n";
    ssize_t written = write(STDERR_FILENO, said, sizeof said - 1);
    (void)written;
}

static void onEnd(int)
{
    fast = 1;
    if (session)
        fuse_session_exit(session);
}

// Sleeps, unless or until a signal makes the file system fast. The signals stay blocked between the
// check and the wait, so one that comes just before the wait ends it at once instead of being lost.
static void sleepUnlessFast(int32_t ms, const char* what)
{
    fprintf(stderr, "slow %s started\n", what);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &wakers, &before);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (!fast) {
        struct timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = until.tv_sec - now.tv_sec;
        left.tv_nsec = until.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            break;
        ppoll(nullptr, 0, &left, &before);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    fprintf(stderr, "slow %s done\n", what);
}

static int touches(const struct SectorRange* r, off_t offset, size_t length)
{
    int64_t firstSector = offset / SECTOR;
    int64_t lastSector = (offset + (off_t)length - 1) / SECTOR;
    return length > 0 && r->first <= lastSector && firstSector < r->first + r->count;
}

// Tells the request when the watched thread made it.
static void noteCaller(const char* request, const char* path)
{
    const struct fuse_context* context = fuse_get_context();
    if (mainThread == 0 || !context || (long)context->pid != mainThread)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    fprintf(stderr, "main thread asked %s %s at %lld\n", request, path ? path : "-",
            (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
}

static struct NewFile* findNew(const char* path)
{
    for (int i = 0; i < MAX_NEW_FILES; ++i)
        if (newFiles[i].name[0] && strcmp(newFiles[i].name, path) == 0)
            return &newFiles[i];
    return nullptr;
}

static void dropNew(struct NewFile* file)
{
    free(file->bytes);
    memset(file, 0, sizeof *file);
}

// A name directly in the root folder that is not the disk's.
static int isNewName(const char* path)
{
    return path[0] == '/' && path[1] && !strchr(path + 1, '/') && strlen(path) < sizeof newFiles[0].name &&
           strcmp(path, kName) != 0;
}

// The writes that touch a --slow-write range sleep first.
static void sleepIfSlowWrite(off_t offset, size_t size)
{
    for (int i = 0; i < slowWriteCount; ++i)
        if (touches(&slowWrites[i], offset, size))
            sleepUnlessFast(slowWrites[i].sleepMs, "write");
}

static int fsGetattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    (void)fi;
    noteCaller("getattr", path);
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    // A medium that has stopped answering answers no question of a name, be it there or not.
    if (statSlow)
        sleepUnlessFast(statSleepMs, "stat");
    if (const struct NewFile* made = findNew(path)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = (off_t)made->size;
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
    noteCaller("readdir", path);
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, kName + 1, nullptr, 0, fuse_fill_dir_flags(0));
    for (int i = 0; i < MAX_NEW_FILES; ++i)
        if (newFiles[i].name[0])
            fill(buf, newFiles[i].name + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

static int fsOpen(const char* path, struct fuse_file_info* fi)
{
    noteCaller("open", path);
    struct NewFile* made = findNew(path);
    if (strcmp(path, kName) != 0 && !made)
        return -ENOENT;
    if (made && (fi->flags & O_TRUNC))
        made->size = 0;
    // Every read reaches us with its own offset and length: no page cache hides a bad sector.
    fi->direct_io = 1;
    return 0;
}

static int fsCreate(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    (void)mode;
    noteCaller("create", path);
    if (findNew(path) || strcmp(path, kName) == 0)
        return -EEXIST;
    if (!isNewName(path))
        return -EACCES;
    for (int i = 0; i < MAX_NEW_FILES; ++i) {
        if (newFiles[i].name[0])
            continue;
        strcpy(newFiles[i].name, path);
        fi->direct_io = 1;
        return 0;
    }
    return -ENOSPC;
}

static int fsUnlink(const char* path)
{
    noteCaller("unlink", path);
    struct NewFile* made = findNew(path);
    if (!made)
        return strcmp(path, kName) == 0 ? -EPERM : -ENOENT;
    dropNew(made);
    return 0;
}

static int fsRename(const char* from, const char* to, unsigned int flags)
{
    noteCaller("rename", from);
    struct NewFile* made = findNew(from);
    if (!made)
        return strcmp(from, kName) == 0 ? -EPERM : -ENOENT;
    if (!isNewName(to) || flags != 0)
        return -EPERM;
    if (struct NewFile* replaced = findNew(to)) {
        if (replaced == made)
            return 0;
        dropNew(replaced);
    }
    strcpy(made->name, to);
    return 0;
}

// The requests below are only told: the answer ENOSYS has the kernel make them itself from then
// on (a close's flush, an fsync, an access question), as it does for a file system without them.
static int fsFlush(const char* path, struct fuse_file_info* fi)
{
    (void)fi;
    noteCaller("flush", path);
    return -ENOSYS;
}

static int fsFsync(const char* path, int dataOnly, struct fuse_file_info* fi)
{
    (void)dataOnly;
    (void)fi;
    noteCaller("fsync", path);
    return -ENOSYS;
}

static int fsStatfs(const char* path, struct statvfs* st)
{
    noteCaller("statfs", path);
    memset(st, 0, sizeof *st);
    st->f_bsize = SECTOR;
    st->f_frsize = SECTOR;
    st->f_namemax = 255;
    return 0;
}

static int fsAccess(const char* path, int mask)
{
    (void)mask;
    noteCaller("access", path);
    return -ENOSYS;
}

static int fsChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    (void)uid;
    (void)gid;
    (void)fi;
    noteCaller("chown", path);
    return findNew(path) ? 0 : -ENOSYS;
}

// A read that touches a bad sector: told, and failed after the --bad-delay wait.
static int failBadRead(off_t offset, size_t size)
{
    if (badDelayMs > 0) {
        struct timespec wait = {badDelayMs / 1000, long(badDelayMs % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR && !fast) {
        }
    }
    if (badReadLog >= 0) {
        char line[64];
        const int n = snprintf(line, sizeof line, "%lld %zu\n", (long long)offset, size);
        ssize_t written = write(badReadLog, line, (size_t)n);
        (void)written;
    }
    return -EIO;
}

static int fsRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    noteCaller("read", path);
    if (const struct NewFile* made = findNew(path)) {
        if ((size_t)offset >= made->size)
            return 0;
        const size_t n = made->size - (size_t)offset < size ? made->size - (size_t)offset : size;
        memcpy(buf, made->bytes + offset, n);
        return (int)n;
    }
    for (int i = 0; i < slowCount; ++i)
        if (touches(&slow[i], offset, size))
            sleepUnlessFast(slow[i].sleepMs, "read");
    for (int i = 0; i < failThenSlowCount; ++i) {
        if (!touches(&failThenSlow[i], offset, size))
            continue;
        if (failsLeft[i] > 0) {
            --failsLeft[i];
            fprintf(stderr, "failed read\n");
            return -EIO;
        }
        sleepUnlessFast(failThenSlow[i].sleepMs, "read");
    }
    for (int i = 0; i < badCount; ++i)
        if (touches(&bad[i], offset, size))
            return failBadRead(offset, size);
    ssize_t n = pread(imageFd, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fsWrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    noteCaller("write", path);
    if (strcmp(path, kName) == 0) {
        fprintf(stderr, "write of %zu at %lld asked\n", size, (long long)offset);
        if (fastDiskWrites >= 0 && diskWritesSeen++ >= fastDiskWrites)
            sleepUnlessFast(laterWriteSleepMs, "write");
    }
    sleepIfSlowWrite(offset, size);
    if (struct NewFile* made = findNew(path)) {
        if (offset < 0 || (size_t)offset + size > MAX_NEW_BYTES)
            return -EFBIG;
        const size_t end = (size_t)offset + size;
        if (end > made->size) {
            char* grown = (char*)realloc(made->bytes, end);
            if (!grown)
                return -ENOMEM;
            memset(grown + made->size, 0, end - made->size);
            made->bytes = grown;
            made->size = end;
        }
        memcpy(made->bytes + offset, buf, size);
        return (int)size;
    }
    ssize_t n = pwrite(imageFd, buf, size, offset);
    if (n < 0)
        return -errno;
    fprintf(stderr, "write of %zd at %lld reached the file\n", n, (long long)offset);
    return (int)n;
}

static int fsTruncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    (void)fi;
    noteCaller("truncate", path);
    struct NewFile* made = findNew(path);
    if (!made)
        return -EPERM;
    if (size < 0 || size > MAX_NEW_BYTES)
        return -EFBIG;
    if ((size_t)size > made->size) {
        char* grown = (char*)realloc(made->bytes, (size_t)size);
        if (!grown)
            return -ENOMEM;
        memset(grown + made->size, 0, (size_t)size - made->size);
        made->bytes = grown;
    }
    made->size = (size_t)size;
    return 0;
}

static const struct fuse_operations kOperations = []() {
    struct fuse_operations ops {};
    ops.getattr = fsGetattr;
    ops.truncate = fsTruncate;
    ops.open = fsOpen;
    ops.create = fsCreate;
    ops.unlink = fsUnlink;
    ops.rename = fsRename;
    ops.chown = fsChown;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.flush = fsFlush;
    ops.fsync = fsFsync;
    ops.statfs = fsStatfs;
    ops.access = fsAccess;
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

// Signals that interrupt a wait (no SA_RESTART): the loop reading the kernel's requests must see
// that the session ended.
static void handle(int signal, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

int main(int argc, char* argv[])
{
    // Ends with the test that started it, even when that one was killed.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 1;
    if (argc < 3) {
        fprintf(stderr, "usage: %s <mountpoint> <image> [--bad=first:count]... [--slow=first:count:ms]... [--slow-write=first:count:ms]... [--slow-write-after=writes:ms] [--slow-stat=ms] [--fail-then-slow=first:count:fails:ms]... [--main-thread=tid] [--bad-delay=ms] [--bad-read-log=file]\n", argv[0]);
        return 2;
    }
    imagePath = argv[2];
    imageFd = open(imagePath, O_RDWR | O_CLOEXEC);
    if (imageFd < 0) {
        perror(imagePath);
        return 1;
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    char* fuseArgs[64];
    int fuseArgc = 0;
    fuseArgs[fuseArgc++] = argv[0];
    // Named in the mount table as fuse_main names it, so that a mount left behind is told apart.
    fuseArgs[fuseArgc++] = const_cast<char*>("-ofsname=bad_sector_fs,subtype=bad_sector_fs");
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
        } else if (strncmp(argv[i], "--slow-write-after=", 19) == 0) {
            if (sscanf(argv[i] + 19, "%lld:%d", &fastDiskWrites, &laterWriteSleepMs) != 2 || fastDiskWrites < 0 ||
                laterWriteSleepMs < 0) {
                fprintf(stderr, "bad count: %s\n", argv[i]);
                return 2;
            }
        } else if (strncmp(argv[i], "--slow-stat=", 12) == 0) {
            statSleepMs = atoi(argv[i] + 12);
            if (statSleepMs <= 0) {
                fprintf(stderr, "bad sleep: %s\n", argv[i]);
                return 2;
            }
            fuseArgs[fuseArgc++] = const_cast<char*>("-oattr_timeout=0");
        } else if (strncmp(argv[i], "--fail-then-slow=", 17) == 0) {
            long long first = 0, n = 0;
            int fails = 0, ms = 0;
            if (failThenSlowCount >= MAX_RANGES
                || sscanf(argv[i] + 17, "%lld:%lld:%d:%d", &first, &n, &fails, &ms) != 4 || first < 0 || n <= 0
                || fails < 0 || ms < 0) {
                fprintf(stderr, "bad range: %s\n", argv[i]);
                return 2;
            }
            failThenSlow[failThenSlowCount] = SectorRange{first, n, ms};
            failsLeft[failThenSlowCount++] = fails;
        } else if (strncmp(argv[i], "--main-thread=", 14) == 0) {
            mainThread = atol(argv[i] + 14);
            if (mainThread <= 0) {
                fprintf(stderr, "bad thread: %s\n", argv[i]);
                return 2;
            }
        } else if (strncmp(argv[i], "--bad-read-log=", 15) == 0) {
            badReadLog = open(argv[i] + 15, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (badReadLog < 0) {
                perror(argv[i] + 15);
                return 2;
            }
        } else if (strncmp(argv[i], "--bad-delay=", 12) == 0) {
            badDelayMs = atoi(argv[i] + 12);
            if (badDelayMs <= 0) {
                fprintf(stderr, "bad delay: %s\n", argv[i]);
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

    sigemptyset(&wakers);
    sigaddset(&wakers, SIGUSR1);
    sigaddset(&wakers, SIGTERM);
    sigaddset(&wakers, SIGINT);
    sigaddset(&wakers, SIGHUP);
    handle(SIGUSR1, onFast);
    handle(SIGUSR2, onStatSlow);
    handle(SIGTERM, onEnd);
    handle(SIGINT, onEnd);
    handle(SIGHUP, onEnd);
    signal(SIGPIPE, SIG_IGN);

    struct fuse_args args = FUSE_ARGS_INIT(fuseArgc, fuseArgs);
    struct fuse* fs = fuse_new(&args, &kOperations, sizeof kOperations, nullptr);
    if (!fs)
        return 1;
    session = fuse_get_session(fs);
    int result = 1;
    // A signal that came before the session existed still ends it here.
    if (!fast && fuse_mount(fs, argv[1]) == 0) {
        result = fuse_loop(fs) == 0 ? 0 : 1;
        fuse_unmount(fs);
    }
    session = nullptr;
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return result;
}
