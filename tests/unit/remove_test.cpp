#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "remove.h"
#include "resolve.h"

namespace {

// A failure as the run reports it, without the program name.
std::string said(const removal_failure &f)
{
    if (f.call == nullptr)
        return "";
    return std::string(f.call) + "(" + f.path +
           "): " + (f.text != nullptr ? f.text : std::strerror(f.error));
}

std::string said(const char *call, const std::string &path, int error)
{
    return std::string(call) + "(" + path + "): " + std::strerror(error);
}

// The identity of what path names, as the entry list takes it.
identity examined(const std::string &path)
{
    struct stat st {};
    identity id;
    if (lstat(path.c_str(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// The removal of path, examined as id.
removal_failure removed(const std::string &path, const identity &id)
{
    removal r;
    r.path = path.c_str();
    r.examined = id;
    return remove_tree(r);
}

TEST(Remove, OperandsThatAreNeverRemovedAreRefused)
{
    const struct {
        const char *operand;
        int error;
    } cases[] = {
        {".", EINVAL},           {"./", EINVAL}, {"..", EINVAL}, {"/tmp/..", EINVAL},
        {"/tmp/../../", EINVAL}, {"/", EBUSY},   {"//", EBUSY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operand);
        EXPECT_EQ(said(removed(c.operand, examined(c.operand))),
                  said("remove", c.operand, c.error));
        struct stat st {};
        EXPECT_EQ(removal_refusal(c.operand, st), c.error);
    }
}

TEST(Remove, AFailureStopsTheEntryAndSaysWhy)
{
    char name[] = "/tmp/agetrim-remove-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    // A link to itself never ends; a file cannot hold anything.
    ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
    FILE *f = std::fopen((dir + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const struct {
        std::string operand;
        int error;
    } cases[] = {
        {"/nonexistent-dir/x", ENOENT},
        {dir + "/loop/x", ELOOP},
        {dir + "/file/x", ENOTDIR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(said(removed(c.operand, identity {})), said("nftw", c.operand, c.error));
    // Another object under the name than the one examined is left alone.
    const std::string file = dir + "/file";
    EXPECT_EQ(said(removed(file, examined(dir))),
              "remove(" + file + "): Replaced since it was examined");
    EXPECT_EQ(said(removed(file, examined(file))), "");
    EXPECT_NE(access(file.c_str(), F_OK), 0);

    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(removal_refusal(dir.c_str(), st), 0); // an ordinary directory passes
    // The root directory under another name is refused, a link to it is not.
    ASSERT_EQ(lstat("/", &st), 0);
    EXPECT_EQ(removal_refusal(dir.c_str(), st), EBUSY);
    ASSERT_EQ(symlink("/", (dir + "/root").c_str()), 0);
    ASSERT_EQ(lstat((dir + "/root").c_str(), &st), 0);
    EXPECT_EQ(removal_refusal((dir + "/root").c_str(), st), 0);
    std::filesystem::remove_all(dir);
}

} // namespace
