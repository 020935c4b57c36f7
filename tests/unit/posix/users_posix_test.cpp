// User names on Linux (os::posix::UserName): a name kept from /etc/passwd
// goes once the file changes. In a child with a mount namespace of its
// own, where a copy of the file and of nsswitch.conf lie over the real
// ones; its exit status holds the answers, one bit each.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "os/posix/users_posix.h"
#include "support/tempdir.h"

namespace {

constexpr std::uint32_t kUid = 61077;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;  // the same file: the bind mount stays on it
}

// The answers for one nsswitch.conf "passwd:" line: 1, the first name; 2,
// the same again; 4, the name after a rename; 8, nothing once the entry is
// gone.
int Answers(const std::string& dir, const std::string& sources) {
  const std::string passwd = dir + "/passwd", nsswitch = dir + "/nsswitch.conf";
  std::ifstream real("/etc/passwd");
  const std::string base((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
  auto entry = [&](const std::string& name) { return base + name + ":x:" + std::to_string(kUid) + ":61077::/:/bin/false\n"; };
  Write(passwd, entry("tolvane-first"));
  Write(nsswitch, "passwd: " + sources + "\n");
  if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    return 100;
  }
  int answers = os::posix::UserName(kUid) == "tolvane-first" ? 1 : 0;
  answers |= os::posix::UserName(kUid) == "tolvane-first" ? 2 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the clock's tick of the file times
  Write(passwd, entry("tolvane-renamed"));
  answers |= os::posix::UserName(kUid) == "tolvane-renamed" ? 4 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Write(passwd, base);
  answers |= os::posix::UserName(kUid).empty() ? 8 : 0;
  return answers;
}

TEST(UserNamePosix, AKeptNameGoesWhenThePasswordFileChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /etc/passwd";
  for (const std::string sources : {"files", "files systemd", "systemd files"}) {
    testing_support::TempDir dir;
    const pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(101);
      _exit(Answers(dir.path().string(), sources));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << sources;
    EXPECT_EQ(WEXITSTATUS(status), 15) << sources << ": 1 the name, 2 the same again, 4 the new name, 8 none once gone";
  }
}

}  // namespace
