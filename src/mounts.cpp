// The mounts of every namespace. Linux lists each namespace's mounts in the
// mountinfo of every process in it, with paths as that process sees them;
// each table is read whole with few calls and looked through in place, and
// only the lines of the file system asked about are written out. Linux's
// own calls (statx) are needed there also in a build against strict POSIX
// headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// The field of line that starts at *at, moving *at past it and the space
// after it.
std::string_view next_field(std::string_view line, size_t *at)
{
    const size_t start = std::min(*at, line.size());
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos)
        end = line.size();
    *at = end + 1;
    return line.substr(start, end - start);
}

// The unsigned decimal number text holds whole, or false.
bool number(std::string_view text, uint64_t *value)
{
    *value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        *value = *value * 10 + static_cast<uint64_t>(c - '0');
    }
    return !text.empty();
}

// The whole text of the file name in dir_fd, read with a few large reads,
// into *text; false when it cannot be opened or read. Where first_mounts
// is given, the text is that of a mount table that is read on only when
// the mount of its first line is not among them (a namespace read before),
// which it joins.
bool read_text(int dir_fd, const char *name, std::string *text,
               std::unordered_set<uint64_t> *first_mounts = nullptr)
{
    const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The first read is short, so that the kernel writes out little of a
    // table that is not read on.
    text->assign(first_mounts != nullptr ? 512 : 65536, '\0');
    size_t used = 0;
    ssize_t n = 0;
    bool going_on = true;
    while (going_on && ((n = read(fd, text->data() + used, text->size() - used)) > 0 ||
                        (n < 0 && errno == EINTR))) {
        used += n > 0 ? static_cast<size_t>(n) : 0;
        mount_line first;
        const size_t end = text->find('\n');
        if (first_mounts != nullptr && end < used) {
            going_on = split_mount_line(std::string_view(*text).substr(0, end), &first) &&
                       first_mounts->insert(first.id).second;
            first_mounts = nullptr;
        }
        if (text->size() - used < 32768)
            text->resize(used + 65536);
    }
    close(fd);
    text->resize(used);
    return going_on && n >= 0;
}

// dir's path followed by rest, a path below it ("" or "/...").
std::string joined(const std::string &dir, const std::string &rest)
{
    if (dir == "/")
        return rest.empty() ? dir : rest;
    return dir + rest;
}

// What path holds below dir, which it lies within: "" or "/...".
std::string below(const std::string &path, const std::string &dir)
{
    return dir == "/" ? (path == "/" ? std::string() : path) : path.substr(dir.size());
}

// What the file system's own table says of one directory: its file system,
// its path from that file system's top, and the subvolume id it is.
struct place {
    dev_t fs = 0;
    std::string path;
    uint64_t subvolume = 0;
};

// Looks through one table, text, for mounts of the file system of p that
// show p elsewhere or lie on it or below it, into near.
void look_through(std::string_view text, const place &p, mounts_near *near)
{
    std::vector<mount_line> lines;
    std::unordered_map<uint64_t, size_t> ours; // the mounts of p's file system, by id
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        mount_line m;
        if (split_mount_line(text.substr(at, end - at), &m)) {
            if (m.fs == p.fs)
                ours.emplace(m.id, lines.size());
            lines.push_back(m);
        }
        at = end + 1;
    }
    for (const mount_line &m : lines) {
        if (m.fs == p.fs &&
            (path_within(unescaped(m.root), p.path) ||
             (p.subvolume != 0 && option_number(m.options, "subvolid") == p.subvolume)))
            near->shown = true;
        // A mount point lies in the file system of the mount it is on, at
        // that mount's root and then the point's path below that mount's.
        const auto parent = ours.find(m.parent);
        if (parent == ours.end() || parent->first == m.id)
            continue;
        const mount_line &on = lines[parent->second];
        const std::string point = unescaped(m.point);
        const std::string on_point = unescaped(on.point);
        if (path_within(point, on_point) &&
            path_within(joined(unescaped(on.root), below(point, on_point)), p.path))
            near->below = true;
    }
}

// The place of the directory open as fd, found in the run's own table text,
// and the options of its mount there; false where that cannot be told.
bool place_of(std::string_view text, int fd, place *p, std::string *options)
{
    std::string info;
    uint64_t id = 0;
    const std::string fd_name = std::to_string(fd);
    if (!read_text(AT_FDCWD, ("/proc/self/fdinfo/" + fd_name).c_str(), &info))
        return false;
    const size_t key = info.find("mnt_id:");
    if (key == std::string::npos)
        return false;
    id = std::strtoull(info.c_str() + key + 7, nullptr, 10);
    std::string target(4096, '\0');
    ssize_t n = 0;
    while ((n = readlink(("/proc/self/fd/" + fd_name).c_str(), target.data(), target.size())) ==
           static_cast<ssize_t>(target.size()))
        target.resize(target.size() * 2);
    if (n <= 0)
        return false;
    target.resize(static_cast<size_t>(n));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        mount_line m;
        if (split_mount_line(text.substr(at, end - at), &m) && m.id == id) {
            const std::string point = unescaped(m.point);
            const std::string root = unescaped(m.root);
            if (!path_within(target, point))
                return false;
            p->fs = m.fs;
            p->path = joined(root, below(target, point));
            *options = std::string(m.options);
            return true;
        }
        at = end + 1;
    }
    return false;
}

} // namespace

bool split_mount_line(std::string_view line, mount_line *m)
{
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    size_t at = 0;
    uint64_t major = 0;
    uint64_t minor = 0;
    const bool ids =
        number(next_field(line, &at), &m->id) && number(next_field(line, &at), &m->parent);
    const std::string_view device = next_field(line, &at);
    const size_t colon = device.find(':');
    if (!ids || colon == std::string_view::npos || !number(device.substr(0, colon), &major) ||
        !number(device.substr(colon + 1), &minor))
        return false;
    m->fs = makedev(major, minor);
    m->root = next_field(line, &at);
    m->point = next_field(line, &at);
    next_field(line, &at); // the mount's options
    while (at < line.size() && next_field(line, &at) != "-") {
    }
    if (at >= line.size())
        return false;
    next_field(line, &at); // the type
    next_field(line, &at); // the source
    m->options = next_field(line, &at);
    return true;
}

std::string unescaped(std::string_view text)
{
    std::string path;
    path.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const auto octal = [&text, i](size_t k) {
            return i + k < text.size() && text[i + k] >= '0' && text[i + k] <= '7';
        };
        if (text[i] == '\\' && octal(1) && octal(2) && octal(3)) {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

bool path_within(const std::string &path, const std::string &dir)
{
    if (dir == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

uint64_t option_number(std::string_view options, std::string_view name)
{
    for (size_t at = 0; at < options.size();) {
        size_t comma = options.find(',', at);
        if (comma == std::string_view::npos)
            comma = options.size();
        const std::string_view option = options.substr(at, comma - at);
        uint64_t value = 0;
        if (option.size() > name.size() && option.substr(0, name.size()) == name &&
            option[name.size()] == '=' && number(option.substr(name.size() + 1), &value))
            return value;
        at = comma + 1;
    }
    return 0;
}

bool has_option(std::string_view options, std::string_view name)
{
    for (size_t at = 0; at <= options.size();) {
        size_t comma = options.find(',', at);
        if (comma == std::string_view::npos)
            comma = options.size();
        if (options.substr(at, comma - at) == name)
            return true;
        at = comma + 1;
    }
    return false;
}

mounts_near mounts_near_directory(int fd, uint64_t subvolume)
{
    mounts_near near;
    std::string text;
    place p;
    p.subvolume = subvolume;
    if (!read_text(AT_FDCWD, "/proc/self/mountinfo", &text) ||
        !place_of(text, fd, &p, &near.options))
        return near;
    near.known = true;
    look_through(text, p, &near);
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *processes = proc >= 0 ? fdopendir(proc) : nullptr;
    if (processes == nullptr) {
        if (proc >= 0)
            close(proc);
        return near;
    }
    // A namespace is known by its link where that can be read (root, or a
    // process of our own), else by the first mount its table lists: a
    // mount's id is unique on the whole system.
    std::unordered_set<std::string> namespaces;
    std::unordered_set<uint64_t> first_mounts;
    char link[64];
    ssize_t n = readlink("/proc/self/ns/mnt", link, sizeof link);
    if (n > 0)
        namespaces.emplace(link, static_cast<size_t>(n));
    mount_line first;
    if (split_mount_line(std::string_view(text).substr(0, text.find('\n')), &first))
        first_mounts.insert(first.id);
    // cppcheck-suppress readdirCalled
    while (const struct dirent *d = readdir(processes)) {
        if (d->d_name[0] < '1' || d->d_name[0] > '9')
            continue;
        const std::string process = d->d_name;
        n = readlinkat(proc, (process + "/ns/mnt").c_str(), link, sizeof link);
        if ((n <= 0 || namespaces.emplace(link, static_cast<size_t>(n)).second) &&
            read_text(proc, (process + "/mountinfo").c_str(), &text, &first_mounts))
            look_through(text, p, &near);
    }
    closedir(processes);
    return near;
}

int open_mount_root(int fd)
{
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    int at = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Up through "..", which crosses into the mount below only from a mount's
    // root, where this stops.
    for (int steps = 0; at >= 0 && steps < 65536; steps++) {
        struct statx sx;
        if (statx(at, "", AT_EMPTY_PATH, 0, &sx) != 0 ||
            (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0)
            break;
        if ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
            return at;
        const int up = openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = up;
    }
    if (at >= 0)
        close(at);
#else
    (void)fd;
#endif
    return -1;
}
