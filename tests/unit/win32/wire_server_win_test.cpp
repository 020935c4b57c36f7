// The Windows build's server and client serving real requests under Wine,
// which has no AF_UNIX: the product's server code (http::Server, the
// connection loop on the I/O completion port, request threads, the body
// watch, the product's router with /ping and /run, the run handler with
// handle duplication and launch) listens on loopback TCP in the test
// process, and the product's client code (the start-up, the dispatch,
// exec, run, is-installed, HttpClient) runs in a child process
// (tests/fixtures/tcp_client_win.cpp) whose connections go there. The peer
// of a connection is named as the AF_UNIX socket would name it: each child
// connects from a loopback address of its own, recorded with its process
// id before it runs (it is created suspended).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "os/image.h"
#include "os/launch.h"
#include "os/peer.h"
#include "os/win32/wide_win.h"
#include "protocol/payload.h"
#include "server/daemon.h"
#include "server/http.h"
#include "support/corpora.h"
#include "support/signed_sample_win.h"
#include "support/spawn_win.h"
#include "support/tempdir.h"
#include "util/cmdline.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = server::http;
using asio::ip::tcp;
using testing_support::ReadFileBytes;

// The test's peers: a loopback address for each client process, and the
// process that connects from it.
class Peers {
 public:
  // A loopback address of its own for the next client.
  std::string Next() {
    std::lock_guard lock(mutex_);
    ++last_;
    return "127.1." + std::to_string(last_ / 250) + "." + std::to_string(1 + last_ % 250);
  }
  void Add(const std::string& address, std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    byAddress_[address] = pid;
  }

  // The lookup the server asks at each accept, as the product asks the
  // socket: by the address the connection comes from.
  http::PeerLookup Lookup() {
    return [this](http::Socket& sock) -> util::Result<std::uint32_t> {
      sockaddr_in peer{};
      int len = sizeof peer;
      if (getpeername(static_cast<SOCKET>(sock.native_handle()), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        return util::Fail("getpeername failed");
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::lock_guard lock(mutex_);
      const auto it = byAddress_.find(text);
      if (it == byAddress_.end()) return util::Fail(std::string("no client of the test connects from ") + text);
      return it->second;
    };
  }

 private:
  std::mutex mutex_;
  int last_ = 0;
  std::map<std::string, std::uint32_t> byAddress_;
};

// The server on an ephemeral loopback port, served from a thread of its own
// as ListenAndServe serves the socket; closed and waited for at the end.
class WireServer {
 public:
  WireServer(std::shared_ptr<const http::Router> router, http::PeerLookup lookup) {
    // The server's generic acceptor, opened as TCP: the test's own choice.
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    sockaddr_in bound{};
    int len = sizeof bound;
    getsockname(static_cast<SOCKET>(acceptor_.native_handle()), reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this, router = std::move(router), lookup = std::move(lookup)] {
      http::Server server(router, lookup);
      // Ends with the acceptor's closing at the end of the test.
      (void)server.Serve(ioc_, acceptor_, "tcp 127.0.0.1");
    });
  }
  ~WireServer() {
    asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned short Port() const { return port_; }

 private:
  asio::io_context ioc_{1};
  http::Acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;
};

// A client process: the product's client code over the test's TCP.
struct Client {
  os::OwnedHandle process;
  // Its first thread while it is held before it runs.
  os::OwnedHandle held;
  std::uint32_t pid = 0;
  fs::path out, err;

  // Lets a held client run.
  void Release() {
    ResumeThread(held.get());
    held = os::OwnedHandle();
  }

  // Waits for it to end; its exit status.
  int Wait() const {
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
  }
  std::string Out() const { return ReadFileBytes(out.string()); }
  std::string Err() const { return ReadFileBytes(err.string()); }
};

// How a client is started.
struct ClientOptions {
  // Its standard input (the null device when empty).
  fs::path in;
  // Whom its connections name as their peer (itself when none).
  std::optional<std::uint32_t> namedAs;
  // Sees its process id before it runs.
  std::function<void(std::uint32_t)> beforeRun;
  // It is kept from running until Release.
  bool hold = false;
  // A file it opens and names in CHANNEL, as a caller hands a channel.
  fs::path channel;
  // Its standard output (a file of the test's when empty).
  fs::path out;
};

class WireServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::CopySignedSample(sample_)) GTEST_SKIP() << "the sample is not signed (no signing key)";
    fs::copy_file(sample_, unsigned_);
    ASSERT_TRUE(testing_support::PrepareProgramCopiesIn(service_.path()));
  }


  // Starts the client of the server at `server` with the product's words,
  // standard output and error into files.
  Client Start(const std::string& server, const std::vector<std::string>& words, const ClientOptions& how = {}) {
    const int n = ++started_;
    Client c;
    c.out = how.out.empty() ? dir_.path() / ("out-" + std::to_string(n)) : how.out;
    c.err = dir_.path() / ("err-" + std::to_string(n));
    const std::string from = peers_.Next();
    testing_support::SpawnOptions options;
    options.args = words;
    options.env = {{"TOLVANE_TEST_SERVER", server}, {"TOLVANE_TEST_FROM", from}};
    if (!how.channel.empty()) options.env.emplace_back("TOLVANE_TEST_CHANNEL", how.channel.string());
    PROCESS_INFORMATION pi{};
    const bool ok = testing_support::StartChild(client_, options, how.in, c.out, c.err, CREATE_SUSPENDED, pi);
    EXPECT_TRUE(ok) << GetLastError();
    if (!ok) return c;
    // Named before it can connect.
    peers_.Add(from, how.namedAs.value_or(pi.dwProcessId));
    if (how.beforeRun) how.beforeRun(pi.dwProcessId);
    c.process = os::OwnedHandle(pi.hProcess);
    c.held = os::OwnedHandle(pi.hThread);
    c.pid = pi.dwProcessId;
    if (!how.hold) c.Release();
    return c;
  }

  // The raw bytes a client sends (made for its process id), and all it
  // receives until the server closes, each Date header's value replaced by
  // "D".
  std::string Raw(const WireServer& server, const std::function<std::string(std::uint32_t pid)>& bytesFor) {
    const fs::path request = dir_.path() / ("request-" + std::to_string(++started_));
    ClientOptions how;
    how.beforeRun = [&](std::uint32_t pid) {
      const std::string bytes = bytesFor(pid);
      FILE* f = _wfopen(request.wstring().c_str(), L"wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    };
    const Client c = Start(server.Address(), {"raw", request.string()}, how);
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    return std::regex_replace(c.Out(), std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  }

  std::string Report(const std::string& name) const { return (dir_.path() / name).string(); }

  testing_support::TempDir dir_;
  testing_support::TempDir service_;
  fs::path sample_ = dir_.path() / "sample.exe";
  fs::path unsigned_ = dir_.path() / "unsigned.exe";
  std::string client_ = testing_support::HostPath(TOLVANE_TCP_CLIENT);
  Peers peers_;
  std::atomic<int> started_{0};
  std::shared_ptr<const http::Router> product_ = server::handler(server::ProductRunHandler());
};

// /ping's answer, which names the pseudoconsole where the system has one.
std::string PingAnswer(bool closing) {
  return std::string("HTTP/1.1 204 No Content\r\nDate: D\r\n") +
         (os::PseudoConsoleAvailable() ? "Tolvane-Pseudo-Console: yes\r\n" : "") +
         (closing ? "Connection: close\r\n" : "") + "\r\n";
}

TEST_F(WireServerTest, AnswersOnTheLoopKeptAliveAndPipelined) {
  WireServer server(product_, peers_.Lookup());
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: tolvane-runas\r\n\r\n";
  const std::string lastPing = "GET /ping HTTP/1.1\r\nHost: tolvane-runas\r\nConnection: close\r\n\r\n";
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: D\r\nContent-Length: 19\r\n\r\n";
  const std::string badRecord = "POST /run HTTP/1.1\r\nHost: tolvane-runas\r\nContent-Length: 1\r\n\r\n]";
  const struct {
    const char* name;
    std::string sent;
    std::string answers;
  } cases[] = {
      {"one ping, answered on the loop", lastPing, PingAnswer(true)},
      {"kept alive", ping + ping + lastPing, PingAnswer(false) + PingAnswer(false) + PingAnswer(true)},
      // 404 from a request's thread: HEAD gets the headers alone, and the
      // connection stays in step for the ping after it.
      {"HEAD", "HEAD /missing HTTP/1.1\r\nHost: tolvane-runas\r\n\r\n" + lastPing, notFound + PingAnswer(true)},
      {"GET of the same", "GET /missing HTTP/1.1\r\nHost: tolvane-runas\r\n\r\n" + lastPing,
       notFound + "404 page not found\n" + PingAnswer(true)},
      // A record that is no JSON: 400 from the run handler's thread; the
      // pings sent behind it wait for it.
      // The server's own answers, after which it closes the connection,
      // carry Date and Content-Length too.
      {"a head that is no HTTP", ping + "NOT HTTP\r\n\r\n",
       PingAnswer(false) +
           "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: 15\r\n"
           "Connection: close\r\n\r\n400 Bad Request"},
      {"pipelined behind a run", ping + badRecord + ping + lastPing,
       PingAnswer(false) +
           "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: 30\r\n"
           "\r\njson: syntax error at offset 0" +
           PingAnswer(false) + PingAnswer(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Raw(server, [&](std::uint32_t) { return c.sent; }), c.answers);
  }
}

// A /run record sent raw, with more body behind it and a pipelined ping:
// the program runs while the watch drops the rest of the body, the 200
// carries the exit code, and the ping behind it is answered after it.
TEST_F(WireServerTest, TheExitCodeHeaderOfARawRun) {
  WireServer server(product_, peers_.Lookup());
  const std::string answers = Raw(server, [&](std::uint32_t pid) {
    protocol::RunPayload p;
    p.Executable = sample_.string();
    p.Arguments = {p.Executable, "exit", "3"};
    p.WorkingDir = dir_.path().string();
    p.ProcessID = pid;
    p.Stdin = p.Stdout = p.Stderr = ~std::uint64_t{0};  // none: the null device
    const std::string record = protocol::EncodeRunPayload(p);
    const std::string rest = " and more of the body, never read";
    return "POST /run HTTP/1.1\r\nHost: tolvane-runas\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(record.size() + rest.size()) + "\r\n\r\n" + record + rest +
           "GET /ping HTTP/1.1\r\nHost: tolvane-runas\r\nConnection: close\r\n\r\n";
  });
  EXPECT_EQ(answers, std::string("HTTP/1.1 200 OK\r\nDate: D\r\nTolvane-Exit-Code: 3\r\nContent-Length: 0\r\n\r\n") +
                         PingAnswer(true));
}

TEST_F(WireServerTest, IsInstalledAsksThePing) {
  std::string closed;
  {
    WireServer gone(product_, peers_.Lookup());
    closed = gone.Address();
  }
  WireServer server(product_, peers_.Lookup());
  const struct {
    std::string address;
    int status;
    std::string err;  // its start
  } cases[] = {
      {server.Address(), 0, ""},
      {closed, 128, "Get \"http://tolvane-runas/ping\": dial tcp " + closed + ": connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Client client = Start(c.address, {"is-installed"});
    EXPECT_EQ(client.Wait(), c.status) << client.Err();
    EXPECT_TRUE(client.Err().starts_with(c.err) && (c.err.empty() == client.Err().empty())) << client.Err();
  }
}

TEST_F(WireServerTest, RunsTheSignedProgramOnTheCallersHandles) {
  WireServer server(product_, peers_.Lookup());
  const fs::path input = dir_.path() / "input.txt";
  {
    FILE* f = _wfopen(input.wstring().c_str(), L"wb");
    std::fputs("from the caller's standard input\n", f);
    std::fclose(f);
  }
  const std::string sample = sample_.string();
  const fs::path channel = dir_.path() / "channel.txt";
  const struct {
    std::vector<std::string> words;
    int status;
    std::string out, err;
    fs::path channel;  // the caller's CHANNEL, when it has one
  } cases[] = {
      {{"exec", sample, "echo"}, 0, "from the caller's standard input\n", ""},
      {{"exec", sample, "err", "to the caller's standard error"}, 0, "out", "to the caller's standard error"},
      {{"exec", sample, "channel", "through the caller's channel"}, 0, "", "", channel},
      // exec succeeds whatever the code; run ends with it, all 32 bits.
      {{"exec", sample, "exit", "7"}, 0, "", ""},
      {{"run", sample, "exit", "7"}, 7, "", ""},
      {{"run", sample, "exit", "70000"}, 70000, "", ""},
      {{"run", sample, "exit", "0"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::ComposeCommandLine(c.words));
    const Client client = Start(server.Address(), c.words, {.in = input, .channel = c.channel});
    EXPECT_EQ(client.Wait(), c.status) << client.Err();
    EXPECT_EQ(client.Out(), c.out);
    EXPECT_EQ(client.Err(), c.err);
    if (!c.channel.empty()) {
      EXPECT_EQ(ReadFileBytes(c.channel.string()), "through the caller's channel");
    }
  }
}

// The server end of a named pipe of the test's; a client started with its
// path as a standard stream has the other end.
struct TestPipe {
  TestPipe(const std::string& name, DWORD direction)
      : path(L"\\\\.\\pipe\\tolvane-wire-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             *os::win32::ToWide(name)),
        server(CreateNamedPipeW(path.c_str(), direction, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr)) {}
  std::wstring path;
  os::OwnedHandle server;
};

// The program's standard streams are the very pipes the caller has: what
// the test writes into the caller's input comes back through its output.
TEST_F(WireServerTest, RunsOnTheCallersPipes) {
  WireServer server(product_, peers_.Lookup());
  TestPipe in("in", PIPE_ACCESS_OUTBOUND);
  TestPipe out("out", PIPE_ACCESS_INBOUND);
  ASSERT_TRUE(in.server && out.server) << GetLastError();
  const Client client = Start(server.Address(), {"run", sample_.string(), "echo"}, {.in = in.path, .out = out.path});
  const std::string sent = "through the caller's pipes\n";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(in.server.get(), sent.data(), static_cast<DWORD>(sent.size()), &n, nullptr));
  in.server = os::OwnedHandle();  // the end of the input
  std::string got;
  char buf[4096];
  while (ReadFile(out.server.get(), buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  EXPECT_EQ(got, sent);
}

// The two commands that send a run, and the status each ends with when the
// service refuses it.
constexpr struct {
  const char* word;
  int status;
} kRefusedBy[] = {{"exec", 128}, {"run", 125}};

TEST_F(WireServerTest, RefusesAnUnsignedProgram) {
  WireServer server(product_, peers_.Lookup());
  const std::string report = Report("unsigned-ran.txt");
  for (const auto& c : kRefusedBy) {
    SCOPED_TRACE(c.word);
    const Client client = Start(server.Address(), {c.word, unsigned_.string(), "handles", report});
    EXPECT_EQ(client.Wait(), c.status);
    const std::string expected = "remote respond 403: verify executable sign: open " + unsigned_.string() + ".sign: ";
    EXPECT_TRUE(client.Err().starts_with(expected)) << client.Err();
    EXPECT_FALSE(fs::exists(report)) << "the unsigned program ran";
  }
}

// A signed program that imports a DLL no system holds, that DLL in the
// caller's working directory and beside the program: the product's client
// gets the refusal naming the DLL, and the DLL never loads (it would leave
// its mark beside itself).
TEST_F(WireServerTest, RefusesAProgramThatImportsADllOfNoSystem) {
  const fs::path importer(testing_support::HostPath(TOLVANE_PHANTOM_IMPORTER));
  if (!fs::exists(importer.string() + ".sign")) GTEST_SKIP() << "the phantom programs are not signed";
  const fs::path program = dir_.path() / "importer" / "phantom_importer.exe";
  const fs::path working = dir_.path() / "working";
  fs::create_directories(program.parent_path());
  fs::create_directories(working);
  fs::copy_file(importer, program);
  fs::copy_file(importer.string() + ".sign", program.string() + ".sign");
  for (const fs::path& folder : {program.parent_path(), working}) {
    fs::copy_file(testing_support::HostPath(TOLVANE_PHANTOM_DLL), folder / "tolvane-phantom.dll");
  }
  WireServer server(product_, peers_.Lookup());
  for (const auto& c : kRefusedBy) {
    SCOPED_TRACE(c.word);
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(working.wstring().c_str()));
    const Client client = Start(server.Address(), {c.word, program.string()});
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(client.Wait(), c.status);
    EXPECT_EQ(client.Err(),
              "remote respond 403: verify executable sign: the program imports tolvane-phantom.dll, which is neither "
              "in the system folders nor beside the program in a folder that only administrators can change (the "
              "working directory and PATH would be searched for it)\n");
    EXPECT_EQ(client.Out(), "");
    EXPECT_FALSE(fs::exists(working / "tolvane-phantom-loaded"));
    EXPECT_FALSE(fs::exists(program.parent_path() / "tolvane-phantom-loaded"));
  }
}

// The run handler takes handles only from the connection's peer: a client
// whose connection names another process (here the test's own) is refused
// before anything of either process is taken, and the program never runs.
TEST_F(WireServerTest, RefusesACallerThatIsNotThePeer) {
  WireServer server(product_, peers_.Lookup());
  const std::string report = Report("not-peer-ran.txt");
  const Client client =
      Start(server.Address(), {"exec", sample_.string(), "handles", report}, {.namedAs = GetCurrentProcessId()});
  EXPECT_EQ(client.Wait(), 128);
  const std::string expected = "remote respond 403: process " + std::to_string(client.pid) +
                               " is not the peer of this connection (peer: " + std::to_string(GetCurrentProcessId()) +
                               ")\n";
  EXPECT_EQ(client.Err(), expected);
  EXPECT_FALSE(fs::exists(report)) << "the program ran";
}

// The process id the sample wrote into `file` once it runs; 0 until then.
DWORD PidIn(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  std::getline(in, text);
  return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
}

TEST_F(WireServerTest, AClientThatGoesAwayEndsTheProgram) {
  WireServer server(product_, peers_.Lookup());
  const std::string pidFile = Report("program.pid");
  const Client client = Start(server.Address(), {"exec", sample_.string(), "wait", pidFile});
  // The sample writes its id, then sleeps two minutes.
  DWORD pid = 0;
  for (int i = 0; i < 600 && pid == 0; ++i) {
    if (WaitForSingleObject(client.process.get(), 0) == WAIT_OBJECT_0) break;
    pid = PidIn(pidFile);
    if (pid == 0) Sleep(100);
  }
  ASSERT_NE(pid, 0u) << "the program never ran: " << client.Err();
  const os::OwnedHandle program(OpenProcess(SYNCHRONIZE, FALSE, pid));
  ASSERT_NE(program.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(program.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it ended by itself";
  ASSERT_TRUE(TerminateProcess(client.process.get(), 9));
  // Well before the two minutes of its sleep: the connection's end fired
  // the request's signal, which ended the program's job.
  EXPECT_EQ(WaitForSingleObject(program.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// Fifty clients made ready, then let go at once: each `run` gets its own
// program's exit code.
TEST_F(WireServerTest, FiftyRunsAtOnce) {
  WireServer server(product_, peers_.Lookup());
  constexpr int kRuns = 50;
  const auto begun = std::chrono::steady_clock::now();
  std::vector<Client> clients;
  for (int i = 0; i < kRuns; ++i) {
    clients.push_back(
        Start(server.Address(), {"run", sample_.string(), "exit", std::to_string(i)}, {.hold = true}));
  }
  const auto released = std::chrono::steady_clock::now();
  for (auto& c : clients) c.Release();
  std::vector<double> each;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i].Wait(), i) << clients[i].Err();
    FILETIME created, exited, kernel, user;
    GetProcessTimes(clients[i].process.get(), &created, &exited, &kernel, &user);
    each.push_back(static_cast<double>(os::ProcessTimeFromFileTime(exited.dwLowDateTime, exited.dwHighDateTime)));
  }
  const auto ended = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // When each client ended, after the first one did (100 ns units).
  std::sort(each.begin(), each.end());
  std::printf("50 runs at once over loopback TCP: wall %.0f ms from their release to the last client's end "
              "(making the 50 clients ready took %.0f ms); the clients ended within %.0f ms of the first, the "
              "median %.0f ms after it\n",
              ms(ended - released), ms(released - begun), (each.back() - each.front()) / 1e4,
              (each[each.size() / 2] - each.front()) / 1e4);
}

// The threads of this process that run now.
int ThreadsOfThisProcess() {
  const os::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  return n;
}

// A request's thread hands its connection back and may end at once (no
// more than 16 wait for a next request): the next head must still be read.
// On Windows an overlapped read started from a thread is cancelled when the
// thread ends, so the read is started on the loop.
TEST_F(WireServerTest, TheNextHeadIsReadAfterTheRequestsThreadHasEnded) {
  constexpr int kConnections = 24;
  // Holds every request until all have their thread, so that many threads
  // are let go at once and most of them end.
  std::mutex mutex;
  std::condition_variable all;
  int holding = 0;
  auto router = std::make_shared<http::Router>();
  int threadsHolding = 0;
  router->Handle("/hold", [&](http::Request&, http::Response& res) {
    std::unique_lock lock(mutex);
    if (++holding == kConnections) {
      threadsHolding = ThreadsOfThisProcess();
      all.notify_all();
    }
    all.wait(lock, [&] { return holding >= kConnections; });
    res.status = 200;
    res.body = "held";
  });
  WireServer server(router, [](http::Socket&) -> util::Result<std::uint32_t> { return GetCurrentProcessId(); });

  asio::io_context ioc;
  std::vector<tcp::socket> socks;
  for (int i = 0; i < kConnections; ++i) {
    socks.emplace_back(ioc);
    socks.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.Port()));
  }
  const std::string request = "GET /hold HTTP/1.1\r\nHost: tolvane-runas\r\n\r\n";
  const auto answerOf = [](tcp::socket& sock) {
    std::string got;
    boost::system::error_code ec;
    asio::read_until(sock, asio::dynamic_buffer(got), "held", ec);
    return ec ? "error: " + ec.message() : got.substr(0, got.find("\r\n"));
  };
  for (auto& s : socks) asio::write(s, asio::buffer(request));
  for (auto& s : socks) EXPECT_EQ(answerOf(s), "HTTP/1.1 200 OK");
  // The request threads beyond the 16 that may wait end now.
  int threadsNow = threadsHolding;
  for (int i = 0; i < 100 && threadsNow > threadsHolding - (kConnections - 16); ++i) {
    Sleep(50);
    threadsNow = ThreadsOfThisProcess();
  }
  ASSERT_LE(threadsNow, threadsHolding - (kConnections - 16)) << "the request threads did not end";
  {
    std::lock_guard lock(mutex);
    holding = kConnections;  // the second requests pass at once
  }
  for (auto& s : socks) asio::write(s, asio::buffer(request));
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answerOf(socks[i]), "HTTP/1.1 200 OK");
  }
}

}  // namespace
