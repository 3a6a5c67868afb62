/*
 * Checks how operands are split and resolved, as declared in resolve.h. The first test passes
 * literal paths to split and compares parent_of, last_of and refusal. It shows that trailing
 * slashes are dropped from the last part but kept inside the parent, and that the root, or "." or
 * ".." as the last part, is refused. The second test runs only as root. It hands part of a tree to
 * uid 65534 and checks the way_stop, the error and the opened parent directory that
 * resolve_operand gives for each operand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "resolve.h"

namespace {

TEST(Resolve, OperandsAreSplitAndRefusedByName)
{
    const struct {
        const char *path;
        const char *parent;
        const char *last;
        int refusal;
    } cases[] = {
        {"a", ".", "a", 0},
        {"a///", ".", "a", 0},
        {"/a/b//", "/a/", "b", 0},
        {"a//b", "a//", "b", 0},
        {"...", ".", "...", 0},
        {"/a/.hidden", "/a/", ".hidden", 0},
        {"/", "/", "", EBUSY},
        {"///", "/", "", EBUSY},
        {".", ".", ".", EINVAL},
        {"a/./", "a/", ".", EINVAL},
        {"/a/..", "/a/", "..", EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const operand o = split(c.path);
        EXPECT_EQ(parent_of(o), c.parent);
        EXPECT_STREQ(last_of(o), c.last);
        EXPECT_EQ(refusal(o), c.refusal);
    }
}

// The way to an operand as root, through a tree that another user (nobody)
// owns: steps among that user's own objects are taken, a step from them to
// one of another owner is refused, and ordinary errors answer as errors.
TEST(Resolve, TheWayIsTakenOneSafeStepAtATime)
{
    // lchown to another uid needs root, so without it the test is skipped rather than failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    char name[] = "/tmp/agetrim-resolve-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string d = name;
    const std::string user = d + "/user";
    ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((user + "/own").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((user + "/roots").c_str(), 0755), 0);
    ASSERT_EQ(symlink("own", (user + "/relative").c_str()), 0);
    ASSERT_EQ(symlink(d.c_str(), (user + "/absolute").c_str()), 0);
    // The empty suffix changes the user directory itself. lchown changes the links, not their
    // targets, so "absolute" belongs to nobody while d, which it names, stays root's, and "roots"
    // is root's inside nobody's directory.
    for (const char *mine : {"", "/own", "/relative", "/absolute"})
        ASSERT_EQ(lchown((user + mine).c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("loop", (d + "/loop").c_str()), 0);
    ASSERT_EQ(symlink(user.c_str(), (d + "/to-user").c_str()), 0);
    FILE *f = std::fopen((d + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // The ".." operand is refused with EINVAL although its parent is missing, so the refusal by
    // name is what the case expects, not ENOENT.
    const struct {
        std::string operand;
        const char *reached; // the directory opened, or null
        way_stop stop;
        int error;
    } cases[] = {
        {user + "/own/x", "/user/own", way_stop::none, 0},
        {user + "/relative/x/", "/user/own", way_stop::none, 0},
        {d + "/to-user/own/x", "/user/own", way_stop::none, 0},
        {user + "/roots/x", nullptr, way_stop::unsafe, 0},
        {user + "/absolute/x", nullptr, way_stop::unsafe, 0},
        {d + "/missing/x", nullptr, way_stop::unreachable, ENOENT},
        {d + "/file/x", nullptr, way_stop::unreachable, ENOTDIR},
        {d + "/loop/x", nullptr, way_stop::unreachable, ELOOP},
        {d + "/missing/..", nullptr, way_stop::refused, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operand);
        const operand_way w = resolve_operand(c.operand.c_str());
        EXPECT_EQ(w.stop, c.stop);
        EXPECT_EQ(w.error, c.error);
        // A descriptor is open exactly when a directory was expected. On a mismatch the ASSERT
        // ends the test, so fstat never runs on a negative descriptor.
        ASSERT_EQ(w.parent_fd >= 0, c.reached != nullptr);
        if (w.parent_fd < 0)
            continue;
        EXPECT_STREQ(last_of(w.o), "x");
        struct stat got {};
        struct stat want {};
        ASSERT_EQ(fstat(w.parent_fd, &got), 0);
        // stat follows links, so want is the real directory, which the opened descriptor must
        // match by device and inode.
        ASSERT_EQ(stat((d + c.reached).c_str(), &want), 0);
        EXPECT_TRUE(same_object(got, identity_of(want)));
    }
    std::filesystem::remove_all(d);
}

} // namespace
