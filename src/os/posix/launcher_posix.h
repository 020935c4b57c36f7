// The launcher: a process of its own, forked from the server before it
// holds any descriptor a caller chose, that starts every later program.
//
// Why: a new process receives a copy of its parent's descriptor table and
// closes the close-on-exec ones when it executes the program. Closing a file
// of a FUSE file system waits for that file system's answer (FLUSH). Were
// programs forked from the server itself, every start would close, for an
// instant, the files that all other requests hold open, and one file system
// that stops answering would hang every start on the machine. The launcher
// holds nothing but its control socket; what a start needs reaches the new
// process alone, over a socket of that start.
//
// Starts are served by workers that the launcher makes when the server
// asks for one (a byte on the control socket): it clones itself with
// CLONE_PARENT and answers with the worker's id and the server's end of a
// socket pair whose other end only that worker holds. A worker serves one
// start after another. For each it receives the plan: the image and the
// working directory (a memfd, a local file, an O_PATH handle: closing them
// never waits on a file system), the words and the environment; then it
// clones the program's process with CLONE_VM | CLONE_VFORK | CLONE_PARENT:
// nothing is copied, the worker waits until that process has executed, and
// the program is the server's own child, waited for and ended like any
// other. That process alone takes the caller's handles (standard handles
// and channel), out of the caller's process itself (pidfd_getfd on the
// caller's pidfd, which the server lends it), straight into their slots,
// so that no copy of a caller's file is ever closed by anyone but the
// program; it confirms itself that the caller is still as it connected
// (ChildPlan::lenderPid) and executes the program, or reports the errno
// of the step that failed; the worker then reports its id. A start costs
// the server one message to the worker and one answer back. The server never holds a
// caller's descriptor: closing one may wait without end (a FUSE file whose
// FLUSH is never answered, a socket that lingers). A worker stuck with its
// start (a working directory on a file system that stopped answering)
// holds only that start: the next start takes another worker. One idle
// worker is kept; the server's end of file ends the others.
//
// A launcher that has ended (only root or the OOM killer can end it) is
// made again at once, by a process that shares the server's descriptor
// table and drops it for a copy of the standard slots alone
// (close_range(CLOSE_RANGE_UNSHARE)): it closes none of the server's files,
// so none of a caller's. The first launcher is made the same way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "util/error.h"

namespace os::posix {

// What a new process does between its start and the program's.
struct ChildPlan {
  // The program as named; executed by this path only when image < 0.
  const char* path = nullptr;
  // The verified program, executed as it is (execveat); -1: none.
  int image = -1;
  // The directory to enter (a descriptor); -1: stay.
  int workingDir = -1;
  // Standard input, output, error; -1: the slot stays closed.
  int std[3] = {-1, -1, -1};
  // The one further descriptor the program inherits, under this number;
  // -1: none.
  int channel = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The program leads a session of its own, and so a process group of its
  // own (setsid).
  bool newGroup = false;
  // With newGroup: the first standard stream that is a terminal becomes the
  // session's controlling terminal (TIOCSCTTY without force: a terminal
  // that is already another session's fails the start with EPERM).
  bool controllingTerminal = false;
  // A directory that only root may change, in which the image is executed
  // through a link named as the program (NAME -> /proc/self/fd/IMAGE), so
  // that the program's own name, not the image's (memfd:...), is its
  // process name (/proc/PID/comm) on every kernel; -1: the image is
  // executed as it is (AT_EMPTY_PATH). Each worker makes one when it
  // begins and removes it when it ends, and each start's link once its
  // program has executed.
  int linkDir = -1;
  // The caller's process (a pidfd) that lends descriptors; -1: none.
  int lender = -1;
  // For standard input, output, error and the channel: the number of the
  // caller's descriptor that the program's process takes itself
  // (pidfd_getfd on `lender`) instead of std[i] or channel; -1: not lent.
  // With a descriptor lent, the four are placed in this order at the
  // lowest free numbers: the standard slots, then the channel at 3. Only
  // through the launcher.
  int lent[4] = {-1, -1, -1, -1};
  // The soft limit of open files the program starts with (not above the
  // hard one); 0: this process's own.
  unsigned long fileLimit = 0;
  // With descriptors lent and lenderPid > 0: once the program's process
  // holds them, and before anything of them reaches the program, it
  // confirms itself that the lender is still the peer as it connected, as
  // ClientProcess::ConfirmPeer does after its first look: the process of
  // `lender` is still there (signal 0 on the pidfd, after /proc/PID/status
  // was opened, so that the file is that process's), its real, effective,
  // saved and file-system ids are lenderUid and lenderGid, and it is
  // dumpable (the file is owned by those ids). Otherwise the process ends
  // without running the program and reports {kReportRefused, LenderChange}.
  // No round trip: nothing waits for the server. Only through the launcher.
  pid_t lenderPid = 0;
  uid_t lenderUid = 0;
  gid_t lenderGid = 0;
  // The user whose request the program serves: a process that took lent
  // descriptors and is then ended without the program is let go against
  // that user (os/let_go.h); null: counted against nobody.
  const std::string* owner = nullptr;
};

// Why the program's process refused the lender (kReportRefused).
enum LenderChange : int {
  kLenderSame = 0,
  kLenderEnded = 1,
  kLenderIdsChanged = 2,
  kLenderNotDumpable = 3,
};

// A report on a start or a worker: {kReportPid, id} from the launcher (a
// new worker) or a worker (the program's process; a negative errno when it
// could not be made), {kReportErrno, errno} from the program's process when
// a step failed, {kReportRefused, LenderChange} when it refused the lender
// (it then ends with 127).
struct LaunchReport {
  int tag = 0;
  int value = 0;
};
inline constexpr int kReportPid = 'P';
inline constexpr int kReportErrno = 'E';
inline constexpr int kReportRefused = 'R';

// Runs in the new process: puts the plan's descriptors in place (the
// channel, if any, already under its number), closes the rest on exec,
// enters the directory, makes its own session (and controlling terminal)
// when asked and
// executes the program. On failure it writes
// {kReportErrno, errno} to `report` and ends with 127. Async-signal-safe
// calls only.
[[noreturn]] void StartProgramInChild(const ChildPlan& plan, int report);

// Makes the launcher once per process; later calls do nothing. It and its
// workers end when this process has ended (their sockets read end of
// file), and take no signal but SIGKILL and SIGSTOP: a Ctrl+C at the
// server's terminal leaves them to the server (the program's process
// restores the signal mask of the thread that called this). A thread
// watches it: a launcher that has ended is reaped and made again; when
// that fails, `lost` is called once with the error (and starts fail with
// "the launcher has ended"). The errors are the system's.
util::Result<void> StartLauncher(std::function<void(util::Error)> lost);

// Whether StartLauncher has run.
bool LauncherRunning();
// Whether starts can be made: StartLauncher has run and its launcher, or
// the one made after it, serves.
bool LauncherServes();

// The process `pid`, a child of this process, reaped whenever it ends, by a
// thread of its own: one that ends late (closing a caller's file that does
// not answer) holds nobody. With `owner`, it is let go against that user
// (os::LetGoCount) until it has been reaped.
void ReapLater(pid_t pid, const std::string* owner = nullptr);

// The soft limit of open files this process started with, when
// os::RaiseDescriptorLimit raised it (process_posix.cpp); 0 otherwise.
unsigned long StartingFileLimit();

// Starts `plan` through the launcher and gives the id of the new process,
// a child of this process that has executed the program (or has ended:
// then the error is the errno of the failed step, or, when it refused the
// lender, `refused` is set to the reason; the child is reaped whenever it
// has ended). The plan's descriptors are this process's; they stay open.
util::Result<pid_t> LaunchThroughLauncher(const ChildPlan& plan, LenderChange* refused = nullptr);

}  // namespace os::posix
