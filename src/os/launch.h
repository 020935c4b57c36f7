// Starting a program with an explicit set of inherited handles, waiting for
// it and ending it. The one launcher behind the run handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/handle.h"
#include "os/native.h"
#include "os/peer.h"
#include "os/stream.h"
#include "util/error.h"

namespace os {

struct LaunchOptions {
  // The program as named, made absolute (see AbsolutePath). It names the
  // program in errors ("fork/exec <path>: ...") and is what Windows starts
  // when no image is given.
  std::string path;
  // The open, verified program. Windows: the program is started by the
  // final path of this handle, suspended, checked to be this very file
  // (same volume and file id), and only then resumed. Linux: these bytes
  // are executed themselves (execveat on the descriptor); the path is not
  // looked up again. Invalid: start `path` as it is.
  NativeHandle image = HandleTraits::Invalid();
  // The argument list, its first element included. Windows: encoded into a
  // command line by util::ComposeCommandLine. Linux: passed as it is.
  std::vector<std::string> args;
  // Empty: the current directory.
  std::string workingDir;
  // Linux: that directory already found and open (os/reach.h:
  // LocateWorkingDirectory), entered by its descriptor; the path is then
  // not looked up again and only names it. Invalid: `workingDir` is looked
  // up here. Windows: not used.
  NativeHandle workingDirHandle = HandleTraits::Invalid();
  // The complete environment, NAME=value entries.
  std::vector<std::string> env;
  // The program's standard input, output and error.
  NativeHandle stdIn = HandleTraits::Invalid();
  NativeHandle stdOut = HandleTraits::Invalid();
  NativeHandle stdErr = HandleTraits::Invalid();
  // One more handle the program inherits under the same value (Windows:
  // listed as it is, made inheritable for the start alone when it is not;
  // Linux: the same descriptor number). Nothing else is inherited.
  std::optional<NativeHandle> channel;
  // The program and every process it starts form a tree of their own, which
  // lives as long as the program's run: Terminate ends the whole tree, and
  // so does Wait for what is left of it once the program has ended.
  // Windows: a job object (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) that the
  // program is created in (PROC_THREAD_ATTRIBUTE_JOB_LIST; before Windows
  // 10, put in it while it is suspended, before its first instruction); a
  // service that ends, even by a crash, closes the job and ends the tree,
  // and one that ends while the program is still suspended leaves none
  // behind where the system has the attribute.
  // Linux: a session of its own, which it leads, and so a process group of
  // its own (setsid before the program executes): it never joins the
  // service's terminal session, if the service has one. A process that
  // leaves the group on purpose (setsid, setpgid) leaves the tree.
  bool ownTree = false;
  // With ownTree: the program's first standard stream that is a terminal
  // becomes its session's controlling terminal (TIOCSCTTY), so Ctrl+C,
  // Ctrl+\ and Ctrl+Z at that terminal reach the program's foreground
  // group and job control works in it. A terminal that is already another
  // session's is never taken: the start fails ("fork/exec PATH: Operation
  // not permitted"). No stream a terminal: a session without one. Linux
  // only (TerminalSessionsAvailable); Windows: not used.
  bool terminal = false;
  // The program loads its libraries as a program a service starts for
  // someone else should. Windows: it starts with the image-load mitigation
  // policy (PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY) that looks in System32
  // before the program's own folder (PREFER_SYSTEM32), and refuses images
  // from a remote device (NO_REMOTE) and images with a low mandatory label,
  // which a sandboxed process may write (NO_LOW_LABEL). A Windows that does
  // not know the policy (before Windows 10) refuses the start, which then
  // fails ("fork/exec PATH: The parameter is incorrect."): the program
  // never starts with less than this. Linux: nothing to add; the loader
  // takes its paths from the service's own environment and the image.
  bool systemLibrariesFirst = false;
  // The program runs on a pseudoconsole of this size whose input is stdIn
  // and whose output is stdOut (the caller's pipes), so that it sees a real
  // console: console reads and writes, UTF-8 both ways, Ctrl+C (byte 0x03
  // on stdIn). Windows: CreatePseudoConsole and
  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE; the program's standard handles are
  // the console's and stdErr is not used; the host writes into a pipe of
  // the service's own, which a relay thread copies into stdOut; the
  // pseudoconsole is closed (ClosePseudoConsole) once the program has
  // ended, in Wait, while the relay drains the host's pipe (what a caller
  // that does not read takes within 5 s reaches it, the rest is dropped):
  // before Windows 11 24H2 the close waits for the host to write the last
  // of its output, without limit for a caller that never reads. Where the
  // system has no pseudoconsole (PseudoConsoleAvailable), the program is
  // started on the three handles as they are. Linux: not used (a caller
  // on a terminal gives its program a pseudo-terminal: `terminal`).
  std::optional<ConsoleSize> pseudoConsole;
  // Handles the caller lends (LentHandle::Lent): the caller's process, and
  // for standard input, output, error and the channel the value of its
  // handle there, used instead of stdIn, stdOut, stdErr or channel. Linux:
  // the program's process takes them itself (pidfd_getfd), each straight
  // into its slot, and the channel at 3, the lowest free number after the
  // standard streams; nothing of them passes through this process. Windows
  // lends nothing: a LentHandle holds the service's copy.
  const ClientProcess* lender = nullptr;
  std::optional<std::uint64_t> lent[4];
  // Set: once the program's process holds what was lent, and before
  // anything of it reaches the program, the lender is confirmed to be still
  // the peer as it connected (the checks of ClientProcess::ConfirmPeer
  // after its first: still there, the same ids, dumpable). Linux: that
  // process confirms it itself, so the start waits for nobody. A lender
  // that changed stops the start, which then fails, after this is called
  // with ConfirmPeer's reason (kPeerEnded, kPeerIdsChanged,
  // kPeerNotDumpable). Windows lends nothing and never calls it.
  std::function<void(util::Error)> lenderChanged;
  // The user whose request the program serves (the connection's peer, as
  // os::PeerUserId names it): a process of the start that is let go (see
  // Process::Leave) is counted against that user (os/let_go.h) until it
  // has ended; none for a start that serves no user's request.
  std::optional<std::string> owner;
};

// The value under which the program finds its channel (CHANNEL): Windows
// the copy's own value; Linux 3 for a lent channel (see
// LaunchOptions::lent), the descriptor's number otherwise.
std::uint64_t ChannelValueInProgram(const LentHandle& channel);

// True when Launch can start a program on a pseudoconsole: Windows 10 1809
// and later (kernel32 exports CreatePseudoConsole); never on Linux.
bool PseudoConsoleAvailable();

class Process {
 public:
  Process() = default;
  // `tree`: the job object of a program started with ownTree (Windows);
  // invalid otherwise. `group`: the program leads a process group of its
  // own (Linux).
  // `owner`: LaunchOptions::owner.
  Process(OwnedHandle handle, std::uint32_t id, OwnedHandle tree = OwnedHandle(), bool group = false,
          std::optional<std::string> owner = std::nullopt)
      : handle_(std::move(handle)), id_(id), tree_(std::move(tree)), group_(group), owner_(std::move(owner)) {}

  std::uint32_t Id() const { return id_; }
  // Waits without time limit and returns the exit code (Linux: the exit
  // status, or 128 + the signal number). For a program with a tree of its
  // own, what is left of the tree is ended first (Windows
  // TerminateJobObject; Linux SIGKILL to the group while its leader is not
  // yet waited for, so the group's id cannot have passed to another).
  // `stopped`, when given, is called each time the program itself (not a
  // process it started) is stopped by a signal while Wait waits (Linux;
  // never on Windows).
  util::Result<std::uint32_t> Wait(const std::function<void()>& stopped = {});
  // Stops the program's group as Ctrl+Z at its terminal would, when the
  // program itself takes SIGTSTP's default action (it neither ignores nor
  // handles it): SIGSTOP to the group, while its leader is not yet waited
  // for. The terminal's own SIGTSTP stops no process of a group that a
  // session's leader leads, as a program on a terminal does (the group is
  // orphaned: the leader's parent is of another session). Linux only;
  // Windows: nothing to do.
  void Suspend() const;
  // Continues the program's group after a stop (Linux SIGCONT, while its
  // leader is not yet waited for; Windows: nothing to do).
  void Continue() const;
  // Ends the program if it still runs, with its tree: Windows
  // TerminateProcess with exit code 1 on a copy of the handle, or
  // TerminateJobObject; Linux SIGKILL through the pidfd, and to the group
  // while its leader is not yet waited for. Safe to call from another thread
  // than Wait, also after the program has ended.
  void Terminate() const;
  // Whether the program's process has ended, waiting up to `within` for it
  // (it is not waited for: Wait still gives its code). `stopped`, when
  // given, is called when the program itself was stopped by a signal
  // meanwhile, as Wait calls it (Linux; Windows never calls it).
  bool EndsWithin(std::chrono::milliseconds within, const std::function<void()>& stopped = {}) const;
  // Lets go of a program that was ended (Terminate) and whose process still
  // has not ended: it is held in the kernel by what it closes as it exits
  // (a file of a FUSE file system whose FLUSH is never answered). Nobody
  // waits for it; Linux reaps it whenever it has ended, Windows closes its
  // handle then (the handle's end is no wait); a program with an owner is
  // counted against that user until then (os::LetGoCount). Terminate does
  // nothing after.
  void Leave();
  // What the program's run holds until it has ended (its pseudoconsole):
  // released in Wait once the program has ended, or with the object.
  void HoldWhileRunning(std::shared_ptr<void> held) { held_ = std::move(held); }
  // Gives the program's pseudoconsole a new size while the program runs
  // (Windows ResizePseudoConsole; the program sees it as a console whose
  // window changed). Fails with "the program has no pseudoconsole" when it
  // was started without one or Wait has closed it, and on Linux. Safe to
  // call from another thread than Wait.
  util::Result<void> ResizeConsole(ConsoleSize size);

 private:
  OwnedHandle handle_;  // process handle / pidfd
  std::uint32_t id_ = 0;
  OwnedHandle tree_;  // Windows: the job object
  bool group_ = false;
  std::optional<std::string> owner_;
  // Linux: Terminate's signal to the group and Wait's reaping of the leader
  // never overlap.
  std::shared_ptr<std::mutex> reaping_ = std::make_shared<std::mutex>();
  std::shared_ptr<bool> reaped_ = std::make_shared<bool>(false);
  // Linux: EndsWithin saw the program's end (its pidfd readable), which
  // Wait then need not wait for again. Both run on the waiting thread.
  mutable bool endSeen_ = false;
  std::shared_ptr<void> held_;
  // ResizeConsole's use of the pseudoconsole and Wait's closing of it
  // never overlap.
  std::shared_ptr<std::mutex> holding_ = std::make_shared<std::mutex>();
};

// Errors of the start read "fork/exec <path>: <system text>".
util::Result<Process> Launch(const LaunchOptions& options);

// Makes every later Launch of this process start its program from a
// launcher that holds no descriptor but what that start needs. For a server,
// called before it holds any file a caller chose. Linux: a new process's
// copy of the descriptor table closes the files of every other request as
// the program executes, and closing a file of a file system that stopped
// answering (FUSE) waits for it; the launcher is forked here, once
// (os/posix/launcher_posix.h). Windows: nothing to do; a program inherits
// only the handles its start lists (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
// Linux: a launcher that has ended is made again at once, from one that
// stands by; `lost` is called (once, from a thread of its own) when no
// launcher can serve any more, so that the service stops rather than
// answer as if it could start programs.
util::Result<void> StartLauncher(std::function<void(util::Error)> lost = {});

// Whether programs can be started: always on Windows; on Linux, unless
// StartLauncher's launcher has ended and none could take its place.
bool LauncherServes();

// The absolute form of a path, taken against the current directory
// (Windows GetFullPathNameW; Linux lexically).
util::Result<std::string> AbsolutePath(const std::string& path);

// The process's own environment as NAME=value entries.
std::vector<std::string> CurrentEnvironment();

// How the platform compares environment names, and the SYSTEMROOT entry a
// Windows program needs (nullopt on Linux).
bool EnvironmentNamesFoldCase();
std::optional<std::string> SystemRootForChildren();

}  // namespace os
