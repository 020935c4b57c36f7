#include <windows.h>
#include <winternl.h>
#include <sddl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/image.h"
#include "os/win32/dirs_win.h"
#include "os/win32/file_win.h"
#include "os/win32/unique_win.h"
#include "os/win32/place_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

// The folder of the copies and each run's folder in it: SYSTEM and
// Administrators full control, inherited by everything inside (the copy
// among it); nobody else anything.
constexpr wchar_t kCopiesSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr DWORD kReadSecurity = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

struct CopyPlace {
  std::string path;
  OwnedHandle held;  // keeps the folder from being renamed or removed
};

struct Copies {
  std::mutex lock;
  std::shared_ptr<const CopyPlace> place;
  std::atomic<std::uint64_t> runs{0};
};
Copies& copies() {
  static Copies c;
  return c;
}

std::shared_ptr<const CopyPlace> preparedPlace() {
  std::lock_guard lock(copies().lock);
  return copies().place;
}

struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Whether the open program may run where it lies (RunsInPlace over its
// chain: the program, then win32::FoldersAbove it). Anything that cannot be
// read means a copy.
bool runsInPlace(const File& program) {
  const auto final = win32::FinalPathOf(program.Handle());
  if (!final) return false;
  auto self = win32::SecuredObjectOf(program.Handle(), program.Name());
  if (!self) return false;
  auto above = win32::FoldersAbove(*final, program.Handle());
  if (!above) return false;
  std::vector<SecuredObject> chain{std::move(*self)};
  chain.insert(chain.end(), std::make_move_iterator(above->begin()), std::make_move_iterator(above->end()));
  return RunsInPlace(chain);
}

// The last part of the program's final path: the copy keeps the program's
// name, which a program may look at.
std::string baseName(const File& program) {
  const auto final = win32::FinalPathOf(program.Handle());
  if (!final) return "program.exe";
  const std::size_t cut = final->find_last_of(L'\\');
  const std::wstring name = cut == std::wstring::npos ? *final : final->substr(cut + 1);
  return name.empty() ? "program.exe" : win32::FromWide(name);
}

}  // namespace

util::Result<std::vector<MovedAside>> PrepareProgramCopies(const HeldDirectory& under) {
  const std::string path = under.EntryPath("programs");
  const std::string context = "prepare " + path + " for program copies";
  // An entry of the chain: whatever stands there that is not ours (a
  // user's folder, kept from before the socket folder's rights were reset;
  // a junction; a file) is moved aside, never followed or entered.
  std::vector<MovedAside> moved;
  OwnedHandle held =
      TRY_CTX(context, win32::EnsureChainEntry(under.Native(), path, kCopiesSddl, WRITE_DAC | FILE_LIST_DIRECTORY, moved));
  TRY_CTX(context, win32::SetSecurity(held.get(), path, kCopiesSddl, false));
  // What an earlier service left: every run folder that can go.
  const std::wstring wide = TRY_CTX(context, win32::ToWide(path));
  for (const std::wstring& name : win32::EntryNames(wide).value_or(std::vector<std::wstring>{})) {
    (void)RemoveAll(path + "\\" + win32::FromWide(name));
  }
  auto place = std::make_shared<CopyPlace>(CopyPlace{path, std::move(held)});
  std::lock_guard lock(copies().lock);
  copies().place = std::move(place);
  return moved;
}

util::Result<ProgramImage> ProgramImage::Create(const File& program, CopyBudget budget) {
  if (runsInPlace(program)) return ProgramImage(program.Handle(), OwnedHandle());

  // Otherwise a copy, of a program of a bounded size (Write holds the bound
  // on what the copy takes), in a folder of this run's own.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(program.Handle(), &size)) return util::Fail(util::Error::FromSyscall("GetFileSizeEx", GetLastError()));
  if (size.QuadPart > kMaxCopiedProgramBytes) return util::Fail(std::string(kCopyBoundText));
  const auto place = preparedPlace();
  if (!place) return util::Fail("no place for program copies is prepared");
  // The run folder is made relative to the held folder of the copies, and
  // the copy relative to the run folder's handle: no name on the way is
  // looked up again, so nothing renamed or linked meanwhile can lead the
  // copy elsewhere.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kCopiesSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return util::Fail(util::Error::FromSyscall("mkdir", place->path, GetLastError()));
  }
  const win32::UniqueLocal heldSd(sd);
  RunFolder folder;
  OwnedHandle runDir;
  while (folder.Path().empty()) {
    const std::string name = "run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++copies().runs);
    const std::string candidate = place->path + "\\" + name;
    const std::wstring wideName = TRY(win32::ToWide(name));
    const NTSTATUS status = win32::OpenRelative(place->held.get(), wideName, FILE_TRAVERSE | FILE_ADD_FILE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE,
                                                sd, runDir);
    if (status >= 0) {
      folder = RunFolder(candidate);
      break;
    }
    // A folder of that name left by an earlier service (still in use when
    // it was cleared) is passed over.
    if (RtlNtStatusToDosError(status) != ERROR_ALREADY_EXISTS) {
      return util::Fail(util::Error::FromSyscall("mkdir", candidate, RtlNtStatusToDosError(status)));
    }
  }
  const std::string name = baseName(program);
  const std::string path = folder.Path() + "\\" + name;
  const std::wstring wide = TRY(win32::ToWide(name));
  OwnedHandle copy;
  const NTSTATUS status = win32::OpenRelative(runDir.get(), wide, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE,
                                              FILE_NON_DIRECTORY_FILE, nullptr, copy);
  // The run folder's handle goes before the folder may be removed.
  runDir.reset();
  if (status < 0) return util::Fail(util::Error::FromSyscall("create", path, RtlNtStatusToDosError(status)));
  return ProgramImage(program.Handle(), std::move(copy), std::move(folder), std::move(budget));
}

util::Result<void> ProgramImage::Seal() {
  if (InPlace()) return {};
  // Started images are opened for execution, which a handle that may write
  // refuses: the copy is opened again for reading, sharing only reading.
  const auto id = idOf(copy_.get());
  const auto path = win32::FinalPathOf(copy_.get());
  if (!id || !path) return util::Fail(util::Error::FromSyscall("seal program image", GetLastError()));
  copy_.reset();
  OwnedHandle reader(CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!reader) return util::Fail(util::Error::FromSyscall("seal program image", GetLastError()));
  if (idOf(reader.get()) != id) return util::Fail("seal program image: the copy is not the file that was written");
  copy_ = std::move(reader);
  return {};
}

NativeHandle ProgramImage::Handle() const { return InPlace() ? program_ : copy_.get(); }

}  // namespace os
