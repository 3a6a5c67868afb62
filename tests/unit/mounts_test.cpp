/*
 * Unit tests for reading mount table lines: split_mount_line finds root, point and options
 * whatever optional fields come before the separator dash, unescaped decodes octal escapes such as
 * \040 for a space, and option lookups match whole comma-separated names. path_within compares
 * paths by whole components.
 */
#include <gtest/gtest.h>

#include <string>

#include "mounts.h"

namespace {

TEST(Mounts, TableLinesAreReadWhateverTheirFields)
{
    // 5000 characters, so a point that was cut to any fixed length would fail the comparison.
    const std::string long_point = "/" + std::string(5000, 'x');
    const struct {
        std::string line;
        bool read;
        std::string root, point, options;
    } cases[] = {
        {"36 35 0:41 /a/b /mnt/n rw,relatime shared:1 master:2 - btrfs /dev/loop0 "
         "rw,subvolid=257,subvol=/a/b",
         true, "/a/b", "/mnt/n", "rw,subvolid=257,subvol=/a/b"},
        // No optional field; a point with a space, a tab and a backslash.
        {"36 35 0:41 / /mnt/a\\040b\\011c\\134 rw - tmpfs tmpfs rw", true, "/", "/mnt/a b\tc\\",
         "rw"},
        // A point longer than any fixed buffer.
        {"7 1 8:1 / " + long_point + " rw - ext4 /dev/sda1 rw", true, "/", long_point, "rw"},
        {"x 35 0:41 / /mnt rw - tmpfs tmpfs rw", false, "", "", ""},
        {"36 35 0:41 / /mnt rw shared:1", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto &c : cases) {
        // Only the first 60 characters are traced, so the long-point case does not flood the
        // failure output.
        SCOPED_TRACE(c.line.substr(0, 60));
        mount_line m;
        // ASSERT, because the fields of a rejected line are not checked.
        ASSERT_EQ(split_mount_line(c.line, &m), c.read);
        if (!c.read)
            continue;
        EXPECT_EQ(unescaped(m.root), c.root);
        EXPECT_EQ(unescaped(m.point), c.point);
        EXPECT_EQ(m.options, c.options);
    }
    EXPECT_EQ(option_number("rw,subvolid=257,subvol=/a", "subvolid"), 257U);
    // xsubvolid is not subvolid, so no number is found and 0 comes back.
    EXPECT_EQ(option_number("rw,xsubvolid=3", "subvolid"), 0U);
    EXPECT_TRUE(has_option("rw,user_subvol_rm_allowed", "user_subvol_rm_allowed"));
    // A name given a value does not count as the bare flag.
    EXPECT_FALSE(has_option("rw,user_subvol_rm_allowed=1", "user_subvol_rm_allowed"));
}

TEST(Mounts, APathIsWithinADirectoryByWholeComponents)
{
    const struct {
        const char *path, *dir;
        bool within;
    } cases[] = {
        {"/a/b", "/a", true},  {"/a", "/a", true}, {"/ab", "/a", false},
        {"/a", "/a/b", false}, {"/x", "/", true},  {"/", "/", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_within(c.path, c.dir), c.within) << c.path << " in " << c.dir;
}

} // namespace
