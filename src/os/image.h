// The image of a program that is verified and then started: what receives
// the program's bytes during the signature check, and what is started.
//   Linux: a file that nobody but root can change any more (see
//   os/posix/image_posix.h) is itself what runs: the bytes are read through
//   the descriptor opened before the check, thrown away, and that very
//   descriptor is started (execveat), so the program sees its real path.
//   Any other file's bytes go into an anonymous memory file (memfd) that is
//   sealed against every change once they are verified and is what runs:
//   the bytes that were verified are the bytes that run, whatever happens
//   to the file afterwards. Either way a script cannot run, since its
//   interpreter would open the file again by a path; programs must be
//   binaries.
//   Windows: the bytes are thrown away; the program file itself, open with
//   a share mode that lets nobody write, rename or delete it, is started
//   (see os/launch.h for the check that the started image is that file).
#pragma once

#include <cstdint>
#include <span>

#include "os/file.h"
#include "os/handle.h"
#include "util/error.h"
#include "util/sink.h"

namespace os {

// The largest program whose bytes are copied (Linux, a program that does not
// run in place): the copy lives in memory that belongs to no process until
// the program starts. Larger programs are refused before anything is
// copied, with "the program is larger than 256 MiB, the most that is copied
// of a program that does not run in place".
inline constexpr std::int64_t kMaxCopiedProgramBytes = std::int64_t{256} << 20;

class ProgramImage final : public util::Sink {
 public:
  static util::Result<ProgramImage> Create(const File& program);

  util::Result<void> Write(std::span<const std::byte> bytes) override;
  // No change after this.
  util::Result<void> Seal();
  // What os::LaunchOptions::image gets.
  NativeHandle Handle() const;
  // Whether the program file itself runs (always on Windows), not a copy.
  bool InPlace() const { return !copy_.valid(); }

 private:
  ProgramImage(NativeHandle program, OwnedHandle copy) : program_(program), copy_(std::move(copy)) {}
  NativeHandle program_;
  OwnedHandle copy_;  // Linux: the memfd, unless the file runs in place
};

}  // namespace os
