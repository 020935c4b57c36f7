// The judgement of a socket directory's owner and DACL, on entries as the
// Windows code reads them from the system: who may change the directory, or
// what is created in it, besides SYSTEM and Administrators.
#include <gtest/gtest.h>

#include "os/fs.h"
#include "support/access_entries.h"

namespace {

using os::AccessEntry;
using os::DirectoryVerdict;
using os::Trustee;

using namespace testing_support;

// The DACL that the server gives its directories.
std::vector<AccessEntry> Protected() {
  // The base that the table's extra entries are added to. The first two rows of the table expect
  // it to pass unchanged, which is what lets a later ResetDacl be put down to the added entry.
  return {AllowTree(Trustee::System, kFullControl), AllowTree(Trustee::Administrators, kFullControl),
          AccessEntry{Trustee::Other, true, kTraverseRead, false, false, true},
          AllowFiles(Trustee::Other, os::kConnectRights)};
}

TEST(JudgeDirectory, Table) {
  struct Case {
    const char* name;
    // An owner other than SYSTEM or Administrators means Refuse whatever the DACL says, even with
    // the protected one or an empty one. On Windows an owner can rewrite the DACL, so setting it
    // again would not keep that owner out.
    Trustee owner;
    // Absent and empty are opposites. std::nullopt is an object without a DACL, which lets
    // everyone in and gives ResetDacl, while an empty vector grants nothing and gives Safe. Code
    // that treats the two alike fails one of the rows.
    std::optional<std::vector<AccessEntry>> dacl;
    DirectoryVerdict verdict;
  };
  // Extra entries go behind the protected ones in the order given, which keeps the denying entry
  // ahead of the grant in the row that tests that order.
  auto with = [](std::vector<AccessEntry> extra) {
    std::vector<AccessEntry> d = Protected();
    d.insert(d.end(), extra.begin(), extra.end());
    return d;
  };
  // The rows with a single bit each prove one right on its own, so dropping a bit from the rule's
  // mask fails a named row. The mask 0x12019f contains 0x2, 0x4, 0x10 and 0x100, each of which is
  // refused alone. Entries that only children inherit count as well: DELETE added to the files'
  // connect rights is enough for ResetDacl, although it gives nothing on the directory itself.
  const Case cases[] = {
      {"protected, owner Administrators", Trustee::Administrators, Protected(), DirectoryVerdict::Safe},
      {"protected, owner SYSTEM", Trustee::System, Protected(), DirectoryVerdict::Safe},
      {"protected, owner someone else", Trustee::Other, Protected(), DirectoryVerdict::Refuse},
      {"someone else's, no entries at all", Trustee::Other, std::vector<AccessEntry>{}, DirectoryVerdict::Refuse},
      {"no DACL grants everyone everything", Trustee::Administrators, std::nullopt, DirectoryVerdict::ResetDacl},
      {"empty DACL grants nothing", Trustee::Administrators, std::vector<AccessEntry>{}, DirectoryVerdict::Safe},
      // C:\Run made by an elevated mkdir: Authenticated Users inherit Modify.
      {"inherited Modify for users", Trustee::Administrators, with({AllowTree(Trustee::Other, kModify)}),
       DirectoryVerdict::ResetDacl},
      {"add file (write data)", Trustee::Administrators, with({Allow(Trustee::Other, 0x2)}), DirectoryVerdict::ResetDacl},
      {"add subdirectory (append data)", Trustee::Administrators, with({Allow(Trustee::Other, 0x4)}),
       DirectoryVerdict::ResetDacl},
      {"write extended attributes", Trustee::Administrators, with({Allow(Trustee::Other, 0x10)}),
       DirectoryVerdict::ResetDacl},
      {"delete child", Trustee::Administrators, with({Allow(Trustee::Other, 0x40)}), DirectoryVerdict::ResetDacl},
      {"write attributes", Trustee::Administrators, with({Allow(Trustee::Other, 0x100)}), DirectoryVerdict::ResetDacl},
      {"DELETE", Trustee::Administrators, with({Allow(Trustee::Other, 0x10000)}), DirectoryVerdict::ResetDacl},
      {"WRITE_DAC", Trustee::Administrators, with({Allow(Trustee::Other, 0x40000)}), DirectoryVerdict::ResetDacl},
      {"WRITE_OWNER", Trustee::Administrators, with({Allow(Trustee::Other, 0x80000)}), DirectoryVerdict::ResetDacl},
      {"GENERIC_WRITE", Trustee::Administrators, with({Allow(Trustee::Other, kGenericWrite)}),
       DirectoryVerdict::ResetDacl},
      {"GENERIC_ALL", Trustee::Administrators, with({Allow(Trustee::Other, kGenericAll)}), DirectoryVerdict::ResetDacl},
      {"read and traverse for others", Trustee::Administrators, with({Allow(Trustee::Other, kTraverseRead)}),
       DirectoryVerdict::Safe},
      {"GENERIC_READ for others", Trustee::Administrators, with({Allow(Trustee::Other, kGenericRead)}),
       DirectoryVerdict::Safe},
      {"full control for SYSTEM and Administrators only", Trustee::System,
       std::vector<AccessEntry>{Allow(Trustee::System, kGenericAll), Allow(Trustee::Administrators, kFullControl)},
       DirectoryVerdict::Safe},
      // A denying entry in front does not make a grant to someone else safe:
      // "someone else" is many principals.
      {"deny before a grant", Trustee::Administrators,
       with({Deny(Trustee::Other, kFullControl), Allow(Trustee::Other, kModify)}), DirectoryVerdict::ResetDacl},
      {"deny only", Trustee::Administrators, with({Deny(Trustee::Other, kFullControl)}), DirectoryVerdict::Safe},
      // Entries for children only.
      {"subdirectories inherit Modify", Trustee::Administrators,
       with({AllowSubdirectories(Trustee::Other, kModify)}), DirectoryVerdict::ResetDacl},
      {"files inherit write attributes (the old socket file rights)", Trustee::Administrators,
       with({AllowFiles(Trustee::Other, 0x12019f)}), DirectoryVerdict::ResetDacl},
      {"files inherit delete", Trustee::Administrators, with({AllowFiles(Trustee::Other, os::kConnectRights | 0x10000)}),
       DirectoryVerdict::ResetDacl},
      {"files inherit GENERIC_ALL", Trustee::Administrators, with({AllowFiles(Trustee::Other, kGenericAll)}),
       DirectoryVerdict::ResetDacl},
      {"files inherit full control for SYSTEM", Trustee::Administrators,
       with({AllowFiles(Trustee::System, kFullControl)}), DirectoryVerdict::Safe},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(os::JudgeDirectory(c.owner, c.dacl), c.verdict) << c.name;
}

}  // namespace

// What the service does with each entry of its socket chain: only a
// directory of ours stays (kept, or given its protected access again);
// everything else goes aside, and the record says why.
TEST(JudgeChainEntry, Table) {
  using Kind = os::ChainEntry::Kind;
  using os::ChainAction;
  // Going by the row names, the entry's flags after the kind are: ours, writable by others, and
  // access as built.
  struct Case {
    const char* name;
    os::ChainEntry entry;
    ChainAction action;
  };
  // The rows fix which fact wins. Wrong ownership or a kind other than directory leads to
  // MoveAside, whatever the other flags say. For our own directory, being writable by others
  // outweighs the last flag, so true, true, true is still moved. Others may already have put
  // entries in such a directory, and new access rights would leave those in place. Only when it is
  // not writable does the last flag choose between Keep and ResetAccess.
  const Case cases[] = {
      {"missing", {Kind::Missing, false, false, false}, ChainAction::Make},
      {"own directory as built", {Kind::Directory, true, false, true}, ChainAction::Keep},
      {"own directory, loose DACL or mode", {Kind::Directory, true, false, false}, ChainAction::ResetAccess},
      {"own directory that others may write", {Kind::Directory, true, true, false}, ChainAction::MoveAside},
      {"own directory that others may write, mode otherwise as built", {Kind::Directory, true, true, true},
       ChainAction::MoveAside},
      {"another user's directory", {Kind::Directory, false, false, true}, ChainAction::MoveAside},
      {"another user's directory open to all", {Kind::Directory, false, true, false}, ChainAction::MoveAside},
      {"another user's link or junction", {Kind::Link, false, false, false}, ChainAction::MoveAside},
      {"another user's file", {Kind::Other, false, false, false}, ChainAction::MoveAside},
      {"an administrator's link", {Kind::Link, true, false, false}, ChainAction::MoveAside},
      {"an administrator's file (a user's hard link to it, say)", {Kind::Other, true, false, true},
       ChainAction::MoveAside},
  };
  for (const Case& c : cases) EXPECT_EQ(os::JudgeChainEntry(c.entry), c.action) << c.name;
}

// An entry can have several faults but gets one reason, so the order matters. A directory that is
// both foreign and writable is reported as not owned, and so is a foreign link. The kind is named
// only once ownership is right, and the write access only for a directory of ours.
TEST(MovedAsideReason, Table) {
  using Kind = os::ChainEntry::Kind;
  const struct {
    os::ChainEntry entry;
    const char* reason;
  } cases[] = {
      {{Kind::Directory, false, true, false}, "not owned"},
      {{Kind::Link, false, false, false}, "not owned"},
      {{Kind::Link, true, false, false}, "a link"},
      {{Kind::Other, true, false, true}, "not a directory"},
      {{Kind::Directory, true, true, true}, "writable by group or others"},
  };
  // The ownership and link texts are handed in by the caller, while "not a directory" and
  // "writable by group or others" come from the function itself.
  for (const auto& c : cases) EXPECT_EQ(os::MovedAsideReason(c.entry, "not owned", "a link"), c.reason) << c.reason;
}

TEST(MovedAsideName, BesideTheName) {
  // The suffix follows the whole name, so the moved entry sorts next to the old one and an
  // extension stays inside the name, as the next case shows.
  EXPECT_EQ(os::MovedAsideName("Run", 7), "Run.untrusted-7");
  // 4294967295 is the largest 32-bit unsigned value. It must be printed in full, and a signed
  // conversion on the way would turn it into -1.
  EXPECT_EQ(os::MovedAsideName("runas.socket", 4294967295u), "runas.socket.untrusted-4294967295");
}
