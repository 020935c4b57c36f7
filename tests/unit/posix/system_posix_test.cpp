#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/admin_probe.h"
#include "os/system_error.h"

namespace {

TEST(SystemError, StrerrorTexts) {
  EXPECT_EQ(util::Error::FromSystem(ENOENT).Message(), "No such file or directory");
  EXPECT_EQ(util::Error::FromSystem(EACCES).Message(), "Permission denied");
  EXPECT_EQ(os::InvalidArgument().Message(), "Invalid argument");
  EXPECT_EQ(os::InvalidArgument().Code(), static_cast<util::SystemCode>(EINVAL));
}

// Root is the administrator; any other effective user is not.
TEST(IsAdmin, FollowsTheEffectiveUser) {
  if (geteuid() != 0) {
    EXPECT_FALSE(common::isAdmin());
    return;
  }
  EXPECT_TRUE(common::isAdmin());
  const pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    _exit(common::isAdmin() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
