// local-daemon and is-installed as processes: a real server on a temporary
// socket directory, raw and independent (curl) clients, and clients that run
// as the unprivileged user nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/unix_posix.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { exe_ = dir_.CopyExecutable(ExecutableUnderTest(), "tolvane-runas"); }

  std::string Root() const { return dir_.path().string(); }
  std::string SocketDir() const { return Root() + "/run/tolvane-runas"; }
  std::string SocketPath() const { return SocketDir() + "/runas.socket"; }
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"SystemDrive", Root()}, {"ProgramFiles", Root() + "/pf"}};
  }

  std::unique_ptr<Child> StartDaemon() {
    auto child = std::make_unique<Child>(std::vector<std::string>{exe_, "local-daemon"}, Env(), false);
    // Ready once it accepts connections (a stale socket file refuses them)
    // and catches SIGINT: it subscribes only after listening, and a SIGINT
    // before that ends it by the default action.
    for (int i = 0; i < 1000; ++i) {
      if (const int fd = ConnectUnix(SocketPath()); fd >= 0) {
        ::close(fd);
        if (CatchesSigint(child->pid())) return child;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "local-daemon did not start: " << child->Err();
    return child;
  }

  Ran IsInstalled(bool asNobody) { return RunToEnd({exe_, "is-installed"}, Env(), asNobody); }

  SharedDir dir_;
  std::string exe_;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
bool HasHeader(const std::string& answer, const std::string& name) {
  const auto end = answer.find("\r\n\r\n");
  return answer.substr(0, end).find("\r\n" + name + ":") != std::string::npos;
}
std::string Body(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(DaemonTest, PingAnswersEveryMethodWithoutBody) {
  auto daemon = StartDaemon();
  for (const char* req : {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
                                "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                                "DELETE /ping HTTP/1.1\r\nHost: x\r\n\r\n", "BREW /ping HTTP/1.1\r\n\r\n"}) {
    const std::string answer = Exchange(SocketPath(), req);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 204 No Content") << req;
    EXPECT_TRUE(HasHeader(answer, "Date")) << answer;
    EXPECT_FALSE(HasHeader(answer, "Content-Length")) << answer;
    // A Linux service starts no program on a pseudoconsole, and says none.
    EXPECT_FALSE(HasHeader(answer, "Tolvane-Pseudo-Console")) << answer;
    EXPECT_EQ(Body(answer), "");
  }
}

TEST_F(DaemonTest, KeepAliveServesRequestsInOrderOnOneConnection) {
  auto daemon = StartDaemon();
  const std::string answer = Exchange(SocketPath(),
                                      "POST /ping HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                                      "GET /nothing HTTP/1.1\r\n\r\n"
                                      "GET /ping HTTP/1.1\r\n\r\n");
  const auto first = answer.find("HTTP/1.1 204");
  const auto second = answer.find("HTTP/1.1 404");
  const auto third = answer.find("HTTP/1.1 204", second == std::string::npos ? 0 : second);
  EXPECT_NE(first, std::string::npos) << answer;
  EXPECT_LT(first, second) << answer;
  EXPECT_NE(third, std::string::npos) << answer;
}

// Answers to HEAD have headers only; the next answer on the connection
// follows the empty line at once.
TEST_F(DaemonTest, HeadAnswersCarryNoBody) {
  auto daemon = StartDaemon();
  for (const char* path : {"/run", "/nothing", "/ping"}) {
    // The connection stays open meanwhile; the second request closes it.
    const std::string answer = Exchange(SocketPath(),
                                        std::string("HEAD ") + path + " HTTP/1.1\r\n\r\n"
                                                                      "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n",
                                        false);
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_EQ(StatusLine(answer.substr(end + 4)), "HTTP/1.1 204 No Content") << path << ": " << answer;
  }
  const std::string head = Exchange(SocketPath(), "HEAD /run HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(HasHeader(head, "Content-Length")) << head;
  EXPECT_EQ(Body(head), "");
}

// The inodes of the sockets listed in the /proc/PID/net table `table`.
std::set<std::string> SocketInodes(pid_t pid, const std::string& table, std::size_t column) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
  std::set<std::string> inodes;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    for (std::size_t i = 0; i <= column && fields >> field; ++i) {
    }
    inodes.insert(field);
  }
  return inodes;
}

// The server's code is written against any stream; the product opens
// AF_UNIX alone: every socket the service holds is one of /proc's unix
// table, none an IP one.
TEST_F(DaemonTest, ListensOnItsSocketFileAlone) {
  auto daemon = StartDaemon();
  const pid_t pid = daemon->pid();
  // The service may still be making its sockets (its standby launcher's,
  // say) as it starts: the descriptors are listed first and the tables read
  // after, so that every socket listed is in them, unless it was closed
  // meanwhile (its descriptor then names another file or none).
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::pair<fs::path, std::string>> held;
  for (const auto& fd : fs::directory_iterator(fds)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    held.emplace_back(fd.path(), target.substr(8, target.size() - 9));
  }
  const std::set<std::string> unixInodes = SocketInodes(pid, "unix", 6);
  std::set<std::string> ipInodes;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
    const auto inodes = SocketInodes(pid, table, 9);
    ipInodes.insert(inodes.begin(), inodes.end());
  }
  int sockets = 0;
  for (const auto& [path, inode] : held) {
    std::error_code ec;
    if (!unixInodes.contains(inode) && fs::read_symlink(path, ec).string() != "socket:[" + inode + "]") continue;
    ++sockets;
    EXPECT_TRUE(unixInodes.contains(inode)) << "socket " << inode << " is no AF_UNIX socket";
    EXPECT_FALSE(ipInodes.contains(inode)) << "socket " << inode << " is an IP socket";
  }
  EXPECT_GE(sockets, 1) << "the service holds no socket";
}

TEST_F(DaemonTest, OtherPathsAreNotFound) {
  auto daemon = StartDaemon();
  for (const char* path : {"/run/", "/RUN", "/", "/ping/", "/Ping"}) {
    const std::string answer = Exchange(SocketPath(), std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 404 Not Found") << path;
    EXPECT_EQ(Body(answer), "404 page not found\n") << path;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  }
}

TEST_F(DaemonTest, CurlIsServed) {
  auto daemon = StartDaemon();
  const auto ping = RunToEnd({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                         SocketPath(), "http://any.host:1234/ping"},
                        {}, true);
  EXPECT_EQ(ping.out, "204");
  const auto missing = RunToEnd({"/usr/bin/curl", "-s", "-X", "PUT", "--unix-socket", SocketPath(), "http://x/RUN"}, {}, true);
  EXPECT_EQ(missing.out, "404 page not found\n");
}

TEST_F(DaemonTest, InvalidHttpGetsAnAnswerOrAClosedConnection) {
  auto daemon = StartDaemon();
  int requests = 0;
  for (const char* file : {"http/llhttp_requests.jsonl", "http/http_parser_requests.jsonl"}) {
    for (const auto& c : ReadJsonLines(CorpusPath(file))) {
      const auto latin1 = boost::json::value_to<std::string>(c.at("raw_latin1"));
      std::string bytes;
      for (std::size_t i = 0; i < latin1.size();) {
        const unsigned char b = static_cast<unsigned char>(latin1[i]);
        if (b < 0x80) {
          bytes.push_back(static_cast<char>(b));
          i += 1;
        } else {  // two-byte UTF-8 for U+0080..U+00FF
          bytes.push_back(static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(latin1[i + 1]) & 0x3F)));
          i += 2;
        }
      }
      bool timedOut = false;
      Exchange(SocketPath(), bytes, true, 10s, &timedOut);
      EXPECT_FALSE(timedOut) << c.at("id").as_string().c_str();
      ++requests;
    }
  }
  EXPECT_GT(requests, 250);
  EXPECT_EQ(StatusLine(Exchange(SocketPath(), "GET /ping HTTP/1.1\r\n\r\n")), "HTTP/1.1 204 No Content");
  EXPECT_EQ(::kill(daemon->pid(), 0), 0) << "the server died";
}

TEST_F(DaemonTest, WhatStandsAtTheSocketPathIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"stale file", [](const std::string& p) { std::ofstream(p) << "x"; }},
      {"read-only file", [](const std::string& p) { std::ofstream(p) << "x"; ::chmod(p.c_str(), 0444); }},
      {"empty directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(SocketDir());
    c.plant(SocketPath());
    auto daemon = StartDaemon();
    EXPECT_EQ(StatusLine(Exchange(SocketPath(), "GET /ping HTTP/1.1\r\n\r\n")), "HTTP/1.1 204 No Content") << c.name;
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->Wait(), 0) << c.name;
  }
}

// A directory with entries at the socket path cannot be removed; it is
// moved aside in the socket directory, left whole, and the server listens.
TEST_F(DaemonTest, NonEmptyDirectoryAtTheSocketPathIsMovedAside) {
  fs::create_directories(SocketPath());
  std::ofstream(SocketPath() + "/keep") << "x";
  auto daemon = StartDaemon();
  EXPECT_EQ(StatusLine(Exchange(SocketPath(), "GET /ping HTTP/1.1\r\n\r\n")), "HTTP/1.1 204 No Content");
  const std::vector<std::string> aside = EntriesStartingWith(SocketDir(), "runas.socket.untrusted-");
  ASSERT_EQ(aside.size(), 1u);
  const std::string moved = SocketDir() + "/" + aside[0];
  EXPECT_TRUE(fs::is_regular_file(moved + "/keep"));
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->Wait(), 0);
  // Said as what it is: something at the socket path, whoever's it is.
  EXPECT_NE(daemon->Err().find("WARN moved aside what stood at the socket path, which could not be removed, to bind "
                               "the socket path=" +
                               SocketPath() + " moved_to=" + moved + " reason=\"a directory that is not empty\""),
            std::string::npos)
      << daemon->Err();
}

TEST_F(DaemonTest, InterruptRemovesTheSocketFileAndEndsWithZero) {
  auto daemon = StartDaemon();
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->Wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketPath())));
}

TEST_F(DaemonTest, TerminateEndsAtOnceAndTheNextStartRecovers) {
  auto daemon = StartDaemon();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 1000 + SIGTERM);
  EXPECT_TRUE(fs::exists(fs::symlink_status(SocketPath()))) << "a killed server leaves its socket file";
  auto next = StartDaemon();
  EXPECT_EQ(StatusLine(Exchange(SocketPath(), "GET /ping HTTP/1.1\r\n\r\n")), "HTTP/1.1 204 No Content");
}

TEST_F(DaemonTest, ALongRequestDoesNotDelayPing) {
  auto daemon = StartDaemon();
  // A /run whose body never comes holds its connection's thread.
  const int slow = ConnectUnix(SocketPath());
  ASSERT_GE(slow, 0);
  const std::string head = "POST /run HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
  ASSERT_EQ(::send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  bool timedOut = true;
  const std::string answer = Exchange(SocketPath(), "GET /ping HTTP/1.1\r\n\r\n", true, 10s, &timedOut);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 204 No Content");
  ::close(slow);
}

TEST_F(DaemonTest, IsInstalledAsNobodyReachesTheServer) {
  auto daemon = StartDaemon();
  const Ran r = IsInstalled(true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(DaemonTest, IsInstalledWithNothingListening) {
  const Ran asNobody = IsInstalled(true);
  EXPECT_EQ(asNobody.status, 128);
  EXPECT_EQ(asNobody.err, "Get \"http://tolvane-runas/ping\": dial unix " + SocketPath() +
                              ": connect: No such file or directory\n");
  // An administrator does not ask the service at all.
  const Ran asRoot = IsInstalled(false);
  EXPECT_EQ(asRoot.status, 0) << asRoot.err;
}

// A server without /ping: a small listener in this process that answers 404.
TEST_F(DaemonTest, IsInstalledAgainstAServerAnswering404) {
  fs::create_directories(SocketDir());
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, SocketPath().c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(SocketPath().c_str(), 0666);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::thread server([lfd] {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    ReadUntil(c, 1, 5s);
    const std::string a = "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n";
    (void)!::write(c, a.data(), a.size());
    ::close(c);
  });
  const Ran r = IsInstalled(true);
  server.join();
  ::close(lfd);
  EXPECT_EQ(r.status, 128);
  EXPECT_EQ(r.err, "remote respond unexpected code: 404\n");
}

// The server runs as root and deletes what stands at the socket path: a
// chain directory that another user could have prepared is moved aside
// (never followed, never emptied) and made again; the server then serves.
TEST_F(DaemonTest, MovesAsideSocketDirectoriesOthersControl) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string moved;   // the entry that must have been moved aside
    std::string reason;
  };
  const std::string run = Root() + "/run";
  const std::string elsewhere = Root() + "/elsewhere";
  const Case cases[] = {
      {"run owned by another user",
       [&] {
         fs::create_directories(SocketDir());
         ::chown(run.c_str(), kNobody, kNobody);
       },
       run, "not owned by root"},
      {"socket directory owned by another user",
       [&] {
         fs::create_directories(SocketDir());
         ::chown(SocketDir().c_str(), kNobody, kNobody);
       },
       SocketDir(), "not owned by root"},
      {"group-writable socket directory",
       [&] {
         fs::create_directories(SocketDir());
         ::chmod(SocketDir().c_str(), 0775);
       },
       SocketDir(), "writable by group or others"},
      {"run writable by everyone",
       [&] {
         fs::create_directories(SocketDir());
         ::chmod(run.c_str(), 0777);
       },
       run, "writable by group or others"},
      {"another user's symbolic link in the chain",
       [&] {
         fs::create_directories(elsewhere + "/tolvane-runas");
         fs::create_directory_symlink(elsewhere, run);
         ::lchown(run.c_str(), kNobody, kNobody);
       },
       run, "not owned by root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // A file the server must never delete, where it would delete one.
    std::ofstream(SocketPath()) << "precious";
    {
      auto daemon = StartDaemon();
      daemon->Signal(SIGINT);
      EXPECT_EQ(daemon->Wait(), 0);
      const auto [parent, name] = std::make_pair(fs::path(c.moved).parent_path().string(),
                                                 fs::path(c.moved).filename().string());
      const std::vector<std::string> aside = EntriesStartingWith(parent, name + ".untrusted-");
      ASSERT_EQ(aside.size(), 1u) << daemon->Err();
      const std::string moved = parent + "/" + aside[0];
      EXPECT_NE(daemon->Err().find("WARN moved aside a socket directory that was not the service's own path=" +
                                   c.moved + " moved_to=" + moved + " reason=\"" + c.reason + "\""),
                std::string::npos)
          << daemon->Err();
      // What was there is whole, beside the chain, and the chain is new.
      const std::string precious = moved + fs::path(SocketPath()).string().substr(c.moved.size());
      EXPECT_EQ(ReadFileBytes(fs::is_symlink(moved) ? elsewhere + "/tolvane-runas/runas.socket" : precious),
                "precious");
      for (const std::string& d : {run, SocketDir()}) {
        struct stat st{};
        ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(st.st_uid, 0u) << d;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
      }
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("run", 0) == 0) fs::remove_all(e.path(), ec);
    }
    fs::remove_all(elsewhere, ec);
  }
}

// Only a directory of ours stays in the chain. Root's own link there is
// moved aside (never followed: its target stays empty), and so is root's
// file (a user's hard link would look the same); an own directory with a
// loose mode (0700: nobody could connect) gets 0755 again and stays.
TEST_F(DaemonTest, OnlyOwnDirectoriesStayInTheChain) {
  const std::string run = Root() + "/run";
  const std::string elsewhere = Root() + "/elsewhere";
  fs::create_directories(elsewhere + "/tolvane-runas");
  fs::create_directory_symlink(elsewhere, run);
  {
    auto daemon = StartDaemon();
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->Wait(), 0);
    const std::vector<std::string> aside = EntriesStartingWith(Root(), "run.untrusted-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(Root() + "/" + aside[0]));
    EXPECT_TRUE(fs::is_empty(elsewhere + "/tolvane-runas"));
    EXPECT_NE(daemon->Err().find(" reason=\"it is a symbolic link\""), std::string::npos) << daemon->Err();
    fs::remove(Root() + "/" + aside[0]);
  }
  fs::remove_all(SocketDir());
  std::ofstream(SocketDir()) << "a file of root's";
  {
    auto daemon = StartDaemon();
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->Wait(), 0);
    const std::vector<std::string> aside = EntriesStartingWith(run, "tolvane-runas.untrusted-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFileBytes(run + "/" + aside[0]), "a file of root's");
    EXPECT_NE(daemon->Err().find(" reason=\"not a directory\""), std::string::npos) << daemon->Err();
    fs::remove(run + "/" + aside[0]);
  }
  fs::remove_all(SocketDir());

  fs::create_directory(SocketDir());
  ::chmod(SocketDir().c_str(), 0700);
  struct stat before{};
  ASSERT_EQ(::lstat(SocketDir().c_str(), &before), 0);
  auto daemon = StartDaemon();
  struct stat after{};
  ASSERT_EQ(::lstat(SocketDir().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_TRUE(EntriesStartingWith(Root(), "run.").empty());
  EXPECT_TRUE(EntriesStartingWith(run, "tolvane-runas.").empty());
  EXPECT_EQ(daemon->Err().find("moved aside"), std::string::npos) << daemon->Err();
}

TEST_F(DaemonTest, CreatesMissingDirectoriesProtected) {
  auto daemon = StartDaemon();
  for (const std::string& d : {Root() + "/run", SocketDir()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_uid, 0u) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  struct stat st{};
  ASSERT_EQ(::lstat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// The root that SystemDrive names is the administrator's choice, but every
// directory of the chain lies in it: a root in which others may rename or
// replace entries is refused, and so is a link anywhere on the way.
TEST_F(DaemonTest, RefusesARootOthersMayChange) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string error;  // empty: the server starts
  };
  const std::string drive = Root() + "/drive";
  const std::string real = Root() + "/real";
  const Case cases[] = {
      {"world-writable, not sticky", [](const std::string& d) { ::chmod(d.c_str(), 0777); },
       "unsafe directory " + drive + ": writable by others and not sticky"},
      {"group-writable, not sticky", [](const std::string& d) { ::chmod(d.c_str(), 0775); },
       "unsafe directory " + drive + ": writable by others and not sticky"},
      {"owned by another user", [](const std::string& d) { (void)!::chown(d.c_str(), kNobody, kNobody); },
       "unsafe directory " + drive + ": not owned by root"},
      {"sticky, world-writable, owned by another user",
       [](const std::string& d) {
         ::chmod(d.c_str(), 01777);
         (void)!::chown(d.c_str(), kNobody, kNobody);
       },
       "unsafe directory " + drive + ": not owned by root"},
      {"a symbolic link to a sound directory",
       [&](const std::string& d) {
         fs::remove(d);
         fs::create_directory(real);
         fs::create_directory_symlink(real, d);
       },
       "unsafe directory " + drive + ": it is a symbolic link"},
      {"sticky, world-writable, owned by root", [](const std::string& d) { ::chmod(d.c_str(), 01777); }, ""},
      {"0755, owned by root", [](const std::string&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(drive);
    ::chmod(drive.c_str(), 0755);
    c.prepare(drive);
    const std::vector<std::pair<std::string, std::string>> env = {{"SystemDrive", drive},
                                                                   {"ProgramFiles", Root() + "/pf"}};
    if (c.error.empty()) {
      Child daemon({exe_, "local-daemon"}, env, false);
      bool served = false;
      for (int i = 0; i < 1000 && !served; ++i) {
        if (const int fd = ConnectUnix(drive + "/run/tolvane-runas/runas.socket"); fd >= 0) {
          ::close(fd);
          served = CatchesSigint(daemon.pid());
        }
        if (!served) std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(served) << daemon.Err();
      daemon.Signal(SIGINT);
      EXPECT_EQ(daemon.Wait(), 0);
    } else {
      const Ran r = RunToEnd({exe_, "local-daemon"}, env, false);
      EXPECT_EQ(r.status, 128);
      EXPECT_EQ(r.err, c.error + "\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(real + "/run"))) << "made a directory through the link";
    }
    std::error_code ec;
    fs::remove(drive, ec);  // a link
    fs::remove_all(drive, ec);
    fs::remove_all(real, ec);
  }
}

// A user who makes the chain before the service's first start, in a root
// that everyone may write (as users may make folders in C:\), and keeps a
// descriptor of it: the service moves the folder aside, makes its own, and
// serves; what the user still holds reaches only the folder moved aside.
TEST_F(DaemonTest, ChainMadeByAnotherUserIsMovedAside) {
  const std::string drive = Root() + "/drive";
  fs::create_directory(drive);
  ::chmod(drive.c_str(), 01777);
  const std::string run = drive + "/run";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ForkedNobody user([&]() -> std::string {
    if (::mkdir(run.c_str(), 0777) != 0 || ::chmod(run.c_str(), 0777) != 0 ||
        ::mkdir((run + "/tolvane-runas").c_str(), 0777) != 0) {
      return "mkdir failed";
    }
    std::ofstream(run + "/tolvane-runas/planted") << "nobody's";
    const int held = ::open((run + "/tolvane-runas").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) return "open failed";
    (void)!::write(ready[1], "r", 1);
    char c;
    if (::read(go[0], &c, 1) != 1) return "no go";
    // After the service's start: a new entry through the old descriptor.
    const int f = ::openat(held, "through-descriptor", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return f >= 0 ? "created" : "refused";
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << user.Result();
  const std::vector<std::pair<std::string, std::string>> env = {{"SystemDrive", drive},
                                                                 {"ProgramFiles", Root() + "/pf"}};
  const std::string socketDir = run + "/tolvane-runas";
  Child daemon({exe_, "local-daemon"}, env, false);
  const bool serving = WaitUntilServing(daemon.pid(), socketDir + "/runas.socket");
  (void)!::write(go[1], "g", 1);
  const std::string wrote = user.Result();
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0);
  ASSERT_TRUE(serving) << daemon.Err();

  for (const std::string& d : {run, socketDir}) {
    struct stat st{};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_uid, 0u) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  const std::vector<std::string> aside = EntriesStartingWith(drive, "run.untrusted-");
  ASSERT_EQ(aside.size(), 1u) << daemon.Err();
  const std::string moved = drive + "/" + aside[0];
  EXPECT_TRUE(fs::is_regular_file(moved + "/tolvane-runas/planted"));
  EXPECT_FALSE(fs::exists(socketDir + "/planted"));
  // The user's descriptor still names their own folder, now beside the chain.
  EXPECT_EQ(wrote, "created");
  EXPECT_TRUE(fs::exists(moved + "/tolvane-runas/through-descriptor"));
  EXPECT_FALSE(fs::exists(socketDir + "/through-descriptor"));
  EXPECT_NE(daemon.Err().find("WARN moved aside a socket directory that was not the service's own path=" + run +
                              " moved_to=" + moved + " reason=\"not owned by root\""),
            std::string::npos)
      << daemon.Err();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// Whether the child has ended, without reaping it.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// An unprivileged user races the server's start in a root that everyone may
// write: as soon as the server has made a directory there, it is swapped
// for a link to a root-only file, so that a change of mode meant for the
// directory lands on the file. The file must keep its mode through every
// start.
TEST_F(DaemonTest, RacingUserCannotRedirectTheDirectoryChain) {
  const std::string drive = Root() + "/drive";
  const std::string secret = Root() + "/secret";
  fs::create_directory(drive);
  ::chmod(drive.c_str(), 0777);
  std::ofstream(secret) << "root only";
  ::chmod(secret.c_str(), 0600);

  const pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::chdir(drive.c_str()) != 0 ||
        ::symlink(secret.c_str(), "lnk") != 0) {
      ::_exit(3);
    }
    for (unsigned n = 0;; ++n) {
      // Only succeeds once "run" exists: the server has just made it.
      if (::renameat2(AT_FDCWD, "run", AT_FDCWD, "lnk", RENAME_EXCHANGE) != 0) continue;
      // Keep the link in place a little longer.
      for (int spin = 0; spin < 200; ++spin) ::sched_yield();
      char stash[32];
      std::snprintf(stash, sizeof stash, "gone%u", n);
      (void)::rename("lnk", stash);  // the server's directory, out of the way
      (void)::rename("run", "lnk");  // the link back, "run" free again
    }
  }

  const std::vector<std::pair<std::string, std::string>> env = {{"SystemDrive", drive},
                                                                 {"ProgramFiles", Root() + "/pf"}};
  // The unguarded walk lost within a few starts; under the sanitizer each
  // start is many times slower, so fewer are tried there.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kStarts = 60;
#else
  constexpr int kStarts = 300;
#endif
  struct stat st{};
  int starts = 0;
  for (; starts < kStarts; ++starts) {
    Child daemon({exe_, "local-daemon"}, env, false);
    for (int i = 0; i < 2000 && !Ended(daemon.pid()) && !CatchesSigint(daemon.pid()); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    daemon.Signal(SIGINT);
    daemon.Wait();
    ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
    if ((st.st_mode & 07777) != 0600) break;
  }
  ::kill(attacker, SIGKILL);
  int status = 0;
  ::waitpid(attacker, &status, 0);
  EXPECT_FALSE(WIFEXITED(status)) << "the attacker could not start: " << WEXITSTATUS(status);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode changed at start " << starts;
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
