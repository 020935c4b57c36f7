// The run handler: one /run request, from the posted record to the end of
// the program it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "os/crypto.h"
#include "os/file.h"
#include "os/image.h"
#include "os/native.h"
#include "protocol/console_sizes.h"
#include "server/audit.h"
#include "server/http.h"
#include "util/error.h"

namespace server {

// Opens the program file so that nobody can change it while it is open:
// Windows: CreateFileW with GENERIC_READ and FILE_SHARE_READ only, as a
// client that cannot be impersonated through the path
// (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION), and only a disk file is
// accepted. Linux: a regular file only, located with O_PATH first (a FIFO
// or a device is never opened), by the kernel with the rights of `as` (see
// os/reach.h), and only on a file system that stores files; Linux has no
// share modes, so the run handler executes the very bytes it verified (see
// os/image.h).
// Errors: "convert <path> to utf16: invalid argument" for a path holding a
// NUL, "open <path>: <system text>" otherwise (os::File::OpenRegular).
util::Result<os::File> exclusiveOpenExecutable(const std::string& path,
                                               const std::optional<os::FileSystemCaller>& as = std::nullopt);

// Step 3 of a run: the image to start (os::ProgramImage), holding the
// verified bytes of `file`, read from its read position. Its error reads
// "verify executable sign: <why>" (the image, the signature, the seal, a
// DLL the program imports that the loader might take from the working
// directory or PATH: os::RequireSafeImports). A
// copy stops at its next piece once `callerGone` says so ("the client went
// away"), and at the piece that would pass os::kMaxCopiedProgramBytes or
// what `copies` grants (os::ProgramImage::Write). The digest is that of the
// bytes read, once all were.
struct VerifiedProgram {
  util::Result<os::ProgramImage> image;
  std::optional<os::Sha256Digest> digest;
};
VerifiedProgram verifyProgram(os::File& file, const std::function<bool()>& callerGone, os::CopyBudget copies = {});

// How many bytes of text the records of one user's requests may keep at
// once while they are read (each record alone may keep
// protocol::kMaxKeptBytes); passing it is answered 429 with
// protocol::kSharedBudgetText.
inline constexpr std::int64_t kMaxKeptBytesPerUser = std::int64_t{32} << 20;

// Serves one /run request: decode, open, verify, check the peer, take the
// client's handles, start the program, end it when the client goes away,
// wait for it. 200 and no error once the program has ended, with its exit
// code; 400, 403, 429 or 502 with the error of the failed step. The copies
// of one user's programs (the connection's peer) share
// os::kMaxCopiedBytesPerUser: a copy that would pass it is answered 429
// "verify executable sign: " and os::kCopyBudgetText. The facts hold
// what the steps reached: the program (as named, then its final path once
// opened), the SHA-256 of its bytes, the working directory, the length of
// the argument list.
RunAnswer handleRun(http::Request& request);

// Passes the caller's console sizes, read from `pipe` (the run record's
// "consoleSizes", protocol::ConsoleSizeRecord), on to `resize` until the
// pipe fails or `ended` answers true. The pipe is only read for what it
// holds, so a caller who writes nothing and keeps it open holds nothing up:
// `ended` is asked at least every kConsoleSizePoll.
void RelayConsoleSizes(os::NativeHandle pipe, const std::function<void(protocol::ConsoleSizeRecord)>& resize,
                       const std::function<bool()>& ended);
inline constexpr std::chrono::milliseconds kConsoleSizePoll{50};

// Reads the job-control messages of a program on a terminal from the
// caller's socket (os::kContinueProgram, os::kSuspendProgram) and hands
// each to `act`, until the socket ends or fails or `ended` answers true,
// which is asked at least every kConsoleSizePoll.
void RelayJobControl(os::NativeHandle socket, const std::function<void(char)>& act, const std::function<bool()>& ended);

// Ends every program that handleRun has started and still waits for, each
// with its tree (the service is stopping).
void EndRunningPrograms();

}  // namespace server
