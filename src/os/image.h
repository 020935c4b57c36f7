// The image of a program that is verified and then started: what receives
// the program's bytes during the signature check, and what is started.
//   Linux: an anonymous memory file (memfd) receives the bytes, is sealed
//   against every change once they are verified, and is what runs
//   (execveat on it): the bytes that were verified are the bytes that run,
//   whatever happens to the file afterwards. A script cannot run this way,
//   since its interpreter would open the file again by a path; programs
//   must be binaries.
//   Windows: the bytes are thrown away; the program file itself, open with
//   a share mode that lets nobody write, rename or delete it, is started
//   (see os/launch.h for the check that the started image is that file).
#pragma once

#include <span>

#include "os/file.h"
#include "os/handle.h"
#include "util/error.h"
#include "util/sink.h"

namespace os {

class ProgramImage final : public util::Sink {
 public:
  static util::Result<ProgramImage> Create(const File& program);

  util::Result<void> Write(std::span<const std::byte> bytes) override;
  // No change after this.
  util::Result<void> Seal();
  // What os::LaunchOptions::image gets.
  NativeHandle Handle() const;

 private:
  ProgramImage(NativeHandle program, OwnedHandle copy) : program_(program), copy_(std::move(copy)) {}
  NativeHandle program_;
  OwnedHandle copy_;  // Linux: the memfd
};

}  // namespace os
