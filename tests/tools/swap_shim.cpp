// Preload shim for the tests: it changes the tree under agetrim at a chosen
// moment, as an attacker racing it would, fails calls as a failing disk
// would, or stops the clock.
//   SWAP_DIR     the directory to move away (to SWAP_DIR.moved)
//   SWAP_TARGET  what takes its place: a symbolic link to SWAP_TARGET, or,
//                when SWAP_TARGET is empty, a new empty directory
//   SWAP_FROM    instead: SWAP_FROM, renamed onto SWAP_DIR
//   SWAP_OWNER   uid:gid given to what takes its place (as chown -h would)
//   SWAP_AT      "unlinkat" (default): at the first unlinkat call;
//                "openat": just before the first openat of SWAP_DIR's last
//                component, after the entry list has been made;
//                "start": at the first openat of all, as removal starts
//   EXCHANGE_AT  a path whose lstat sees the object of EXCHANGE_WITH: the
//                two names are exchanged just before that call and back
//                just after it, as a user who can rename there might
//   KILL_AT      N: agetrim gets SIGTERM at its Nth unlinkat call, before
//                that removal
//   FAIL_CALL    readdir, unlinkat, stat (lstat too) or statvfs: every
//                call of it fails with EIO, as on a failing disk
//   FAIL_NTH     N: only the Nth call of FAIL_CALL fails
//   THREAD_MALLOC_FAILS  set: every malloc in a thread but the process's
//                first fails, as when memory runs out while a tree is shared
//                out (glibc on Linux only)
//   MALLOC_FAIL_AFTER  N: once N unlinkat calls were made, every second
//                malloc in any thread fails (glibc on Linux only)
//   THREADS_FILE a file that holds the most threads the process had at any
//                unlinkat call (where /proc/self/task lists them), at least
//                2 once THREAD_MALLOC_FAILS refused a thread memory
//   FAKE_NOW     seconds since the epoch: the time that time() and
//                clock_gettime(CLOCK_REALTIME) tell, for agetrim and for
//                every other program the shim is loaded in (date among them)
//   FAKE_NOW_STEP  seconds that the stopped clock moves on at each time()
//                call, so that a wait bounded by it ends soon
//   FLUSHES_FILE a file that gets a line for each syncfs or sync call, the
//                flushes that write back every program's data
//   EXCHANGE_IN_IOCTL  set: EXCHANGE_AT and EXCHANGE_WITH are exchanged
//                over and over while a btrfs subvolume deletion runs, and
//                not at an lstat
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__) && defined(__GLIBC__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

// The unlinkat calls made so far.
std::atomic<long> unlinks {0};

// Whether a thread other than the process's first was refused memory.
std::atomic<bool> refused_thread {false};

// Once only, whichever thread comes first.
std::atomic<bool> swapped {false};

const char *setting(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

void swap()
{
    if (swapped.exchange(true))
        return;
    const std::string dir = setting("SWAP_DIR");
    const char *target = setting("SWAP_TARGET");
    const char *from = setting("SWAP_FROM");
    if (std::rename(dir.c_str(), (dir + ".moved").c_str()) != 0 ||
        (*from != '\0'     ? std::rename(from, dir.c_str())
         : *target != '\0' ? symlink(target, dir.c_str())
                           : mkdir(dir.c_str(), 0755)) != 0)
        std::perror("swap_shim");
    char *end = nullptr;
    const char *owner = setting("SWAP_OWNER");
    const auto uid = static_cast<uid_t>(std::strtoul(owner, &end, 10));
    if (*owner != '\0' && *end == ':' &&
        lchown(dir.c_str(), uid, static_cast<gid_t>(std::strtoul(end + 1, nullptr, 10))) != 0)
        std::perror("swap_shim: lchown");
}

bool armed(const char *at)
{
    return !swapped && std::getenv("SWAP_DIR") != nullptr &&
           (std::getenv("SWAP_TARGET") != nullptr || std::getenv("SWAP_FROM") != nullptr) &&
           std::strcmp(*setting("SWAP_AT") != '\0' ? setting("SWAP_AT") : "unlinkat", at) == 0;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// True, with errno set, when this call of name is to fail.
bool failing(const char *name)
{
    if (std::strcmp(setting("FAIL_CALL"), name) != 0)
        return false;
    static std::atomic<long> calls {0};
    const long nth = std::strtol(setting("FAIL_NTH"), nullptr, 10);
    if (++calls != nth && nth > 0)
        return false;
    errno = EIO;
    return true;
}

} // namespace

// The C library names the parameters differently on each system.
// Writes the number of the process's threads to THREADS_FILE when it is the
// most seen so far.
static void note_threads()
{
    static std::atomic<long> most {0};
    const char *file = setting("THREADS_FILE");
    DIR *tasks = *file != '\0' ? opendir("/proc/self/task") : nullptr;
    if (tasks == nullptr)
        return;
    long count = 0;
    while (const struct dirent *d = readdir(tasks))
        count += d->d_name[0] != '.';
    closedir(tasks);
    // A thread refused memory may have ended before any call here saw it.
    if (refused_thread)
        count = std::max(count, 2L);
    long seen = most.load();
    while (count > seen && !most.compare_exchange_weak(seen, count)) {
    }
    if (count > seen)
        if (FILE *f = std::fopen(file, "w")) {
            std::fprintf(f, "%ld\n", count);
            std::fclose(f);
        }
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int unlinkat(int dir_fd, const char *name, int flags)
{
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    note_threads();
    if (++unlinks == std::strtol(setting("KILL_AT"), nullptr, 10))
        raise(SIGTERM);
    if (failing("unlinkat"))
        return -1;
    if (armed("unlinkat"))
        swap();
    return real(dir_fd, name, flags);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int openat(int dir_fd, const char *name, int flags, ...)
{
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started above
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (armed("start"))
        swap();
    if (armed("openat")) {
        const char *dir = setting("SWAP_DIR");
        const char *last = std::strrchr(dir, '/');
        if (std::strcmp(name, last != nullptr ? last + 1 : dir) == 0)
            swap();
    }
    return real(dir_fd, name, flags, mode);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" struct dirent *readdir(DIR *stream)
{
    static const auto real = next<struct dirent *(*)(DIR *)>("readdir");
    return failing("readdir") ? nullptr : real(stream);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int stat(const char *path, struct stat *st)
{
    static const auto real = next<int (*)(const char *, struct stat *)>("stat");
    return failing("stat") ? -1 : real(path, st);
}

// Exchanges the objects at a and b by three renames; false when one fails.
static bool exchange(const char *a, const char *b)
{
    const std::string aside = std::string(a) + ".exchange";
    return std::rename(a, aside.c_str()) == 0 && std::rename(b, a) == 0 &&
           std::rename(aside.c_str(), b) == 0;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int lstat(const char *path, struct stat *st)
{
    static const auto real = next<int (*)(const char *, struct stat *)>("lstat");
    const char *at = setting("EXCHANGE_AT");
    const bool exchanging =
        *at != '\0' && std::strcmp(path, at) == 0 && std::getenv("EXCHANGE_IN_IOCTL") == nullptr;
    if (exchanging && !exchange(at, setting("EXCHANGE_WITH")))
        std::perror("swap_shim: exchange");
    const int result = failing("stat") ? -1 : real(path, st);
    if (exchanging && !exchange(at, setting("EXCHANGE_WITH")))
        std::perror("swap_shim: exchange");
    return result;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int statvfs(const char *path, struct statvfs *vfs)
{
    static const auto real = next<int (*)(const char *, struct statvfs *)>("statvfs");
    return failing("statvfs") ? -1 : real(path, vfs);
}

static void note_flush(const char *call)
{
    const char *file = setting("FLUSHES_FILE");
    if (*file != '\0')
        if (FILE *f = std::fopen(file, "a")) {
            std::fprintf(f, "%s\n", call);
            std::fclose(f);
        }
}

#ifdef __linux__
extern "C" int syncfs(int fd)
{
    static const auto real = next<int (*)(int)>("syncfs");
    note_flush("syncfs");
    return real(fd);
}
#endif

extern "C" void sync()
{
    static const auto real = next<void (*)()>("sync");
    note_flush("sync");
    real();
}

// The stopped clock, or false when the clock runs.
static bool fake_now(time_t *now)
{
    const char *text = setting("FAKE_NOW");
    if (*text == '\0')
        return false;
    static std::atomic<long long> moved {0};
    *now =
        static_cast<time_t>(std::strtoll(text, nullptr, 10) +
                            moved.fetch_add(std::strtoll(setting("FAKE_NOW_STEP"), nullptr, 10)));
    return true;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" time_t time(time_t *result)
{
    static const auto real = next<time_t (*)(time_t *)>("time");
    time_t now = 0;
    if (!fake_now(&now))
        return real(result);
    if (result != nullptr)
        *result = now;
    return now;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    static const auto real = next<int (*)(clockid_t, struct timespec *)>("clock_gettime");
    time_t now = 0;
    if (clock != CLOCK_REALTIME || !fake_now(&now))
        return real(clock, ts);
    ts->tv_sec = now;
    ts->tv_nsec = 0;
    return 0;
}

#if defined(__linux__) && defined(__GLIBC__)
// glibc's own allocator, under the name it exports for such shims.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void *__libc_malloc(size_t size);

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void *malloc(size_t size)
{
    // getenv and strtol allocate nothing, so they may be asked from here.
    static std::atomic<long> calls {0};
    const char *after = std::getenv("MALLOC_FAIL_AFTER");
    const bool thread =
        std::getenv("THREAD_MALLOC_FAILS") != nullptr && syscall(SYS_gettid) != getpid();
    if (thread ||
        (after != nullptr && unlinks >= std::strtol(after, nullptr, 10) && ++calls % 2 == 0)) {
        refused_thread = refused_thread || thread;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

#ifdef __linux__
// The request number of BTRFS_IOC_SNAP_DESTROY_V2, spelled out so that the
// shim needs no btrfs headers.
static const unsigned long snap_destroy_v2 = 0x5000943fUL;

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    static const auto real = next<int (*)(int, unsigned long, void *)>("ioctl");
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (request != snap_destroy_v2 || std::getenv("EXCHANGE_IN_IOCTL") == nullptr)
        return real(fd, request, argument);
    std::atomic<bool> done {false};
    std::thread exchanger([&done] {
        while (!done && exchange(setting("EXCHANGE_AT"), setting("EXCHANGE_WITH"))) {
        }
    });
    const int result = real(fd, request, argument);
    const int error = errno;
    done = true;
    exchanger.join();
    errno = error;
    return result;
}
#endif
