#include "client/exec.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/admin_probe.h"
#include "client/client.h"
#include "client/pipe.h"
#include "os/env.h"
#include "os/handle.h"
#include "os/launch.h"
#include "os/process.h"
#include "os/stream.h"
#include "protocol/payload.h"
#include "protocol/wire.h"
#include "util/close.h"
#include "util/log.h"
#include "util/scope.h"
#include "util/startup.h"
#include "util/utf.h"

namespace client {

std::uint64_t ParseChannel(std::optional<std::string_view> value) {
  if (!value || value->empty()) return 0;
  if (value->find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t n = 0;
  const auto r = std::from_chars(value->data(), value->data() + value->size(), n);
  if (r.ec != std::errc() || r.ptr != value->data() + value->size()) return 0;  // out of range
  return n;
}

std::string ExitStatusText(std::uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return std::string("exit status 0x") + hex;
}

util::Result<std::uint32_t> ParseExitCode(std::optional<std::string_view> value) {
  if (!value) return util::Fail("service sent no exit code: it may be older than this runner");
  std::uint32_t code = 0;
  const auto r = std::from_chars(value->data(), value->data() + value->size(), code);
  if (value->empty() || value->find_first_not_of("0123456789") != std::string_view::npos || r.ec != std::errc() ||
      r.ptr != value->data() + value->size()) {
    const std::string shown = util::log::NeedsQuoting(*value) ? util::log::Quote(*value) : std::string(*value);
    return util::Fail("service sent an invalid exit code: " + shown);
  }
  return code;
}

util::Error RemoteError(int status, std::string_view body) {
  return util::Error::New("remote respond " + std::to_string(status) + ": " + std::string(util::TrimSpace(body)));
}

namespace {

std::uint64_t ChannelFromEnvironment() {
  const auto value = os::Getenv("CHANNEL");
  return ParseChannel(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// This process's standard stream `which` for a program it starts, or, when
// it has none, the null device, opened into `device` (a program without a
// standard input would take the first file it opens for one).
util::Result<os::NativeHandle> streamForProgram(os::StdStream which, os::OwnedHandle& device) {
  const os::NativeHandle own = os::StandardHandle(which);
  if (os::HandleTraits::IsValid(own)) return own;
  device = TRY(os::OpenNullDevice(which));
  return device.get();
}

// With administrator rights: start the program here, on this process's own
// standard handles, and wait for it; its exit code.
util::Result<std::uint32_t> startDirect(const std::vector<std::string>& words) {
  os::LaunchOptions o;
  o.path = words[2];
  o.args.assign(words.begin() + 2, words.end());
  o.env = os::CurrentEnvironment();
  os::OwnedHandle nullIn, nullOut, nullErr;
  o.stdIn = TRY(streamForProgram(os::StdStream::Input, nullIn));
  o.stdOut = TRY(streamForProgram(os::StdStream::Output, nullOut));
  o.stdErr = TRY(streamForProgram(os::StdStream::Error, nullErr));
  if (const std::uint64_t channel = ChannelFromEnvironment(); channel != 0) o.channel = os::HandleFromValue(channel);
  os::Process process = TRY(os::Launch(o));
  return process.Wait();
}

// Without: the service starts the program with this process's handles; the
// exit-code header of its 200 answer, if any.
// Whether the service starts a program on a pseudoconsole (its /ping
// answer says so); an older one does not.
bool servesPseudoConsoles() {
  auto res = runClient().Get(RunURL("/ping"));
  if (!res) return false;
  auto closeBody = util::scope_exit([&] { util::CloseSilent(*res); });
  return res->status == 204 && res->Header(protocol::kPseudoConsoleHeader) == "yes";
}

util::Result<std::optional<std::string>> startThroughService(const std::vector<std::string>& words) {
  initializePipe(servesPseudoConsoles);
  // Once the answer has come, the program's output is passed on to its end
  // before the command returns; the console gets its modes back whatever
  // the outcome.
  auto finish = util::scope_exit([] { finishRelays(); });
  protocol::RunPayload payload;
  payload.WorkingDir = TRY(os::CurrentDirectory());
  payload.Channel = ChannelFromEnvironment();
  payload.ProcessID = os::CurrentProcessId();
  payload.Stdin = os::StreamValue(StandardInput().handle);
  payload.Stdout = os::StreamValue(StandardOutput().handle);
  payload.Stderr = os::StreamValue(StandardError().handle);
  payload.Executable = words[2];
  payload.Arguments.assign(words.begin() + 2, words.end());
  if (const auto size = PseudoConsoleSize()) {
    payload.ConsoleColumns = size->columns;
    payload.ConsoleRows = size->rows;
  }
  if (const auto sizes = ConsoleSizesPipe()) payload.ConsoleSizes = os::HandleValue(*sizes);
  if (const auto control = TerminalControl()) payload.Terminal = os::HandleValue(*control);

  ClientResponse res = TRY(runClient().Post(RunURL("/run"), "application/json", protocol::EncodeRunPayload(payload)));
  auto closeBody = util::scope_exit([&] { util::CloseSilent(res); });
  if (res.status / 100 == 2) return res.Header(protocol::kExitCodeHeader);
  const std::string body = TRY(res.ReadBody());
  return util::Fail(RemoteError(res.status, body));
}

}  // namespace

util::Result<void> Exec() {
  const std::vector<std::string>& words = util::CommandLine();
  if (words.size() < 3) return util::Fail("invalid arguments");
  if (common::isAdmin()) {
    const std::uint32_t code = TRY(startDirect(words));
    if (code != 0) return util::Fail(ExitStatusText(code));
    return {};
  }
  TRY(startThroughService(words));
  return {};
}

util::Result<void> Run() {
  const std::vector<std::string>& words = util::CommandLine();
  if (words.size() < 3) return util::Fail("invalid arguments");
  std::uint32_t code = 0;
  if (common::isAdmin()) {
    code = TRY(startDirect(words));
  } else {
    const std::optional<std::string> header = TRY(startThroughService(words));
    code = TRY(ParseExitCode(header ? std::optional<std::string_view>(*header) : std::nullopt));
  }
  std::_Exit(static_cast<int>(os::ProcessStatusOf(code)));
}

}  // namespace client
