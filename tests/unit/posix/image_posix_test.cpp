// When a program runs from its own file: the facts of the open file against
// the rule, including the file systems that no test here can mount (a FUSE
// daemon or an NFS server supplies whatever owner and bytes it likes).
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include "os/posix/image_posix.h"

namespace {

constexpr long kFuse = 0x65735546;

TEST(OnlyRootCanChange, TheOwnerTheModeTheFileSystemAndWriters) {
  const os::ImageFileFacts plain{0, S_IFREG | 0755, EXT4_SUPER_MAGIC, false, false};
  const struct {
    const char* name;
    os::ImageFileFacts facts;
    bool want;
  } cases[] = {
      {"root's 0755 on ext4", plain, true},
      {"read-only 0500", {0, S_IFREG | 0500, XFS_SUPER_MAGIC, false, false}, true},
      {"set-user-id 04755 on btrfs", {0, S_IFREG | 04755, BTRFS_SUPER_MAGIC, false, false}, true},
      {"tmpfs", {0, S_IFREG | 0755, TMPFS_MAGIC, false, false}, true},
      {"overlayfs", {0, S_IFREG | 0755, OVERLAYFS_SUPER_MAGIC, false, false}, true},
      {"group-writable (or an ACL's mask that lets someone write)", {0, S_IFREG | 0775, EXT4_SUPER_MAGIC, false, false},
       false},
      {"writable by others", {0, S_IFREG | 0757, EXT4_SUPER_MAGIC, false, false}, false},
      {"another owner", {1000, S_IFREG | 0755, EXT4_SUPER_MAGIC, false, false}, false},
      {"not a regular file", {0, S_IFCHR | 0755, EXT4_SUPER_MAGIC, false, false}, false},
      {"a nosuid mount", {0, S_IFREG | 0755, EXT4_SUPER_MAGIC, true, false}, false},
      {"FUSE", {0, S_IFREG | 0755, kFuse, false, false}, false},
      {"NFS", {0, S_IFREG | 0755, NFS_SUPER_MAGIC, false, false}, false},
      {"SMB", {0, S_IFREG | 0755, static_cast<long>(0xFE534D42), false, false}, false},
      {"open for writing somewhere", {0, S_IFREG | 0755, EXT4_SUPER_MAGIC, false, true}, false},
      {"a directory on the way that another user may change",
       {0, S_IFREG | 0755, EXT4_SUPER_MAGIC, false, false, false, true}, false},
      {"another namespace's mount, or one a FUSE daemon serves",
       {0, S_IFREG | 0755, OVERLAYFS_SUPER_MAGIC, false, false, true, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::OnlyRootCanChange(c.facts), c.want) << c.name;
}

}  // namespace
