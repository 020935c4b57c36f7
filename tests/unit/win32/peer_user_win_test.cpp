// The account of a run's caller: the user of the process's token.
#include <gtest/gtest.h>

#include "os/native.h"
#include "os/process.h"
#include "os/socket.h"

namespace {

TEST(PeerUser, TheUserOfTheProcessToken) {
  const auto account = os::PeerUser(os::NativeSocket{}, os::CurrentProcessId());
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->id.rfind("S-1-5-", 0), 0u) << account->id;
  EXPECT_NE(account->name.find('\\'), std::string::npos) << "DOMAIN\\name: " << account->name;
  // A process that does not exist has no account.
  EXPECT_FALSE(os::PeerUser(os::NativeSocket{}, 0xFFFFFFF0u));
}

}  // namespace
