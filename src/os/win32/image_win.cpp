#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/image.h"
#include "os/win32/dirs_win.h"
#include "os/win32/file_win.h"
#include "os/win32/place_win.h"
#include "os/win32/wide_win.h"

namespace os {
namespace {

// The folder of the copies and each run's folder in it: SYSTEM and
// Administrators full control, inherited by everything inside (the copy
// among it); nobody else anything.
constexpr wchar_t kCopiesSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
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

util::Result<void> PrepareProgramCopies(const HeldDirectory& under) {
  const std::string path = under.EntryPath("programs");
  const std::string context = "prepare " + path + " for program copies";
  TRY_CTX(context, win32::MakeDirectoryWith(path, kCopiesSddl));
  OwnedHandle held = TRY_CTX(context, win32::OpenDirectoryNoReparse(path, kReadSecurity | WRITE_DAC));
  TRY_CTX(context, win32::SetSecurity(held.get(), path, kCopiesSddl, false));
  // What an earlier service left: every run folder that can go.
  const std::wstring wide = TRY_CTX(context, win32::ToWide(path));
  for (const std::wstring& name : win32::EntryNames(wide).value_or(std::vector<std::wstring>{})) {
    (void)RemoveAll(path + "\\" + win32::FromWide(name));
  }
  auto place = std::make_shared<CopyPlace>(CopyPlace{path, std::move(held)});
  std::lock_guard lock(copies().lock);
  copies().place = std::move(place);
  return {};
}

util::Result<ProgramImage> ProgramImage::Create(const File& program) {
  if (runsInPlace(program)) return ProgramImage(program.Handle(), OwnedHandle());

  // Otherwise a copy, of a program of a bounded size, in a folder of this
  // run's own.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(program.Handle(), &size)) return util::Fail(util::Error::FromSyscall("GetFileSizeEx", GetLastError()));
  if (size.QuadPart > kMaxCopiedProgramBytes) {
    return util::Fail("the program is larger than 256 MiB, the most that is copied of a program that does not run in "
                      "place");
  }
  const auto place = preparedPlace();
  if (!place) return util::Fail("no place for program copies is prepared");
  RunFolder folder;
  while (folder.Path().empty()) {
    const std::string candidate = place->path + "\\run-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(++copies().runs);
    // A folder of that name left by an earlier service (still in use when
    // it was cleared) is passed over.
    if (TRY(win32::MakeDirectoryWith(candidate, kCopiesSddl))) folder = RunFolder(candidate);
  }
  const std::string path = folder.Path() + "\\" + baseName(program);
  const std::wstring wide = TRY(win32::ToWide(path));
  OwnedHandle copy(
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy) return util::Fail(util::Error::FromSyscall("create", path, GetLastError()));
  return ProgramImage(program.Handle(), std::move(copy), std::move(folder));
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
