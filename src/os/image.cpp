// What the program image facility does alike on every platform: the
// judgement of a Windows program's place, which needs nothing of the
// platform (so that every build tests it), and the writing of a copy within
// its bounds.
#include "os/image.h"

#include "os/stream.h"

namespace os {
namespace {

bool trustedOwner(Trustee t) {
  return t == Trustee::System || t == Trustee::Administrators || t == Trustee::TrustedInstaller;
}

// Whether the entry lets someone other than the three trusted principals
// (CREATOR OWNER stands for the creator, see os/image.h) any of `rights`.
bool grantsOthers(const AccessEntry& e, std::uint32_t rights) {
  const bool trusted = trustedOwner(e.trustee) || e.trustee == Trustee::CreatorOwner;
  return e.allow && !trusted && (e.mask & rights) != 0;
}

}  // namespace

bool OnlyTrustedCanChange(const SecuredObject& object, ChainPlace place) {
  if (!trustedOwner(object.owner) || !object.dacl || object.reparsePoint) return false;
  for (const AccessEntry& e : *object.dacl) {
    if (place == ChainPlace::Above) {
      if (!e.inheritOnly && grantsOthers(e, kReplacingRights)) return false;
    } else if (grantsOthers(e, kChangingRights)) {
      return false;
    }
  }
  return true;
}

bool RunsInPlace(const std::vector<SecuredObject>& chain) {
  if (chain.size() < 2) return false;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const ChainPlace place = i == 0 ? ChainPlace::Program : i == 1 ? ChainPlace::ProgramFolder : ChainPlace::Above;
    if (!OnlyTrustedCanChange(chain[i], place)) return false;
  }
  return true;
}

bool PosixDirectoryOnlyRoot(std::uint32_t owner, std::uint32_t mode, bool holdsFiles) {
  constexpr std::uint32_t kGroupOrOtherWrite = 0022;
  constexpr std::uint32_t kSticky = 01000;
  const bool othersWrite = (mode & kGroupOrOtherWrite) != 0;
  return owner == 0 && !(othersWrite && (holdsFiles || (mode & kSticky) == 0));
}

util::Result<void> ProgramImage::Charge::Take(std::int64_t bytes) {
  if (bytes > kMaxCopiedProgramBytes - bytes_) return util::Fail(std::string(kCopyBoundText));
  if (budget_ && !budget_(bytes)) return util::Fail(std::string(kCopyBudgetText));
  bytes_ += bytes;
  return {};
}

util::Result<void> ProgramImage::Write(std::span<const std::byte> bytes) {
  if (InPlace()) return {};
  // Counted before it is written: the copy never holds more than the
  // bounds grant, however far the file grows while it is read.
  TRY(charge_.Take(static_cast<std::int64_t>(bytes.size())));
  auto written = WriteHandle(copy_.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!written) return util::WrapFail("write program image", written.error());
  return {};
}

}  // namespace os
