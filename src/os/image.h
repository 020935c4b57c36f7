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
//   Windows: a file that only SYSTEM, Administrators and TrustedInstaller
//   can change, in folders that only they can change (RunsInPlace below),
//   is itself what runs: the bytes are thrown away, and the program file,
//   open with a share mode that lets nobody write, rename or delete it, is
//   started (see os/launch.h for the check that the started image is that
//   file). Any other program would find beside it, where the loader looks
//   first, whatever DLL a user put there; its bytes go into a copy in a
//   folder of this run's own (SYSTEM and Administrators only) inside the
//   folder that PrepareProgramCopies made, the run folder created relative
//   to that folder's held handle and the copy relative to the run folder's,
//   and that copy, held open so that nobody can write, rename or delete it,
//   is what runs. The folder goes with the image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/fs.h"
#include "os/handle.h"
#include "util/error.h"
#include "util/sink.h"

namespace os {

// The largest program whose bytes are copied (a program that does not run
// in place): on Linux the copy lives in memory that belongs to no process
// until the program starts, on Windows on the service's own volume, for as
// long as the run. A larger program is refused before anything is copied,
// and a copy that would pass the bound (the file grew since it was looked
// at) is refused at the bound, both with kCopyBoundText.
inline constexpr std::int64_t kMaxCopiedProgramBytes = std::int64_t{256} << 20;
inline constexpr std::string_view kCopyBoundText =
    "the program is larger than 256 MiB, the most that is copied of a program that does not run in place";

// The most that the copies sharing one budget hold at once (the run
// handler: all copies of one user's runs, being made or running): twice the
// largest copy, so a user may run two of the largest programs at once, or
// dozens of programs of the usual few MiB, while the 64 runs one user may
// have at once could otherwise hold 16 GiB of memory or disk that belongs
// to nobody. A piece that would pass it refuses its copy with
// kCopyBudgetText.
inline constexpr std::int64_t kMaxCopiedBytesPerUser = std::int64_t{512} << 20;
inline constexpr std::string_view kCopyBudgetText =
    "the program copies held for this user's runs would pass 512 MiB, the most one user's runs may hold at once";

// A budget that copies share: charges `delta` bytes (negative: gives them
// back); false, charging nothing, when that would pass it. A copy charges
// each piece before the piece is written, and gives back all it charged
// when its image goes, on every way out.
using CopyBudget = std::function<bool(std::int64_t delta)>;

// Makes the place where the copies of programs that do not run in place
// are made, and keeps it for every later ProgramImage::Create of this
// process. For a server, called once its own directory is made and held.
// Windows: the folder "programs" in `under`, an entry of the protected
// chain below it (win32::EnsureChainEntry, relative to `under`'s handle):
// made when missing, kept when it is ours, and whatever else stands there
// (a user's folder that survived a reset of the socket folder's rights, a
// junction, a file) moved aside unfollowed, so that it neither stops the
// service nor holds a copy; held without sharing deletion, given a
// protected DACL (owner Administrators; SYSTEM and Administrators full
// control, nobody else anything), and emptied of the run folders that a
// service which ended without removing them left (one still in use stays).
// Returns what was moved aside. Errors: "prepare PATH for program copies:
// <why>". Linux: nothing to do; a copy is a memory file of its own.
util::Result<std::vector<MovedAside>> PrepareProgramCopies(const HeldDirectory& under);

// A run's own folder, removed with everything in it when its owner goes (a
// failure is ignored: a file still in use stays until PrepareProgramCopies
// clears it). Empty on Linux.
class RunFolder {
 public:
  RunFolder() = default;
  explicit RunFolder(std::string path) : path_(std::move(path)) {}
  RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  RunFolder& operator=(RunFolder&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::exchange(other.path_, std::string());
    }
    return *this;
  }
  ~RunFolder() { Remove(); }
  const std::string& Path() const { return path_; }

 private:
  void Remove() {
    if (!path_.empty()) (void)RemoveAll(path_);
    path_.clear();
  }
  std::string path_;
};

class ProgramImage final : public util::Sink {
 public:
  // Windows: a program that does not run in place needs the place that
  // PrepareProgramCopies made: "no place for program copies is prepared"
  // otherwise. A copy's bytes count against `budget` (none: only against
  // kMaxCopiedProgramBytes) while the image holds them.
  static util::Result<ProgramImage> Create(const File& program, CopyBudget budget = {});

  // A copy takes the bytes only while it stays within kMaxCopiedProgramBytes
  // (kCopyBoundText otherwise) and its budget grants them (kCopyBudgetText
  // otherwise), counting what was written, not what the file's size said.
  util::Result<void> Write(std::span<const std::byte> bytes) override;
  // No change after this. Windows: the copy's writing handle is closed and
  // the copy opened again for reading only, sharing only reading (the same
  // file: same volume and file id), which is then what runs.
  util::Result<void> Seal();
  // What os::LaunchOptions::image gets.
  NativeHandle Handle() const;
  // Whether the program file itself runs, not a copy.
  bool InPlace() const { return !copy_.valid() && folder_.Path().empty(); }

 private:
  // The bytes a copy has taken, charged to its budget and given back when
  // the copy goes (after the copy and its folder: the last member to go).
  class Charge {
   public:
    Charge() = default;
    explicit Charge(CopyBudget budget) : budget_(std::move(budget)) {}
    Charge(Charge&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&& other) noexcept {
      if (this != &other) {
        GiveBack();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Charge() { GiveBack(); }
    // `bytes` more, within both bounds, or the error of the bound passed.
    util::Result<void> Take(std::int64_t bytes);

   private:
    void GiveBack() {
      if (bytes_ > 0 && budget_) budget_(-bytes_);
      bytes_ = 0;
    }
    CopyBudget budget_;
    std::int64_t bytes_ = 0;
  };

  ProgramImage(NativeHandle program, OwnedHandle copy, RunFolder folder = RunFolder(), CopyBudget budget = {})
      : charge_(std::move(budget)), program_(program), folder_(std::move(folder)), copy_(std::move(copy)) {}
  Charge charge_;
  NativeHandle program_;
  // Windows: the folder of the copy, removed after the copy is closed.
  RunFolder folder_;
  // Linux: the memfd, unless the file runs in place. Windows: the copy,
  // open for writing until Seal, then for reading.
  OwnedHandle copy_;
};

// The judgement of a Windows program's place, on its own so that every
// build tests it. The chain runs from the program file through its folder
// up to the root of its volume; each entry is an object's owner and DACL
// as the system reports them.
struct SecuredObject {
  Trustee owner = Trustee::Other;
  // nullopt: no DACL, which grants everyone everything.
  std::optional<std::vector<AccessEntry>> dacl;
  // The object is a reparse point (a junction, a symbolic link, a mount
  // point): it may lead elsewhere than where it was judged.
  bool reparsePoint = false;
};

enum class ChainPlace {
  Program,        // the program file itself
  ProgramFolder,  // the folder that holds it, where the loader looks first
  Above,          // a folder above that one, the volume's root included
};

// Rights that let someone replace a folder of the chain, or anything in
// it, from its parent down: delete child, DELETE, WRITE_DAC, WRITE_OWNER,
// GENERIC_ALL.
inline constexpr std::uint32_t kReplacingRights = 0x40 | 0x10000 | 0x40000 | 0x80000 | 0x10000000;

// Whether only SYSTEM, Administrators and TrustedInstaller can change the
// object in its place of the chain:
//  - its owner is one of the three (an owner may always change the DACL,
//    whatever it says), it has a DACL, and it is no reparse point;
//  - Program and ProgramFolder: no allowing entry gives anyone else any of
//    kChangingRights (fs.h), whatever it is inherited by. On the folder,
//    adding a file is the attack itself (a DLL beside the program), and
//    what its files and subfolders inherit is what the files beside the
//    program hold, the program's own DLLs among them;
//  - Above: no allowing entry that applies to the folder itself gives
//    anyone else any of kReplacingRights. Creating entries there (add
//    file, add subdirectory: Authenticated Users may add folders to C:\)
//    and writing attributes replace nothing of the chain; entries that
//    only children inherit do not reach the existing folder below, which
//    is judged by its own DACL.
// CREATOR OWNER is never someone else: on the object it grants nothing,
// and on what is created inside it grants the creator, who can only be one
// of the three where the judgement holds. Denying entries are not counted
// as protection (as in JudgeDirectory).
bool OnlyTrustedCanChange(const SecuredObject& object, ChainPlace place);

// Whether the program runs where it lies: the chain holds the program, its
// folder and every folder above it up to the root, in that order (at least
// the first two), and OnlyTrustedCanChange holds for each in its place.
bool RunsInPlace(const std::vector<SecuredObject>& chain);

// The Linux rule for one directory, by its owner and mode bits: root's and
// writable by root alone; or, when it only lies on the way (not
// `holdsFiles`), sticky, so that nobody else can rename or remove root's
// entries in it. The in-place rule and the client's judgement of the
// service's socket directories both take it.
bool PosixDirectoryOnlyRoot(std::uint32_t owner, std::uint32_t mode, bool holdsFiles);

}  // namespace os
