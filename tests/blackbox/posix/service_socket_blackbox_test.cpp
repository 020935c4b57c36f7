// The client as nobody against servers at a SystemDrive of the test's
// choosing: a server of another user, or one in a folder that someone else
// than root could change, is refused before the client sends a byte; root's
// server in root's folders, and the caller's own server, are answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/spawn.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

constexpr unsigned kOtherUser = 4321;

// The body of a server process: listens on `path` (0666), marks `ready`,
// accepts one connection and reads what comes (until a request head, the
// end, or 5 s), answers a head with 204, and returns "accepted:" and the
// bytes it got.
std::string ServeOnce(const std::string& path, const std::string& ready) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
    return "cannot listen: " + std::string(std::strerror(errno));
  }
  ::chmod(path.c_str(), 0666);
  std::ofstream(ready) << "ready";
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return "no connection";
  const int c = ::accept(listener, nullptr, nullptr);
  std::string in;
  while (in.find("\r\n\r\n") == std::string::npos) {
    const std::string more = ReadUntil(c, 1, 5s);
    if (more.empty()) break;
    in += more;
  }
  if (in.find("\r\n\r\n") != std::string::npos) {
    const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
    (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  ::close(c);
  return "accepted:" + in;
}

struct Case {
  const char* name;
  unsigned folderOwner;  // of <root>/run and <root>/run/tolvane-runas
  mode_t runMode;        // of <root>/run
  unsigned serverUser;
  bool answered;
  const char* why;  // the refusal's reason, when refused; "{run}" stands for <root>/run
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WhoAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.CopyExecutable(ExecutableUnderTest(), "tolvane-runas");
    fs::create_directories(Root() + "/ready");
    ::chmod((Root() + "/ready").c_str(), 0777);
  }
  std::string Root() const { return dir_.path().string(); }
  std::string Socket() const { return Root() + "/run/tolvane-runas/runas.socket"; }
  Ran Client(const std::string& words) {
    return RunToEnd({"/bin/sh", "-c", "cd " + Root() + " && exec " + exe_ + " " + words + " < /dev/null"},
                    {{"SystemDrive", Root()}}, true);
  }
  // Starts the server of `c` and waits until it listens.
  std::unique_ptr<ForkedNobody> Serve(const Case& c) {
    const std::string run = Root() + "/run";
    fs::create_directories(run + "/tolvane-runas");
    fs::remove(Socket());
    fs::remove(Root() + "/ready/server");
    for (const std::string& d : {run, run + "/tolvane-runas"}) {
      EXPECT_EQ(::chown(d.c_str(), c.folderOwner, c.folderOwner), 0);
      EXPECT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    EXPECT_EQ(::chmod(run.c_str(), c.runMode), 0);
    const std::string ready = Root() + "/ready/server";
    auto server = std::make_unique<ForkedNobody>([path = Socket(), ready] { return ServeOnce(path, ready); },
                                                  c.serverUser);
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(ready)) << "the server did not start";
    return server;
  }

  SharedDir dir_;
  std::string exe_;
};

class ServiceSocketTest : public WhoAnswersTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ServiceSocketTest, OnlyTheServiceOrTheCallersOwnServerGetsTheRequest) {
  const Case& c = GetParam();
  auto server = Serve(c);
  const Ran r = Client("is-installed");
  const std::string got = server->Result();
  if (c.answered) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, "accepted:GET /ping HTTP/1.1\r\nHost: tolvane-runas\r\n\r\n");
    return;
  }
  const std::string owner = c.serverUser == 0 ? "root (uid 0)" : "uid " + std::to_string(c.serverUser);
  std::string why = c.why;
  if (const auto at = why.find("{run}"); at != std::string::npos) why.replace(at, 5, Root() + "/run");
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err, "Get \"http://tolvane-runas/ping\": dial unix " + Socket() + ": refuse to send to the socket " +
                       Socket() + " (owner " + owner + "): " + why + "\n");
  EXPECT_EQ(got, "accepted:") << "the server got bytes of a refused client";
}

// exec and run fail as the dispatcher fails them (128, and run 125), with
// nothing sent.
TEST_F(WhoAnswersTest, ExecAndRunSendNothingToAnotherUsersServer) {
  const Case other{"", kOtherUser, 0755, kOtherUser, false, ""};
  for (const auto& [words, status] : {std::pair{"exec /bin/true", 128}, std::pair{"run /bin/true", 125}}) {
    auto server = Serve(other);
    const Ran r = Client(words);
    EXPECT_EQ(r.status, status) << words << ": " << r.err;
    EXPECT_NE(r.err.find("refuse to send to the socket " + Socket() + " (owner uid 4321): the server runs as uid "
                         "4321, not as root\n"),
              std::string::npos)
        << words << ": " << r.err;
    EXPECT_EQ(server->Result(), "accepted:") << words;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ServiceSocketTest,
    ::testing::Values(
        Case{"another_users_server", kOtherUser, 0755, kOtherUser, false, "the server runs as uid 4321, not as root"},
        Case{"roots_server_in_another_users_folder", kOtherUser, 0755, 0, false,
             "{run} is owned by uid 4321, not by root"},
        Case{"roots_server_in_a_folder_others_may_write", 0, 0777, 0, false, "{run} is writable by group or others"},
        Case{"the_service", 0, 0755, 0, true, ""},
        Case{"the_callers_own_server", kNobody, 0755, kNobody, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
