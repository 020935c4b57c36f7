// The account of a connection's peer: the user id the socket recorded and
// its name.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/socket.h"

namespace {

TEST(PeerUser, TheUserIdTheSocketRecorded) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const auto account = os::PeerUser(fds[0], 0);
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->id, std::to_string(::getuid()));
  const passwd* entry = ::getpwuid(::getuid());
  EXPECT_EQ(account->name, entry != nullptr ? entry->pw_name : "");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(os::PeerUser(-1, 0)) << "no socket, no account";
}

}  // namespace
