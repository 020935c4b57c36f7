// The directory judgement of fs.h, which needs nothing of the platform.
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

}  // namespace os
