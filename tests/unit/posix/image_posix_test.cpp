// When a program runs from its own file: the facts of the open file against
// the rule, including the file systems that no test here can mount (a FUSE
// daemon or an NFS server supplies whatever owner and bytes it likes), and
// the directories that its run path names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/posix/image_posix.h"
#include "os/posix/runpath_posix.h"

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
      {"a run path that names a directory another user may fill",
       {0, S_IFREG | 0755, EXT4_SUPER_MAGIC, false, false, true, true, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::OnlyRootCanChange(c.facts), c.want) << c.name;
}

}  // namespace

namespace {

// The run path's tokens, each wherever it stands, braced or not; $LIB
// names one directory for each of its values; anything else stays.
TEST(ExpandRunPathEntry, Tokens) {
  const std::vector<std::string> libs{"lib", "lib64"};
  const struct {
    const char* entry;
    std::vector<std::string> want;
  } cases[] = {
      {"$ORIGIN", {"/opt/tool/bin"}},
      {"$ORIGIN/../lib", {"/opt/tool/bin/../lib"}},
      {"${ORIGIN}/x", {"/opt/tool/bin/x"}},
      {"/usr/$LIB/$PLATFORM", {"/usr/lib/x86_64", "/usr/lib64/x86_64"}},
      {"/usr/${LIB}x", {"/usr/libx", "/usr/lib64x"}},
      {"$ORIGINAL/x", {"$ORIGINAL/x"}},
      {"/a/$HOME", {"/a/$HOME"}},
      {"/plain", {"/plain"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::ExpandRunPathEntry(c.entry, "/opt/tool/bin", libs, "x86_64"), c.want) << c.entry;
  }
}

// Where nobody but root can put a library: judged along the path as the
// loader walks it, links and ".." included.
// The mounts are read once and again only after the namespace's mounts
// changed: a file on a mount made after the first look is on one of the
// process's own mounts, and one whose mount was taken away since is not.
// In a child of a mount namespace of its own; its exit status holds the
// answers, one bit each.
TEST(OnOwnMount, MountsMadeAndTakenAwayAfterTheFirstLook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  char pattern[] = "/tmp/tolvane-mounts-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string base = pattern, file = base + "/file", mounted = base + "/mounted/file";
  ASSERT_EQ(::mkdir((base + "/mounted").c_str(), 0755), 0);
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
    const int before = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int answers = os::OnOwnMount(before) ? 1 : 0;
    if (::mount("tmpfs", (base + "/mounted").c_str(), "tmpfs", 0, nullptr) != 0) _exit(101);
    const int on = ::open(mounted.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    answers |= os::OnOwnMount(on) ? 2 : 0;
    answers |= os::OnOwnMount(before) ? 4 : 0;
    if (::umount2((base + "/mounted").c_str(), MNT_DETACH) != 0) _exit(102);
    answers |= os::OnOwnMount(on) ? 0 : 8;
    _exit(answers);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::remove_all(base);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 15) << "1: the first file, 2: on the new mount, 4: the first again, 8: not on the "
                                        "mount taken away";
}

TEST(OnlyRootCanFill, DirectoriesLinksAndWhatIsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the directories";
  char pattern[] = "/tmp/tolvane-fill-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  auto dir = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string p = base + "/" + name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
  };
  dir("root", 0755);
  dir("root/lib", 0755);
  dir("sticky", 01777);
  dir("sticky/rootdir", 0755);
  dir("sticky/theirs", 0755, 65534);
  dir("open", 0777);
  ASSERT_EQ(::symlink("../root/lib", (base + "/sticky/rootlink").c_str()), 0);
  ASSERT_EQ(::symlink("../root/lib", (base + "/sticky/theirlink").c_str()), 0);
  ASSERT_EQ(::lchown((base + "/sticky/theirlink").c_str(), 65534, 65534), 0);
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {base + "/root/lib", true},
      {base + "/root/missing", true},       // nobody else can make it
      {base + "/root/missing/deeper", true},
      {base + "/sticky/rootdir", true},     // root's entry in a sticky directory
      {base + "/sticky/rootdir/../../root/lib", true},
      {base + "/sticky/missing", false},    // anybody may make it
      {base + "/sticky", false},            // anybody may put files there
      {base + "/sticky/theirs", false},
      {base + "/sticky/rootlink", true},
      {base + "/sticky/theirlink", false},  // its owner may point it elsewhere
      {base + "/open/x", false},
      {base + "/root/lib/../../open", false},
      {"relative/lib", false},              // the working directory: the caller's
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::OnlyRootCanFill(c.path), c.want) << c.path;
  std::filesystem::remove_all(base);
}

}  // namespace
