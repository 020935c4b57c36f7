#include "server/run_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "os/dll_search.h"
#include "os/image.h"
#include "os/launch.h"
#include "os/let_go.h"
#include "os/peer.h"
#include "os/reach.h"
#include "os/stream.h"
#include "os/terminal.h"
#include "os/thread.h"
#include "os/volume.h"
#include "protocol/payload.h"
#include "server/environ.h"
#include "server/user_counts.h"
#include "sign/verify.h"
#include "util/scope.h"

namespace server {

namespace {

RunAnswer Failed(int status, util::Error e) { return {status, std::move(e)}; }

// The programs running now, each with its tree: ended at once when the
// service stops. `endings` counts the stops: a request that began before a
// stop and whose program started only after it (the stop came while the
// program was being started) ends that program itself.
struct RunningPrograms {
  std::mutex lock;
  std::set<std::shared_ptr<os::Process>> programs;
  std::uint64_t endings = 0;
};
RunningPrograms& running() {
  static RunningPrograms r;
  return r;
}
std::uint64_t endingsSoFar() {
  std::lock_guard lock(running().lock);
  return running().endings;
}

// The texts kept of the records being read, by user, across that user's
// requests: one user's unfinished records cannot take more than
// kMaxKeptBytesPerUser, whatever the number of requests.
UserCounts& keptTexts() {
  static UserCounts texts(kMaxKeptBytesPerUser);
  return texts;
}
// The bytes of the program copies held for each user's runs, being made
// or running: one user's copies cannot hold more than
// os::kMaxCopiedBytesPerUser at once, whatever the number of runs.
UserCounts& copiedBytes() {
  static UserCounts copies(os::kMaxCopiedBytesPerUser);
  return copies;
}
RunAnswer Failed(int status, std::string_view context, util::Error cause) {
  return {status, util::Error::Wrap(context, std::move(cause))};
}

// The program's standard stream `which` from the caller's handle `value`:
// the caller's (lent), or the null device where the caller has none. A
// value that no handle can have (a pseudo-handle) is refused without a
// system call.
util::Result<os::LentHandle> takeStandardHandle(const os::ClientProcess& client, std::uint64_t value,
                                                os::StdStream which) {
  if (os::KindOfHandleValue(value, os::NativeHandleStyle()) == os::HandleValueKind::None) {
    return os::LentHandle(TRY(os::OpenNullDevice(which)));
  }
  return client.Lend(value);
}

// How long a program that was ended (its client went away, the service
// stops) may take to end before it is let go: a process that is still
// there by then is held in the kernel by a file it is closing.
constexpr std::chrono::seconds kEndingGrace{2};

// Waits for the program, telling its stops to `stopped` (as
// os::Process::Wait does); once `told` (it was ended) has held for
// kEndingGrace and its process is still there, lets it go: nullopt.
std::optional<std::uint32_t> waitForProgram(os::Process& process, const std::function<bool()>& told,
                                           const std::function<void()>& stopped) {
  std::optional<std::chrono::steady_clock::time_point> since;
  while (!process.EndsWithin(std::chrono::milliseconds(100), stopped)) {
    if (!told()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!since) since = now;
    if (now - *since < kEndingGrace) continue;
    process.Leave();
    return std::nullopt;
  }
  auto code = process.Wait(stopped);
  if (!code) return std::nullopt;
  return *code;
}

// The steps of handleRun; `facts` gathers what they reached. Every file,
// process and handle taken here is closed by its owner when the steps end,
// on every way out.
RunAnswer runSteps(http::Request& request, RunFacts& facts, std::uint64_t endingsAtStart) {
  // 1. The record: one JSON value. What follows it is neither read here nor
  //    judged; the server drops it while it watches the connection for the
  //    client going away.
  //    Its texts count against what its user may have kept at once.
  bool overBudget = false;
  auto payload = protocol::DecodeRunPayload(request.readBody, [&](std::int64_t delta) {
    if (keptTexts().Add(request.peerUser, delta)) return true;
    overBudget = true;
    return false;
  });
  if (!payload) return Failed(overBudget ? 429 : 400, payload.error());
  request.watchRest();
  facts.program = payload->Executable;
  facts.workingDir = payload->WorkingDir;
  facts.argc = payload->Arguments.empty() ? 1 : payload->Arguments.size();
  //    A user whose runs left os::kMaxLetGoPerUser processes that have not
  //    ended yet (each holds a file of the caller's that does not answer)
  //    is refused until some have.
  if (os::LetGoOf(request.peerUser) >= os::kMaxLetGoPerUser) {
    RunAnswer refused = Failed(429, util::Error::New(os::LetGoBoundText()));
    refused.overLetGo = true;
    return refused;
  }

  // 2. The program file, unchangeable while open. Only a path on this
  //    machine's own volumes is opened: the service's account would present
  //    the machine's credentials to any other machine a path leads to.
  if (auto local = os::RequireLocalPath(payload->Executable); !local) {
    return Failed(400, "open executable", local.error());
  }
  //    It is found with the caller's own rights: the answer must not tell
  //    whether a file exists where the caller may not look.
  auto caller = os::PathCallerOf(request.peerSocket, payload->Executable);
  if (!caller) return Failed(400, "open executable", caller.error());
  auto file = exclusiveOpenExecutable(payload->Executable, *caller);
  if (!file) return Failed(400, "open executable", file.error());
  if (auto opened = file->FinalPath()) facts.program = std::move(*opened);

  // 3. Its signature, on that very file; the bytes go into the image that
  //    will be started. A copy's bytes count against what its user's
  //    copies may hold at once, until the image goes with this run.
  bool overCopies = false;
  VerifiedProgram verified = verifyProgram(
      *file, [done = request.done] { return done->Fired(); },
      [user = request.peerUser, &overCopies](std::int64_t delta) {
        if (copiedBytes().Add(user, delta)) return true;
        overCopies = true;
        return false;
      });
  facts.sha256 = verified.digest;
  if (!verified.image) return Failed(overCopies ? 429 : 403, std::move(verified.image).error());
  os::ProgramImage& image = *verified.image;

  // 4. The caller must be the process at the other end of the connection.
  if (!request.peerProcessId || *request.peerProcessId != payload->ProcessID) {
    const std::string peer =
        request.peerProcessId ? std::to_string(*request.peerProcessId) : request.peerProcessId.error().Message();
    return Failed(403, util::Error::New("process " + std::to_string(payload->ProcessID) +
                                        " is not the peer of this connection (peer: " + peer + ")"));
  }

  // 5. The client process, to take its handles: opened when the connection
  //    was accepted, still the process that connected, with the rights it
  //    had then.
  const std::string notPeer = "process " + std::to_string(payload->ProcessID) + " is not the peer of this connection";
  if (!request.peerProcess) {
    // Ended before the accept could open it: as one that ended later.
    if (request.peerProcess.error().Message() == os::kPeerEnded) return Failed(403, notPeer, request.peerProcess.error());
    return Failed(502, "open process", request.peerProcess.error());
  }
  const os::ClientProcess& client = **request.peerProcess;
  if (auto same = client.ConfirmPeer(); !same) return Failed(403, notPeer, same.error());

  // 6-8. Its standard handles; a stream it does not have is the null device.
  auto in = takeStandardHandle(client, payload->Stdin, os::StdStream::Input);
  if (!in) return Failed(502, "duplicate stdin handle", in.error());
  auto out = takeStandardHandle(client, payload->Stdout, os::StdStream::Output);
  if (!out) return Failed(502, "duplicate stdout handle", out.error());
  auto err = takeStandardHandle(client, payload->Stderr, os::StdStream::Error);
  if (!err) return Failed(502, "duplicate stderr handle", err.error());

  // The pipe of the console's later sizes, for a program on a pseudoconsole.
  std::optional<os::OwnedHandle> consoleSizes;
  const bool onPseudoConsole = payload->WantsPseudoConsole() && os::PseudoConsoleAvailable();
  if (onPseudoConsole && payload->ConsoleSizes != 0) {
    auto copy = client.Duplicate(payload->ConsoleSizes);
    if (!copy) return Failed(502, "duplicate console sizes handle", copy.error());
    consoleSizes = std::move(*copy);
  }

  // The caller's end of the job-control socket of a program on a terminal.
  std::optional<os::OwnedHandle> jobControl;
  if (payload->Terminal != 0 && os::TerminalSessionsAvailable()) {
    auto copy = client.TakeLocalSocket(payload->Terminal);
    if (!copy) return Failed(502, "duplicate terminal handle", copy.error());
    jobControl = std::move(*copy);
  }

  // 9-10. The environment, with the channel.
  std::vector<std::string> env = os::CurrentEnvironment();
  std::optional<os::LentHandle> channel;
  if (payload->Channel != 0) {
    auto copy = client.Lend(payload->Channel);
    if (!copy) return Failed(502, "duplicate channel handle", copy.error());
    channel = std::move(*copy);
    env.push_back("CHANNEL=" + std::to_string(os::ChannelValueInProgram(*channel)));
  }
  // A change of the client while its handles were taken (it executed a
  // set-id program) makes them suspect: they are closed on the way out.
  // What is lent is taken, and the client confirmed, as the program starts.
  const bool lent = in->Lent() || out->Lent() || err->Lent() || (channel && channel->Lent());
  if (!lent) {
    if (auto same = client.ConfirmPeer(); !same) return Failed(403, notPeer, same.error());
  }

  // 11. Start exactly the verified file, in a directory on a local volume.
  if (auto local = os::RequireLocalPath(payload->WorkingDir); !local) {
    return Failed(502, "start executable", local.error());
  }
  os::LaunchOptions o;
  o.path = os::AbsolutePath(payload->Executable).value_or(payload->Executable);
  //     The working directory is found and entered with the caller's rights
  //     too, and the program starts in what was found.
  os::OwnedHandle workingDir;
  if (!payload->WorkingDir.empty()) {
    auto located = os::LocateWorkingDirectory(request.peerSocket, payload->WorkingDir);
    if (!located) return Failed(502, "start executable", util::Error::Wrap("fork/exec " + o.path, located.error()));
    workingDir = std::move(*located);
  }
  o.workingDirHandle = workingDir.get();
  o.image = image.Handle();
  o.args = payload->Arguments.empty() ? std::vector<std::string>{payload->Executable} : payload->Arguments;
  o.workingDir = payload->WorkingDir;
  // PATH keeps only folders that nobody but the system's administrators can
  // change: the loader searches them for the program's DLLs.
  o.env = os::ProtectSearchPath(CompleteEnvironment(env, {os::EnvironmentNamesFoldCase(), os::SystemRootForChildren()}));
  o.stdIn = in->Own();
  o.stdOut = out->Own();
  o.stdErr = err->Own();
  o.lent[0] = in->Lent();
  o.lent[1] = out->Lent();
  o.lent[2] = err->Lent();
  if (channel) {
    if (channel->Lent()) {
      o.lent[3] = channel->Lent();
    } else {
      o.channel = channel->Own();
    }
  }
  // What is lent is taken as the program starts: the caller is confirmed
  // again once it has been.
  o.lender = &client;
  std::optional<util::Error> changed;
  o.lenderChanged = [&](util::Error why) { changed = std::move(why); };
  o.ownTree = true;
  o.owner = request.peerUser;
  o.systemLibrariesFirst = true;
  // The caller's standard handles are a console: the program gets a
  // pseudoconsole of that console's size on the caller's pipes.
  if (onPseudoConsole) o.pseudoConsole = os::ConsoleSize{payload->ConsoleColumns, payload->ConsoleRows};
  // The caller's terminal streams are a pseudo-terminal it opened: the
  // program leads a session on it.
  o.terminal = jobControl.has_value();
  auto started = os::Launch(o);
  if (!started && changed) return Failed(403, notPeer, *changed);
  if (!started) return Failed(502, "start executable", started.error());
  // The service's copies of the caller's handles (Windows; Linux lends
  // them, and holds none) go as soon as the program holds its own: the
  // last handle of a caller's file is then the program's, whose close may
  // wait on the file's system (a file system that stops answering) without
  // holding this request.
  *in = os::LentHandle(os::OwnedHandle());
  *out = os::LentHandle(os::OwnedHandle());
  *err = os::LentHandle(os::OwnedHandle());
  channel.reset();
  auto process = std::make_shared<os::Process>(std::move(*started));
  {
    std::lock_guard lock(running().lock);
    running().programs.insert(process);
    // The service stopped while the program was being started.
    if (running().endings != endingsAtStart) process->Terminate();
  }
  auto forget = util::scope_exit([&] {
    std::lock_guard lock(running().lock);
    running().programs.erase(process);
  });

  // 12. The watcher ends the program when the request's lifetime ends
  //     first (the client went away); then wait for the program.
  auto done = request.done;
  auto watcher = os::StartDetachedThread([done, process] {
    done->Wait();
    process->Terminate();  // nothing happens once the program has ended
  });
  if (!watcher) process->Terminate();  // without a watcher nobody could end it
  // The console's later sizes go to the pseudoconsole until the program
  // has ended; a size that cannot be applied leaves the console as it is.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto stopRelay = util::scope_exit([&] { *ended = true; });
  if (consoleSizes) {
    auto pipe = std::make_shared<os::OwnedHandle>(std::move(*consoleSizes));
    (void)os::StartDetachedThread([pipe, process, ended] {
      RelayConsoleSizes(
          pipe->get(), [&](protocol::ConsoleSizeRecord size) { (void)process->ResizeConsole({size.columns, size.rows}); },
          [&] { return ended->load(); });
    });
  }
  // A program on a terminal stopped by Ctrl+Z stops its caller too; the
  // caller going on (fg, bg) continues it.
  std::function<void()> stopped;
  if (jobControl) {
    auto socket = std::make_shared<os::OwnedHandle>(std::move(*jobControl));
    (void)os::StartDetachedThread([socket, process, ended] {
      RelayJobControl(
          socket->get(),
          [&](char message) {
            if (message == os::kContinueProgram) process->Continue();
            if (message == os::kSuspendProgram) process->Suspend();
          },
          [&] { return ended->load(); });
    });
    stopped = [socket] { (void)os::SendJobControl(socket->get(), os::kProgramStopped); };
  }
  RunAnswer ran(200, std::nullopt);
  // A program that cannot end (its process closes a caller's file that
  // never answers) holds neither the answer nor the record once it was
  // ended: the record says it was let go.
  ran.exitCode =
      waitForProgram(*process, [&] { return done->Fired() || endingsSoFar() != endingsAtStart; }, stopped);
  if (!ran.exitCode) ran.letGo = true;
  return ran;
}

}  // namespace

util::Result<os::File> exclusiveOpenExecutable(const std::string& path, const std::optional<os::FileSystemCaller>& as) {
  return os::File::OpenProgram(path, as);
}

VerifiedProgram verifyProgram(os::File& file, const std::function<bool()>& callerGone, os::CopyBudget copies) {
  const std::string_view context = "verify executable sign";
  auto image = os::ProgramImage::Create(file, std::move(copies));
  if (!image) return {util::WrapFail(context, image.error()), std::nullopt};
  // A caller who goes away stops a copy (which costs memory or disk space
  // that belongs to nobody until the program starts) at its next piece.
  util::StoppableSink whileCallerStays(*image, callerGone, "the client went away");
  util::Sink& into = image->InPlace() ? static_cast<util::Sink&>(*image) : whileCallerStays;
  const sign::CopyResult verified = sign::VerifyOnCopy(into, file);
  if (!verified.Ok()) return {util::WrapFail(context, *verified.error), verified.digest};
  if (auto sealed = image->Seal(); !sealed) return {util::WrapFail(context, sealed.error()), verified.digest};
  // No DLL it needs may come from the working directory or PATH, which the
  // loader searches after the program's folder and the system's.
  if (auto safe = os::RequireSafeImports(*image); !safe) return {util::WrapFail(context, safe.error()), verified.digest};
  return {std::move(image), verified.digest};
}

void RelayConsoleSizes(os::NativeHandle pipe, const std::function<void(protocol::ConsoleSizeRecord)>& resize,
                       const std::function<bool()>& ended) {
  protocol::ConsoleSizeReader reader;
  char buf[64];
  std::chrono::milliseconds pause{1};
  while (!ended()) {
    auto held = os::PipeBytesAvailable(pipe);
    if (!held) return;
    if (*held == 0) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kConsoleSizePoll);
      continue;
    }
    auto got = os::ReadHandle(pipe, buf, std::min(*held, sizeof buf));
    if (!got || *got == 0) return;
    pause = std::chrono::milliseconds{1};
    reader.Feed(buf, *got, resize);
  }
}

void RelayJobControl(os::NativeHandle socket, const std::function<void(char)>& act,
                     const std::function<bool()>& ended) {
  while (!ended()) {
    auto message = os::ReceiveJobControl(socket, kConsoleSizePoll);
    if (!message || *message == '\0') return;
    if (*message) act(**message);
  }
}

void EndRunningPrograms() {
  std::lock_guard lock(running().lock);
  ++running().endings;
  for (const auto& p : running().programs) p->Terminate();
}

RunAnswer handleRun(http::Request& request) {
  const std::uint64_t endingsAtStart = endingsSoFar();
  RunFacts facts;
  RunAnswer answer = runSteps(request, facts, endingsAtStart);
  answer.facts = std::move(facts);
  return answer;
}

}  // namespace server
