// The search check itself: POSIX ACLs and mode bits as the Linux kernel
// reads them (posix_acl_permission, acl_permission_check).
#include <algorithm>
#include <cstring>

#include "os/reach.h"

namespace os {
namespace {

// Decides from a directory's stored ACL, or from its mode bits when it has none, whether a caller
// may enter it. MaySearch lets uid 0 through first, then has ParseAcl turn the ACL's bytes into
// entries and AclGrantsSearch walk them in stored order, where the first entry that settles the
// question ends the walk. The functions work on the passed values alone and keep no state.
constexpr std::uint32_t kSearch = 1;  // x, in every class of bits

// The ACL attribute: a 4-byte version (2), then entries of a 2-byte tag, a
// 2-byte permission and a 4-byte id, all little-endian.
enum AclTag : std::uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// The caller must keep at + bytes within `s`. Going through unsigned char keeps a byte of 0x80 or
// more from being sign-extended over the higher ones.
std::uint32_t Little(const std::string& s, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return v;
}

std::optional<std::vector<AclEntry>> ParseAcl(const std::string& s) {
  // The length is tested before the version is read, and whole entries keep the loop in bounds: 28
  // bytes hold three entries, 30 are refused.
  if (s.size() < 4 || (s.size() - 4) % 8 != 0 || Little(s, 0, 4) != 2) return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at < s.size(); at += 8) {
    entries.push_back({static_cast<std::uint16_t>(Little(s, at, 2)), static_cast<std::uint16_t>(Little(s, at + 2, 2)),
                       Little(s, at + 4, 4)});
  }
  return entries;
}

bool InGroup(const FileSystemCaller& c, std::uint32_t gid) {
  return c.gid == gid || std::ranges::find(c.groups, gid) != c.groups.end();
}

bool AclGrantsSearch(const std::vector<AclEntry>& acl, const DirectoryAccess& dir, const FileSystemCaller& c) {
  // Permission 7 under mask 6 gives 7 & 6 & 1 = 0, a refusal; with no mask after entry `i`, its
  // own bits decide.
  auto withinMask = [&](std::size_t i) {
    for (std::size_t m = i + 1; m < acl.size(); ++m) {
      if (acl[m].tag == kMask) return (acl[i].perm & acl[m].perm & kSearch) != 0;
    }
    return (acl[i].perm & kSearch) != 0;
  };
  bool groupMatched = false;
  for (std::size_t i = 0; i < acl.size(); ++i) {
    const AclEntry& e = acl[i];
    switch (e.tag) {
      case kUserObj:
        if (dir.owner == c.uid) return (e.perm & kSearch) != 0;
        break;
      case kUser:
        if (e.id == c.uid) return withinMask(i);
        break;
      case kGroupObj:
      case kGroup:
        if (InGroup(c, e.tag == kGroupObj ? dir.group : e.id)) {
          groupMatched = true;
          // A matching group without x does not end the walk, as a later group may still grant it.
          if ((e.perm & kSearch) != 0) return withinMask(i);
        }
        break;
      case kMask:
        break;
      case kOther:
        return !groupMatched && (e.perm & kSearch) != 0;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

bool MaySearch(const DirectoryAccess& dir, const FileSystemCaller& caller) {
  if (caller.uid == 0) return true;
  if (dir.acl) {
    const auto acl = ParseAcl(*dir.acl);
    // An unreadable ACL refuses here instead of falling back to the mode bits.
    return acl && AclGrantsSearch(*acl, dir, caller);
  }
  std::uint32_t bits = dir.mode;  // other
  // Only one class counts: with mode 0655 the owner is refused (6 has no x) although group and
  // others may enter.
  if (dir.owner == caller.uid) {
    bits >>= 6;
  } else if (InGroup(caller, dir.group)) {
    bits >>= 3;
  }
  return (bits & kSearch) != 0;
}

}  // namespace os
