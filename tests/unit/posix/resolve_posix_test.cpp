// Lookups with a caller's rights on Linux (os::posix::LocatePathAs): the
// thread that looks up takes the caller's identity for the lookup and its
// own back afterwards, so that the next lookup on the same thread, for
// another caller or for the service, has nothing of the one before.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/posix/resolve_posix.h"
#include "support/tempdir.h"

namespace {

// Everything of a thread's identity that a lookup may change.
struct Identity {
  uid_t uid[3] = {};
  gid_t gid[3] = {};
  std::vector<gid_t> groups;
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  int keepCaps = 0;
  std::string Text() const {
    std::string t = "uids " + std::to_string(uid[0]) + "," + std::to_string(uid[1]) + "," + std::to_string(uid[2]) +
                    " gids " + std::to_string(gid[0]) + "," + std::to_string(gid[1]) + "," + std::to_string(gid[2]) +
                    " groups";
    for (gid_t g : groups) t += " " + std::to_string(g);
    for (const auto& c : caps) {
      t += " caps " + std::to_string(c.effective) + "/" + std::to_string(c.permitted) + "/" +
           std::to_string(c.inheritable);
    }
    return t + " keepcaps " + std::to_string(keepCaps);
  }
};

Identity ThisThread() {
  Identity id;
  ::getresuid(&id.uid[0], &id.uid[1], &id.uid[2]);
  ::getresgid(&id.gid[0], &id.gid[1], &id.gid[2]);
  id.groups.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
  id.groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(id.groups.size()), id.groups.data())));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  ::syscall(SYS_capget, &header, id.caps);
  id.keepCaps = ::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
  return id;
}

constexpr std::uint32_t kOwner = 61001, kOther = 61002, kGroup = 61100;

// One lookup and what it must give: a descriptor, or the errno of its error.
struct Lookup {
  const char* name;
  std::optional<os::FileSystemCaller> as;
  std::string path;
  int flags;
  bool enter;
  int error;  // 0: found
};

// Runs `lookups` in turn on the calling thread; after each, the thread is
// what it was before the first.
void RunInTurn(const std::vector<Lookup>& lookups) {
  const Identity before = ThisThread();
  for (const Lookup& l : lookups) {
    auto found = os::posix::LocatePathAs(l.as, l.path, l.flags, l.enter);
    if (l.error == 0) {
      EXPECT_TRUE(found) << l.name << ": " << found.error().Message();
    } else {
      ASSERT_FALSE(found) << l.name;
      EXPECT_EQ(found.error().Code(), l.error) << l.name << ": " << found.error().Message();
    }
    EXPECT_EQ(ThisThread().Text(), before.Text()) << l.name;
  }
}

class CallerLookupPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
    d_ = dir_.path().string();
    ASSERT_EQ(::chmod(d_.c_str(), 0755), 0);
    // owner/: the owner's alone; group/: root's, open to kGroup; root/:
    // root's alone; closed/: the owner's, which it may not enter.
    Make("owner", kOwner, kOwner, 0700);
    Make("group", 0, kGroup, 0750);
    Make("root", 0, 0, 0700);
    Make("closed", kOwner, kOwner, 0600);
  }
  void Make(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    const std::string path = d_ + "/" + name;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const int fd = ::open((path + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::vector<Lookup> Lookups() const {
    const os::FileSystemCaller owner{kOwner, kOwner, {}}, other{kOther, kOther, {}},
        member{kOther, kOther, {kGroup}};
    return {
        {"the owner in its directory", owner, d_ + "/owner/f", 0, false, 0},
        {"another user after the owner", other, d_ + "/owner/f", 0, false, EACCES},
        {"a member of the group", member, d_ + "/group/f", 0, false, 0},
        {"the owner after the member, without the group", owner, d_ + "/group/f", 0, false, EACCES},
        {"the owner where only root may look", owner, d_ + "/root/f", 0, false, EACCES},
        {"the service after the callers", std::nullopt, d_ + "/root/f", 0, false, 0},
        {"the owner entering its directory", owner, d_ + "/owner", O_DIRECTORY, true, 0},
        {"another user entering it after the owner", other, d_ + "/owner", O_DIRECTORY, true, EACCES},
        {"the owner entering what it may not", owner, d_ + "/closed", O_DIRECTORY, true, EACCES},
        {"another user after a refused entry", other, d_ + "/owner/f", 0, false, EACCES},
        {"the service once more", std::nullopt, d_ + "/owner/f", 0, false, 0},
    };
  }

  testing_support::TempDir dir_;
  std::string d_;
};

TEST_F(CallerLookupPosix, EachLookupSeesOnlyItsOwnCallersRights) { RunInTurn(Lookups()); }

// The same on a thread that serves one request after another, as the
// service's request threads do; the main thread is never changed by it.
TEST_F(CallerLookupPosix, AThreadKeepsNoCallersIdentityForTheNext) {
  const Identity main = ThisThread();
  std::thread([&] {
    RunInTurn(Lookups());
    RunInTurn(Lookups());
  }).join();
  EXPECT_EQ(ThisThread().Text(), main.Text());
}

}  // namespace

// A thread that may not take the caller's identity (a service without
// CAP_SETGID, or without CAP_SETUID) refuses the lookup with the step that
// failed and is left as it was, whatever it had changed before that step.
TEST_F(CallerLookupPosix, AnIdentityThatCannotBeTakenLeavesTheThreadAsItWas) {
  struct Case {
    int capability;
    std::string error;
  };
  const std::string prefix = "resolve " + d_ + "/owner/f as user " + std::to_string(kOwner) + ": ";
  for (const Case& c : {Case{CAP_SETGID, prefix + "setgroups: " + std::strerror(EPERM)},
                        Case{CAP_SETUID, prefix + "setresuid: " + std::strerror(EPERM)}}) {
    std::thread([&] {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
      ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
      caps[0].effective &= ~(1u << c.capability);
      ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
      const Identity before = ThisThread();
      auto found = os::posix::LocatePathAs(os::FileSystemCaller{kOwner, kOwner, {kGroup}}, d_ + "/owner/f");
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Message(), c.error);
      EXPECT_EQ(ThisThread().Text(), before.Text());
    }).join();
  }
}
