// Whether a caller may search a directory, as the Linux kernel decides:
// the mode's one class of bits that applies, or the POSIX access ACL.
#include <gtest/gtest.h>

#include <initializer_list>

#include "os/reach.h"

namespace {

using os::DirectoryAccess;
using os::FileSystemCaller;

struct Entry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};
enum : std::uint16_t { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };

// The ACL attribute as the kernel stores it: version 2, then the entries,
// little-endian.
std::string Acl(std::initializer_list<Entry> entries, std::uint32_t version = 2) {
  std::string s;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return s;
}

TEST(MaySearch, Table) {
  const FileSystemCaller alice{1000, 1000, {27, 100}};
  // The directory's owner, group, mode and ACL attribute (none when empty).
  struct Case {
    const char* name;
    std::uint32_t owner, group, mode;
    std::string acl;
    FileSystemCaller caller;
    bool may;
  };
  const Case cases[] = {
      {"root's 0700, root", 0, 0, 0700, "", {0, 0, {}}, true},
      {"root's 0700, a user", 0, 0, 0700, "", alice, false},
      {"root's 0755", 0, 0, 0755, "", alice, true},
      {"root's 0711: search without read", 0, 0, 0711, "", alice, true},
      {"root's 0744: read without search", 0, 0, 0744, "", alice, false},
      {"own 0700", 1000, 1000, 0700, "", alice, true},
      // Only the class that applies counts: the owner is not helped by the
      // others' bits.
      {"own 0077", 1000, 0, 0077, "", alice, false},
      {"group 0710, primary group", 0, 1000, 0710, "", alice, true},
      {"group 0710, supplementary group", 0, 100, 0710, "", alice, true},
      {"group 0710, no group of the caller", 0, 5, 0710, "", alice, false},
      {"group 0701, a group member", 0, 27, 0701, "", alice, false},
      {"ACL: a named user within the mask",
       0, 0, 0750, Acl({{UserObj, 7, 0}, {User, 1, 1000}, {GroupObj, 5, 0}, {Mask, 5, 0}, {Other, 0, 0}}),
       alice, true},
      {"ACL: a named user outside the mask",
       0, 0, 0740, Acl({{UserObj, 7, 0}, {User, 1, 1000}, {GroupObj, 4, 0}, {Mask, 4, 0}, {Other, 0, 0}}),
       alice, false},
      {"ACL: a named group",
       0, 0, 0750, Acl({{UserObj, 7, 0}, {GroupObj, 0, 0}, {Group, 1, 100}, {Mask, 1, 0}, {Other, 0, 0}}),
       alice, true},
      // A matching group entry without the right shuts out the others' entry.
      {"ACL: a group matched without search, others may",
       0, 0, 0701, Acl({{UserObj, 7, 0}, {GroupObj, 0, 0}, {Group, 0, 27}, {Mask, 0, 0}, {Other, 1, 0}}),
       alice, false},
      {"ACL: others may, no group matched",
       0, 0, 0701, Acl({{UserObj, 7, 0}, {GroupObj, 0, 0}, {Group, 0, 5}, {Mask, 0, 0}, {Other, 1, 0}}),
       alice, true},
      {"ACL: the owner, without the mask",
       1000, 0, 0700, Acl({{UserObj, 1, 0}, {GroupObj, 0, 0}, {Mask, 0, 0}, {Other, 0, 0}}),
       alice, true},
      {"ACL of an unknown version", 0, 0, 0755, Acl({{Other, 1, 0}}, 1), alice, false},
      {"ACL cut short", 0, 0, 0755, Acl({{Other, 1, 0}}).substr(0, 9), alice, false},
  };
  for (const Case& c : cases) {
    DirectoryAccess dir{c.owner, c.group, c.mode, std::nullopt};
    if (!c.acl.empty()) dir.acl = c.acl;
    EXPECT_EQ(os::MaySearch(dir, c.caller), c.may) << c.name;
  }
}

}  // namespace
