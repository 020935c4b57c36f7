// The directory and chain judgements of fs.h, which need nothing of the
// platform.
#include "os/fs.h"

namespace os {
namespace {

bool trusted(Trustee t) { return t == Trustee::System || t == Trustee::Administrators; }

// Whether `e` allows someone but SYSTEM and Administrators any of
// `forbidden`.
bool grantsOthers(const AccessEntry& e, std::uint32_t forbidden) {
  return e.allow && !trusted(e.trustee) && (e.mask & forbidden) != 0;
}

}  // namespace

DirectoryVerdict JudgeDirectory(Trustee owner, const std::optional<std::vector<AccessEntry>>& dacl) {
  // The owner may always change the DACL, whatever it says.
  if (!trusted(owner)) return DirectoryVerdict::Refuse;
  if (!dacl) return DirectoryVerdict::ResetDacl;
  for (const AccessEntry& e : *dacl) {
    const bool forDirectory = !e.inheritOnly || e.containerInherit;
    if (forDirectory && grantsOthers(e, kChangingRights)) return DirectoryVerdict::ResetDacl;
    if (e.objectInherit && grantsOthers(e, ~kConnectRights)) return DirectoryVerdict::ResetDacl;
  }
  return DirectoryVerdict::Safe;
}

ChainAction JudgeChainEntry(const ChainEntry& entry) {
  using Kind = ChainEntry::Kind;
  if (entry.kind == Kind::Missing) return ChainAction::Make;
  // Whatever it is, it goes out of the way unfollowed.
  if (entry.kind != Kind::Directory || !entry.trustedOwner || entry.othersMayWrite) return ChainAction::MoveAside;
  return entry.accessAsBuilt ? ChainAction::Keep : ChainAction::ResetAccess;
}

std::string MovedAsideReason(const ChainEntry& entry, std::string_view notOwned, std::string_view link) {
  if (!entry.trustedOwner) return std::string(notOwned);
  if (entry.kind == ChainEntry::Kind::Link) return std::string(link);
  if (entry.kind != ChainEntry::Kind::Directory) return "not a directory";
  return "writable by group or others";
}

std::string MovedAsideName(std::string_view name, std::uint32_t n) {
  return std::string(name) + ".untrusted-" + std::to_string(n);
}

}  // namespace os
