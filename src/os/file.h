// Files opened for reading by path: the handle, its name as opened, reads,
// the read position. Errors name the operation and the path, then the
// system's message: "open C:\x\tool.exe.sign: <system text>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/handle.h"
#include "util/error.h"

namespace os {

// Someone whose rights a path they named is resolved with: a caller as the
// file system judges it (Linux: see os/reach.h for where it comes from).
struct FileSystemCaller {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary
};

class File {
 public:
  // What others may do with the file while this handle is open.
  enum class Share {
    // Others may read it; nobody may write, delete or rename it
    // (Windows FILE_SHARE_READ). The bytes read are the bytes that stay.
    Read,
    // Others may read and write it (FILE_SHARE_READ | FILE_SHARE_WRITE).
    ReadWrite,
  };
  enum class Whence { Begin, Current, End };

  // Opens an existing file for reading.
  // Windows: CreateFileW with GENERIC_READ, the share mode above,
  // OPEN_EXISTING; the handle is not inherited. Linux: open(2) with
  // O_RDONLY | O_CLOEXEC | O_NOCTTY (a terminal never becomes the
  // controlling terminal of this process); `share` has no effect (Linux has
  // no share modes).
  // Fails with "open PATH: <system text>".
  static util::Result<File> Open(std::string path, Share share = Share::Read);

  // Opens a file that someone else named (a program and its signature), as
  // Open does, but only a regular file on disk is accepted and the open
  // itself can neither wait nor lend the service's identity.
  // Windows: CreateFileW as a client that allows identification only
  // (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION), so a path that names
  // a pipe cannot make the caller impersonable; GetFileType must then say
  // FILE_TYPE_DISK, and the file's volume must not be another machine's
  // (a network file system or a remote device: a link on a local volume
  // may lead to a share; see os/volume.h for the check before the open).
  // `as` plays no part (see os/reach.h).
  // Linux: the path is resolved by the kernel with the rights of `as` (the
  // service's own without it), in this process's own view of the files
  // (os/posix/resolve_posix.h: LocatePathAs; no /proc/PID/... magic link
  // is followed) and located with O_PATH, which opens nothing: the answer
  // is the one `as` would get. Only a regular file on a file system that
  // stores files is then opened for reading (with O_NOCTTY, and with the
  // service's rights: `as` need not be able to read it), through that
  // handle: a FIFO or a device is never opened at all, and a file that the
  // kernel makes up as it is read (procfs, sysfs, debugfs, tracefs,
  // securityfs, configfs, cgroup, bpf, efivarfs, pstore and their like) is
  // refused before anything of it is read.
  // Errors: "convert PATH to utf16: invalid argument" for a path holding a
  // NUL (Windows), "open PATH: <system text>", "open PATH: not a regular
  // file", "open PATH: not a file on a local volume" (Windows), "open PATH:
  // it leads through another process's view of the files (/proc/PID/...),
  // which is not followed" (Linux), "open PATH: a file of the kernel's own
  // TYPE file system, which makes up what it holds as it is read, is not
  // read" (Linux).
  static util::Result<File> OpenRegular(std::string path, Share share,
                                        const std::optional<FileSystemCaller>& as = std::nullopt);

  // Opens a program file to verify and run it: OpenRegular with Share::Read.
  static util::Result<File> OpenProgram(std::string path, const std::optional<FileSystemCaller>& as = std::nullopt) {
    return OpenRegular(std::move(path), Share::Read, as);
  }

  // Opens the file of the image this process runs, wherever it lies now and
  // whatever has been renamed over the path it was started by: what
  // installing copies (a path names whatever a user who may write its
  // folder put there last). Nobody can change or rename the file while it
  // is open (Windows: share mode FILE_SHARE_READ; Linux: a running
  // executable cannot be opened for writing), and it is confirmed to be
  // the image this process maps, else refused.
  // Windows: the mapped image's name (GetMappedFileNameW on the module's
  // base, which follows renames) is opened with NtOpenFile, the name is
  // asked again after the open (a rename in between is refused), and
  // NtAreMappedFilesTheSame must find a view of the opened file and the
  // image to be views of one file. Linux: /proc/self/exe, the kernel's link
  // to the executed file, which names the running file even once another
  // was renamed over its path and which cannot be pointed elsewhere while
  // that file is mapped, opened for reading.
  // Name(): the file's path as the system now gives it (Linux: it may end
  // in " (deleted)"). Errors start "open running executable: ": the system
  // call and its text, and on Windows "it was renamed while it was
  // opened", "the opened file is not the image this process runs".
  static util::Result<File> OpenRunningExecutable();

  File() = default;
  // Closes the file if still open (the owner's destructor); an error of
  // that close is ignored.
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  // The path text with which the file was opened, character for character.
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return handle_.valid(); }
  // Whose rights OpenRegular resolved the path with: what a file beside
  // this one (its signature) is resolved with too.
  const std::optional<FileSystemCaller>& ResolvedAs() const { return resolvedAs_; }
  // The handle itself (HANDLE or descriptor); the file keeps owning it.
  NativeHandle Handle() const { return handle_.get(); }
  // The path by which the system now knows the open file, every link
  // resolved: Windows GetFinalPathNameByHandleW (normalised, "\\?\C:\..."),
  // Linux the link /proc/self/fd/N. Fails with the system's text.
  util::Result<std::string> FinalPath() const;

  // Reads up to buffer.size() bytes at the read position and advances it;
  // 0 bytes means the end of the file. Fails with "read NAME: <system text>".
  util::Result<std::size_t> Read(std::span<std::byte> buffer);

  // Moves the read position; gives the new position from the file's start.
  // Fails with "seek NAME: <system text>".
  util::Result<std::int64_t> Seek(std::int64_t offset, Whence whence);
  // The read position from the file's start.
  util::Result<std::int64_t> Position() { return Seek(0, Whence::Current); }

  // Closes the file; the object is empty afterwards, whatever the result.
  // Fails with "close NAME: <system text>".
  util::Result<void> Close();

 private:
  File(std::string name, OwnedHandle handle) : name_(std::move(name)), handle_(std::move(handle)) {}

  std::string name_;
  OwnedHandle handle_;
  std::optional<FileSystemCaller> resolvedAs_;
};

// The bytes of `file` from its read position to its end, or only the next
// `limit` bytes when there are more. Fails with "read NAME: <system text>".
util::Result<std::vector<std::byte>> ReadToEnd(File& file,
                                               std::size_t limit = std::numeric_limits<std::size_t>::max());

// The bytes of the file at `path`, read from start to end, or only its first
// `limit` bytes when it is longer (ReadToEnd). Opened with
// File::Share::ReadWrite (a writer elsewhere does not make the read fail).
// Fails with "open PATH: <system text>" or "read PATH: <system text>".
util::Result<std::vector<std::byte>> ReadWholeFile(const std::string& path,
                                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole content of the file at `path` as text (ReadWholeFile without a
// limit). Errors as ReadWholeFile's.
util::Result<std::string> ReadTextFile(const std::string& path);

}  // namespace os
