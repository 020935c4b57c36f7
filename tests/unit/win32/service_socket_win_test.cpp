// The client's check of who answers, with what Windows (here Wine) reports
// of a path: Wine has no AF_UNIX, so no server is asked (the peer cannot be
// told, as for a SYSTEM service that a standard user may not look into)
// and the path alone decides. The test's own folders and files belong to
// no one the check trusts (Wine reports the Unix owner; on Windows they are
// the test user's).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "os/service_socket.h"
#include "support/tempdir.h"

namespace {

TEST(ServiceSocketWin, APathOfTheUsersIsRefusedNamingTheSocketAndItsOwner) {
  testing_support::TempDir dir;
  const std::string socket = (dir.path() / "runas.socket").string();
  std::ofstream(socket) << "not the service's";
  const auto refused = os::ConfirmServiceSocket(static_cast<os::NativeSocket>(INVALID_SOCKET), socket);
  ASSERT_FALSE(refused.has_value()) << "a file of the test's passed for the service's socket";
  const std::string& message = refused.error().Message();
  EXPECT_EQ(message.rfind("refuse to send to the socket " + socket + " (owner ", 0), 0u) << message;
  EXPECT_NE(message.find("): " + socket + " is owned by "), std::string::npos) << message;
  EXPECT_NE(message.find(", not by SYSTEM or Administrators"), std::string::npos) << message;
}

TEST(ServiceSocketWin, AMissingSocketIsRefusedWithTheSystemsText) {
  testing_support::TempDir dir;
  const std::string socket = (dir.path() / "none" / "runas.socket").string();
  const auto refused = os::ConfirmServiceSocket(static_cast<os::NativeSocket>(INVALID_SOCKET), socket);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message().rfind("refuse to send to the socket " + socket + " (owner unknown): open " +
                                                (dir.path() / "none").string() + ": ",
                                            0),
            0u)
      << refused.error().Message();
}

}  // namespace
