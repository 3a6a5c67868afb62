#!/usr/bin/env python3
"""Measures agetrim against baselines that make the same system calls
without deciding anything, and checks that its cost grows linearly.

Usage: bench.py [--quick] [--rounds R] [--sizes N,N,...] path/to/agetrim

Cases, each a median over R rounds, agetrim and baseline alternating:
  dry    agetrim -n -f -c 1000 FILES...   vs  stat -c %Y FILES...
  prune  agetrim -f -c 1000 FILES...      vs  stat -c %Y FILES... then
         (fresh copies each round)            rm -f over the same victims
  prune -v  the same with -v, its "Deleted" lines written to a file
  dates  agetrim -d -n -g 180 DATES...    vs  a C program that runs only
                                              sscanf and mktime over them
  tree      agetrim over one entry of      vs  rm -rf of the same tree, and
            1,000,000 files in 64 x 16         agetrim pinned to one CPU
            directories (on the tmpfs as       (taskset -c 0), in turns
            root)
  width     agetrim over one entry of      vs  rm -rf of the same tree: peak
            1,000,000 empty directories        memory (resident), and time
  kill      agetrim over the tree's shape with 100,000 files, killed (SIGKILL)
            at 100 random moments of its removal: the share of kills that
            leave the operand's modification time changed
  date list agetrim -d -n -g 180 - over    vs  LC_ALL=C sort -r of the same
            1,000,000 shuffled dates on        list: time and peak memory
            standard input
As root, on file systems loop-mounted from images in /var/tmp:
  farm      the same over a hard-link farm of 200,000 files on ext4,
            with the 1 GiB journal of a backup disk
  snapshot  agetrim -c 1 over a writable   vs  rm -rf of the same snapshot,
            btrfs snapshot of 100,000          as the walk removes it
            files and a newer entry
  settle    agetrim -Y -S (a byte less     vs  agetrim -Y -c 1 over the same
            than the disk) over 101 small      entries: the same deletions,
            entries on ext4: 100 probes,       without a probe
            each after a deletion
  writer    agetrim -Y -S that two         vs  the same without the writer
            deletions satisfy, beside a
            program writing 1 GiB, on ext4,
            xfs and btrfs
As root the files live on a tmpfs mounted for the run, else in a temporary
folder. --quick runs small sizes once and enforces no target.
"""

import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TARGETS = {"dry": 1.25, "prune": 1.15, "prune -v": 1.2, "dates": 1.5, "snapshot": 0.02,
           "settle": None, "tree vs rm -rf": 0.6, "tree vs pinned": 0.6,
           "farm vs rm -rf": 0.6, "farm vs pinned": 0.6}
GROWTH_LIMIT = 1.3  # cost per operand may grow by this factor at most
WIDTH_MEMORY = 32 << 20  # the most that removing the widest tree may take, in bytes
LIST_TIME = 1.2  # a date list from standard input against sort -r: time
LIST_MEMORY = 1.0  # and peak memory
KILL_SHARE = 0.02  # the most kills that may leave an operand dated by the kill
WRITER_MORE = 1.0  # seconds that -S may take more beside a program writing 1 GiB
SPAN = 3 * 365 * 86400  # the files' ages spread over three years

BASELINE_C = r"""
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Reads every argument as agetrim reads a date operand, and nothing else. */
int main(int argc, char **argv)
{
    long long sum = 0;
    for (int i = 1; i < argc; i++) {
        struct tm tm;
        int year, month;
        memset(&tm, 0, sizeof tm);
        if (sscanf(argv[i], "%d-%d-%d %d:%d:%d", &year, &month, &tm.tm_mday,
                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec) < 3)
            return 4;
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_wday = -1;
        sum += mktime(&tm);
    }
    printf("%lld\n", sum);
    return 0;
}
"""


PEAK_C = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs its arguments as a command and prints the command's peak resident
   memory as getrusage counts it. A small process of its own forks it, so
   that what the caller had resident does not count. */
int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return 2;
    printf("%ld\n", (long)usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
"""


def raise_argument_limit():
    """The argument space is a quarter of the stack limit (at most 6 MiB on
    Linux): raise the stack limit so that the largest sizes fit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    want = 256 << 20
    if hard == resource.RLIM_INFINITY or hard >= want:
        resource.setrlimit(resource.RLIMIT_STACK, (want, hard))


def timed(argv, cwd, log=None, quiet=False, status=0):
    """Seconds that one run of argv takes, which must end with status; its
    output goes to the file log, or is discarded, and with quiet its
    diagnostics too."""
    with open(log or os.devnull, "w") as out:
        start = time.perf_counter()
        done = subprocess.run(argv, cwd=cwd, stdout=out,
                              stderr=subprocess.DEVNULL if quiet else None, env=ENV)
        seconds = time.perf_counter() - start
    if done.returncode != status:
        sys.exit(f"{argv[0]} ended with {done.returncode}, not {status}")
    return seconds


def rotate(rounds, measures):
    """Runs the measurements in turns, each going first in turn, and returns
    the median seconds of each."""
    times = [[] for _ in measures]
    for r in range(rounds):
        for k in range(len(measures)):
            i = (k + r) % len(measures)
            times[i].append(measures[i]())
    return [statistics.median(t) for t in times]


def pinned():
    """The command that runs a program on one CPU, or None."""
    if shutil.which("taskset"):
        return ["taskset", "-c", "0"]
    if shutil.which("cpuset"):
        return ["cpuset", "-l", "0"]
    return None


def make_tree(root, files):
    """One directory of files in 64 x 16 subdirectories, its files spread
    evenly; the directory is an hour old, made a delete candidate by a kept
    entry two hours old beside it."""
    os.mkdir(root)
    per = -(-files // 1024)
    made = 0
    for a in range(64):
        for b in range(16):
            d = os.path.join(root, f"a{a}", f"b{b}")
            os.makedirs(d)
            for f in range(min(per, files - made)):
                os.close(os.open(os.path.join(d, f"f{f}"), os.O_CREAT | os.O_WRONLY, 0o644))
            made += min(per, files - made)
    return made


def bench_tree_removal(agetrim, folder, name, make, rounds, results):
    """agetrim against rm -rf and against agetrim pinned to one CPU, over
    the tree that make builds at folder/tree afresh for each run."""
    tree, keep = os.path.join(folder, "tree"), os.path.join(folder, "keep")
    now = time.time()
    os.close(os.open(keep, os.O_CREAT | os.O_WRONLY))
    os.utime(keep, (now - 7200,) * 2)

    def run(argv):
        count = make(tree)
        os.utime(tree, (now - 3600,) * 2)
        # Caches warm, but nothing left to write back while the removal runs.
        os.sync()
        seconds = timed(argv, folder)
        if os.path.exists(tree):
            sys.exit(f"{' '.join(argv)} left the tree")
        return count, seconds

    pin = pinned() or []
    counted = []
    ours = lambda: (lambda r: counted.append(r[0]) or r[1])(run([agetrim, "tree", "keep"]))
    rm = lambda: run(["rm", "-rf", "tree"])[1]
    one = lambda: run(pin + [agetrim, "tree", "keep"])[1]
    if pin:
        t_ours, t_rm, t_one = rotate(rounds, [ours, rm, one])
        results.append((f"{name} vs pinned", counted[0], t_ours, t_one))
    else:
        t_ours, t_rm = rotate(rounds, [ours, rm])
    results.append((f"{name} vs rm -rf", counted[0], t_ours, t_rm))


def peak(meter, argv, cwd, stdin=None, env=None):
    """Runs argv under meter, its standard input from the file stdin if
    given, in env (ENV if none), and returns its peak resident memory in
    bytes and its seconds."""
    start = time.perf_counter()
    with open(stdin or os.devnull) as source:
        done = subprocess.run([meter] + argv, cwd=cwd, env=env or ENV, stdin=source,
                              capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)} ended with {done.returncode}: {done.stderr}")
    # Linux and the BSDs count kilobytes, macOS bytes.
    return int(done.stdout.split()[-1]) * (1 if sys.platform == "darwin" else 1024), seconds


def bench_kill(agetrim, folder, files, kills, shares):
    """Kills agetrim with SIGKILL, which nothing can catch, at random
    moments while it removes a tree made as make_tree makes it, and counts
    the kills that leave the tree's modification time changed: what is left
    would look like the newest backup the next night."""
    tree, keep = os.path.join(folder, "killed"), os.path.join(folder, "keep")
    stamp = (int(time.time()) - 3600) * 10**9 + 123456789
    os.close(os.open(keep, os.O_CREAT | os.O_WRONLY))
    os.utime(keep, ns=(stamp - 3600 * 10**9,) * 2)

    def start():
        if os.path.exists(tree):
            shutil.rmtree(tree)
        make_tree(tree, files)
        os.utime(tree, ns=(stamp, stamp))
        return subprocess.Popen([agetrim, "killed", "keep"], cwd=folder, env=ENV,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    began = time.perf_counter()
    start().wait()
    whole = time.perf_counter() - began
    # A fixed seed: the same moments on the next run.
    pick = random.Random(20261213)
    killed = changed = 0
    while killed < kills:
        removal = start()
        time.sleep(pick.uniform(0, whole))
        removal.kill()
        if removal.wait() != -9:
            continue  # it had ended: no kill during the removal
        killed += 1
        changed += os.lstat(tree).st_mtime_ns != stamp
    shutil.rmtree(tree)
    shares.append(("kill", files, killed, changed))


def bench_width(agetrim, meter, folder, dirs, widths):
    """Peak memory and time of agetrim and of rm -rf over one directory of
    empty directories, made afresh for each."""
    tree, keep = os.path.join(folder, "wide"), os.path.join(folder, "keep")
    now = time.time()
    os.close(os.open(keep, os.O_CREAT | os.O_WRONLY))
    os.utime(keep, (now - 7200,) * 2)

    def run(argv):
        os.mkdir(tree)
        for i in range(dirs):
            os.mkdir(os.path.join(tree, str(i)))
        os.utime(tree, (now - 3600,) * 2)
        os.sync()
        result = peak(meter, argv, folder)
        if os.path.exists(tree):
            sys.exit(f"{' '.join(argv)} left the tree")
        return result

    widths.append(("width", dirs) + run([agetrim, "wide", "keep"]) + run(["rm", "-rf", "wide"]))


def bench_date_list(agetrim, meter, folder, n, rounds, lists):
    """agetrim over n shuffled dates on its standard input against sort -r
    of the same list, in turns; the medians of time and peak memory. TZ is
    unset, as under cron and systemd."""
    import random
    rng = random.Random(1)
    dates = [time.strftime("%Y-%m-%d %H:%M", time.gmtime(1700000000 - rng.randrange(SPAN)))
             for _ in range(n)]
    listing = os.path.join(folder, "dates")
    with open(listing, "w") as f:
        f.write("\n".join(dates) + "\n")
    ours, theirs = [], []
    cron = {k: v for k, v in ENV.items() if k != "TZ"}
    for r in range(rounds):
        pair = [lambda: ours.append(peak(meter, [agetrim, "-d", "-n", "-g", "180", "-"], folder,
                                         listing, cron)),
                lambda: theirs.append(peak(meter, ["sort", "-r", listing], folder, env=cron))]
        for measure in (pair if r % 2 == 0 else pair[::-1]):
            measure()
    median = lambda runs, k: statistics.median(run[k] for run in runs)
    lists.append(("date list", n, median(ours, 1), median(theirs, 1), median(ours, 0),
                  median(theirs, 0)))
    os.remove(listing)


def bench_farm(agetrim, rounds, files, results):
    # Inodes for the source and a farm of links to it, with room to spare,
    # and the journal that mke2fs gives a disk of 128 GiB or more, as backups
    # live on. The 32 MiB journal of a 1 GiB image fills while the farm goes,
    # and the removal then waits for its write-back, which no number of walks
    # speeds up.
    with LoopMount("ext4", 4096, ["-N", str(files + 50000), "-J", "size=1024"]) as fs:
        source = os.path.join(fs, "source")
        make_tree(source, files)

        def farm(tree):
            subprocess.run(["cp", "-al", source, tree], check=True)
            return files

        bench_tree_removal(agetrim, fs, "farm", farm, rounds, results)


def alternate(rounds, ours, theirs):
    """Runs the two measurements in turns, each going first every other
    round, and returns the median seconds of each."""
    ours_times, theirs_times = [], []
    for r in range(rounds):
        pair = [lambda: ours_times.append(ours()), lambda: theirs_times.append(theirs())]
        for measure in (pair if r % 2 == 0 else pair[::-1]):
            measure()
    return statistics.median(ours_times), statistics.median(theirs_times)


def make_files(folder, n, now):
    """n empty files f0000000... with modification times spread over SPAN."""
    os.mkdir(folder)
    names = [f"f{i:07d}" for i in range(n)]
    step = SPAN / n
    for i, name in enumerate(names):
        path = os.path.join(folder, name)
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
        t = now - 3600 - i * step
        os.utime(path, (t, t))
    return names


def fits(argv):
    """Whether a command line of this size can be executed here."""
    try:
        subprocess.run(["true"] + argv, check=True, env=ENV)
        return True
    except OSError:
        return False


def bench_files(agetrim, root, n, rounds, results):
    now = time.time()
    base = os.path.join(root, f"set{n}")
    names = make_files(base, n, now)
    if not fits(names):
        print(f"  {n} file names do not fit on a command line here; skipped")
        shutil.rmtree(base)
        return
    dry = [agetrim, "-n", "-f", "-c", "1000"] + names
    victims = subprocess.run(dry, cwd=base, capture_output=True, text=True,
                             check=True, env=ENV).stdout.split()
    # GNU stat takes its format with -c, BSD stat with -f.
    stat = (["stat", "-c", "%Y"] if sys.platform.startswith("linux") else ["stat", "-f", "%m"]) + names
    results.append(("dry", n) + alternate(rounds, lambda: timed(dry, base),
                                          lambda: timed(stat, base)))

    copy = os.path.join(root, "copy")

    log = os.path.join(root, "log")

    def ours_run(verbose=False):
        make_files(copy, n, now)
        seconds = timed([agetrim] + (["-v"] if verbose else []) + ["-f", "-c", "1000"] + names,
                        copy, log)
        left = len(os.listdir(copy))
        shutil.rmtree(copy)
        if left != n - len(victims):
            sys.exit(f"prune left {left} files, the dry run said {n - len(victims)}")
        with open(log) as f:
            logged = sum(1 for _ in f)
        if logged != (len(victims) if verbose else 0):
            sys.exit(f"prune -v logged {logged} deletions of {len(victims)}")
        return seconds

    def theirs_run():
        make_files(copy, n, now)
        seconds = timed(stat, copy) + timed(["rm", "-f"] + victims, copy)
        shutil.rmtree(copy)
        return seconds

    results.append(("prune", n) + alternate(rounds, ours_run, theirs_run))
    results.append(("prune -v", n) + alternate(rounds, lambda: ours_run(True), theirs_run))
    shutil.rmtree(base)


def bench_dates(agetrim, baseline, n, rounds, results):
    # Dates without a time of day, so that 300,000 of them fit on a command
    # line; about a hundred share each day.
    dates = [time.strftime("%Y-%m-%d", time.gmtime(1700000000 - i * SPAN // n)) for i in range(n)]
    if not fits(dates):
        print(f"  {n} dates do not fit on a command line here; skipped")
        return
    ours_argv = [agetrim, "-d", "-n", "-g", "180"] + dates
    theirs_argv = [baseline] + dates
    results.append(("dates", n) + alternate(rounds, lambda: timed(ours_argv, None),
                                            lambda: timed(theirs_argv, None)))


class LoopMount:
    """A fresh file system of a kind, loop-mounted from a sparse image in
    /var/tmp for the time of a with block."""

    def __init__(self, kind, megabytes, options=()):
        self.kind, self.megabytes, self.options = kind, megabytes, list(options)

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix=f"agetrim-bench-{self.kind}-", dir="/var/tmp")
        self.image = self.dir + ".img"
        with open(self.image, "wb") as f:
            f.truncate(self.megabytes << 20)
        subprocess.run([f"mkfs.{self.kind}", "-q"] + self.options + [self.image], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["mount", "-o", "loop", self.image, self.dir], check=True)
        return self.dir

    def __exit__(self, *_):
        subprocess.run(["umount", self.dir])
        os.rmdir(self.dir)
        os.remove(self.image)


def bench_snapshot(agetrim, rounds, files, results):
    with LoopMount("btrfs", 2048) as fs:
        source = os.path.join(fs, "source")
        subprocess.run(["btrfs", "-q", "subvolume", "create", source], check=True)
        for d in range(100):
            os.mkdir(os.path.join(source, f"d{d}"))
            for f in range(files // 100):
                os.close(os.open(os.path.join(source, f"d{d}", f"f{f}"), os.O_CREAT | os.O_WRONLY))
        newer = os.path.join(fs, "newer")
        os.close(os.open(newer, os.O_CREAT | os.O_WRONLY))

        def snapshot():
            old = os.path.join(fs, "old")
            subprocess.run(["btrfs", "-q", "subvolume", "snapshot", source, old], check=True,
                           stdout=subprocess.DEVNULL)
            t = time.time() - 86400
            os.utime(old, (t, t))
            subprocess.run(["btrfs", "-q", "filesystem", "sync", fs], check=True)
            return old

        def ours():
            snapshot()
            seconds = timed([agetrim, "-c", "1", "old", "newer"], fs)
            if os.path.exists(os.path.join(fs, "old")):
                sys.exit("agetrim left the snapshot")
            return seconds

        def theirs():
            snapshot()
            return timed(["rm", "-rf", "old"], fs)

        results.append(("snapshot", files) + alternate(rounds, ours, theirs))


def bench_settle(agetrim, rounds, n, results):
    with LoopMount("ext4", 512) as fs:
        names = [f"e{i:03d}" for i in range(n + 1)]

        def entries():
            now = time.time()
            for i, name in enumerate(names):
                path = os.path.join(fs, name)
                with open(path, "w") as f:
                    f.write("x" * 4096)
                os.utime(path, (now - 3600 - i * 86400,) * 2)
            os.sync()

        def run(limit, status):
            entries()
            # -S writes a line for each probe to standard error.
            seconds = timed([agetrim, "-Y"] + limit + names, fs, quiet=True, status=status)
            left = [e for e in os.listdir(fs) if e.startswith("e")]
            if left != [names[0]]:
                sys.exit(f"{' '.join(limit)} left {len(left)} entries")
            return seconds

        # A byte less than the file system holds, which no deletion reaches
        # (the whole of it is refused): the run says so and ends with 3.
        vfs = os.statvfs(fs)
        never = vfs.f_blocks * vfs.f_frsize - 1
        ours = lambda: run(["-S", str(never)], 3)
        theirs = lambda: run(["-c", "1"], 0)
        results.append(("settle", n) + alternate(rounds, ours, theirs))


def bench_writer(agetrim, rounds, writers):
    """agetrim -Y -S that two deletions of five 60 MiB backups satisfy, on
    ext4, xfs and btrfs (directories and subvolumes), each time on a fresh
    file system, with and without another program writing 1 GiB on it (into
    a file allocated before, so that free space stays as it was): the
    medians of the seconds each run takes."""
    for kind, subvolumes in (("ext4", False), ("xfs", False), ("btrfs", False), ("btrfs", True)):
        if not shutil.which(f"mkfs.{kind}"):
            continue
        names = [f"b{i}" for i in range(1, 6)]

        def run(writing):
            with LoopMount(kind, 4096) as fs:
                now = time.time()
                for i, name in enumerate(names):
                    path = os.path.join(fs, name)
                    if subvolumes:
                        subprocess.run(["btrfs", "-q", "subvolume", "create", path], check=True)
                    else:
                        os.mkdir(path)
                    with open(os.path.join(path, "data"), "wb") as f:
                        f.write(b"\0" * (60 << 20))
                    os.utime(path, (now - (5 - i) * 86400 - 3600,) * 2)
                written = os.path.join(fs, "written")
                subprocess.run(["fallocate", "-l", "1G", written], check=True)
                os.sync()
                vfs = os.statvfs(fs)
                need = vfs.f_bavail * vfs.f_frsize + (90 << 20)
                writer = subprocess.Popen(["dd", "if=/dev/zero", f"of={written}", "bs=1M",
                                           "count=1024", "conv=notrunc", "status=none"]) \
                    if writing else None
                time.sleep(0.5 if writing else 0)
                seconds = timed([agetrim, "-Y", "-S", str(need)] + names, fs, quiet=True)
                if writer:
                    writer.wait()
                left = sorted(e for e in os.listdir(fs) if e.startswith("b"))
                if left != names[2:]:
                    sys.exit(f"-S on {kind} with{'' if writing else 'out'} a writer left {left}")
                return seconds

        with_writer, without = alternate(rounds, lambda: run(True), lambda: run(False))
        writers.append((kind + (" subvolumes" if subvolumes else ""), with_writer, without))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("agetrim")
    parser.add_argument("--quick", action="store_true", help="small sizes, one round, no targets")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="10000,100000,300000")
    parser.add_argument("--cases",
                        default="files,dates,list,tree,width,kill,farm,snapshot,settle,writer",
                        help="files (dry and prune), dates, list (dates on standard input), "
                        "tree, width, kill, farm, snapshot, settle, writer")
    args = parser.parse_args()
    agetrim = os.path.abspath(args.agetrim)
    sizes = [1000, 3000] if args.quick else [int(s) for s in args.sizes.split(",")]
    rounds = 1 if args.quick else args.rounds
    raise_argument_limit()

    work = tempfile.mkdtemp(prefix="agetrim-bench-")
    mounted = False
    if os.geteuid() == 0 and not args.quick:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g", "agetrim-bench", work],
                                 stderr=subprocess.DEVNULL).returncode == 0
    print(f"files on {'a tmpfs' if mounted else 'the disk'} at {work}; "
          f"{rounds} round(s); medians in seconds")
    results = []
    shares = []
    writers = []
    try:
        baseline = os.path.join(work, "dates_baseline")
        source = baseline + ".c"
        with open(source, "w") as f:
            f.write(BASELINE_C)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", baseline, source], check=True)
        meter = os.path.join(work, "peak")
        with open(meter + ".c", "w") as f:
            f.write(PEAK_C)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", meter, meter + ".c"], check=True)
        for n in sizes:
            print(f"  N = {n} ...", flush=True)
            if "files" in args.cases:
                bench_files(agetrim, work, n, rounds, results)
            if "dates" in args.cases:
                bench_dates(agetrim, baseline, n, rounds, results)
        if "tree" in args.cases:
            files = 3000 if args.quick else 1000000
            print(f"  a tree of {files} files ...", flush=True)
            bench_tree_removal(agetrim, work, "tree", lambda t: make_tree(t, files),
                               min(rounds, 3), results)
        lists = []
        if "list" in args.cases:
            n = 3000 if args.quick else 1000000
            print(f"  {n} dates on standard input ...", flush=True)
            bench_date_list(agetrim, meter, work, n, rounds, lists)
        widths = []
        if "width" in args.cases:
            dirs = 3000 if args.quick else 1000000
            print(f"  a tree of {dirs} empty directories ...", flush=True)
            bench_width(agetrim, meter, work, dirs, widths)
        if "kill" in args.cases:
            files, kills = (3000, 10) if args.quick else (100000, 100)
            print(f"  {kills} kills of the removal of a tree of {files} files ...", flush=True)
            bench_kill(agetrim, work, files, kills, shares)
        if os.geteuid() == 0 and not args.quick:
            if "farm" in args.cases and shutil.which("mkfs.ext4"):
                print("  a hard-link farm of 200000 files on ext4 ...", flush=True)
                bench_farm(agetrim, min(rounds, 5), 200000, results)
            if "snapshot" in args.cases and shutil.which("mkfs.btrfs"):
                print("  a btrfs snapshot of 100000 files ...", flush=True)
                bench_snapshot(agetrim, min(rounds, 3), 100000, results)
            if "settle" in args.cases and shutil.which("mkfs.ext4"):
                print("  -S over 101 entries on ext4 ...", flush=True)
                bench_settle(agetrim, rounds, 100, results)
            if "writer" in args.cases:
                print("  -S beside a program writing 1 GiB ...", flush=True)
                bench_writer(agetrim, min(rounds, 5), writers)
    finally:
        if mounted:
            subprocess.run(["umount", work])
        shutil.rmtree(work, ignore_errors=True)

    missed = []
    if results:
        print()
        print(f"| case | N | agetrim | baseline | ratio | target |")
        print(f"|---|---:|---:|---:|---:|---:|")
    for case, n, ours, theirs in results:
        ratio = ours / theirs
        # Several CPUs are what the tree cases measure.
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        target = TARGETS[case] if " vs " not in case or cpus > 1 else None
        ok = target is None or ratio <= target
        if not ok:
            missed.append(f"{case} at {n}: {ratio:.3f}")
        print(f"| {case} | {n} | {ours:.4f} | {theirs:.4f} | {ratio:.3f} | "
              f"{'none' if target is None else f'<= {target}'}"
              f"{'' if target is None else ' met' if ok else ' MISSED'} |")
    if lists:
        print()
        print("| case | N | agetrim s | sort -r s | ratio | agetrim MiB | sort -r MiB | target |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for case, n, ours_s, theirs_s, ours, theirs in lists:
            ok = ours_s <= LIST_TIME * theirs_s and ours <= LIST_MEMORY * theirs
            if not ok:
                missed.append(f"{case} at {n}: {ours_s / theirs_s:.2f} of the time, "
                              f"{ours / theirs:.2f} of the memory")
            print(f"| {case} | {n} | {ours_s:.3f} | {theirs_s:.3f} | {ours_s / theirs_s:.2f} | "
                  f"{ours / 2**20:.1f} | {theirs / 2**20:.1f} | time <= {LIST_TIME}, memory "
                  f"<= {LIST_MEMORY} {'met' if ok else 'MISSED'} |")
    if writers:
        print()
        print("| -S beside a writer | with it s | without s | more | target |")
        print("|---|---:|---:|---:|---:|")
        for case, with_writer, without in writers:
            target = WRITER_MORE if case in ("ext4", "xfs") else None
            ok = target is None or with_writer - without <= target
            if not ok:
                missed.append(f"-S beside a writer on {case}: {with_writer - without:.2f} s more")
            print(f"| {case} | {with_writer:.3f} | {without:.3f} | {with_writer - without:.3f} | "
                  f"{'none' if target is None else f'<= {target} s'}"
                  f"{'' if target is None else ' met' if ok else ' MISSED'} |")
    if shares:
        print()
        print("| case | N | kills during the removal | its time changed | share | target |")
        print("|---|---:|---:|---:|---:|---:|")
        for case, n, killed, changed in shares:
            ok = changed <= KILL_SHARE * killed
            if not ok:
                missed.append(f"{case} at {n}: {changed} of {killed}")
            print(f"| {case} | {n} | {killed} | {changed} | {changed / killed:.2f} | "
                  f"<= {KILL_SHARE} {'met' if ok else 'MISSED'} |")
    if widths:
        print()
        print("| case | N | agetrim MiB | agetrim s | rm -rf MiB | rm -rf s | target |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for case, n, ours, ours_s, theirs, theirs_s in widths:
            ok = ours <= WIDTH_MEMORY
            if not ok:
                missed.append(f"{case} at {n}: {ours / 2**20:.1f} MiB")
            print(f"| {case} | {n} | {ours / 2**20:.1f} | {ours_s:.2f} | {theirs / 2**20:.1f} | "
                  f"{theirs_s:.2f} | <= {WIDTH_MEMORY >> 20} MiB {'met' if ok else 'MISSED'} |")
    by_case = {}
    for case, n, ours, _ in results:
        if case in ("snapshot", "settle") or " vs " in case:
            continue
        by_case.setdefault(case, []).append((n, ours))
    if any(len(points) > 1 for points in by_case.values()):
        print()
        print("| growth | N | per-operand cost vs the size before | target |")
        print("|---|---:|---:|---:|")
    for case, points in by_case.items():
        for (n0, t0), (n1, t1) in zip(points, points[1:]):
            growth = (t1 / n1) / (t0 / n0)
            ok = growth <= GROWTH_LIMIT
            if not ok:
                missed.append(f"{case} growth {n0}->{n1}: {growth:.2f}")
            print(f"| {case} | {n1} | {growth:.2f} | <= {GROWTH_LIMIT} {'met' if ok else 'MISSED'} |")
    if missed and not args.quick:
        print("\ntargets missed: " + "; ".join(missed))
        return 1
    return 0


ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TZ": "UTC"}

if __name__ == "__main__":
    sys.exit(main())
