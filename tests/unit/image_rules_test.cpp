// Where a Windows program may run in place: the owner and DACL of the
// program, of its folder and of each folder above it, as the Windows code
// reads them from the system. The DACLs are those Windows gives its own
// folders and a user's, with one entry changed per case.
#include <gtest/gtest.h>

#include "os/image.h"
#include "support/access_entries.h"

namespace {

using os::AccessEntry;
using os::ChainPlace;
using os::SecuredObject;
using os::Trustee;

using namespace testing_support;

// GENERIC_READ, 0x80000000, together with GENERIC_EXECUTE, 0x20000000. Generic bits are separate
// from the specific ones below, so a rule has to handle both forms.
constexpr std::uint32_t kGenericReadExecute = 0xA0000000;
// One mask serves files and folders, because the bit that means traverse on a folder means execute
// on a file.
constexpr std::uint32_t kReadExecute = kTraverseRead;
// On a file the same bit means writing data, which is why the row for a program that users may
// write uses this constant.
constexpr std::uint32_t kAddFile = 0x2;
constexpr std::uint32_t kAddSubdirectory = 0x4;
constexpr std::uint32_t kWriteAttributes = 0x100;
// Held on a folder, this right removes what is in it even where the child's own DACL does not
// grant DELETE. That makes it count for the folders above as well.
constexpr std::uint32_t kDeleteChild = 0x40;
// Covers renaming as well as deleting the object itself.
constexpr std::uint32_t kDelete = 0x10000;
// Whoever may change the DACL can grant themselves every other right, so this one counts as much
// as a direct write.
constexpr std::uint32_t kWriteDac = 0x40000;
constexpr std::uint32_t kWriteOwner = 0x80000;

// C:\Program Files\Vendor as an installer makes it: what Program Files
// hands down.
std::vector<AccessEntry> VendorFolder() {
  // The AllowInside entries pass rights to children and give none on the folder itself. The Other
  // entry is limited to reading and executing, so the folder passes as a program's folder until a
  // row adds something.
  return {AllowTree(Trustee::System, kFullControl), AllowTree(Trustee::Administrators, kFullControl),
          AllowTree(Trustee::Other, kReadExecute),  // Users, ALL APPLICATION PACKAGES
          AllowInside(Trustee::TrustedInstaller, kGenericAll), AllowInside(Trustee::CreatorOwner, kGenericAll)};
}
// A program file in it.
std::vector<AccessEntry> VendorFile() {
  // Plain Allow entries only, since a file has no children to pass anything on to.
  return {Allow(Trustee::System, kFullControl), Allow(Trustee::Administrators, kFullControl),
          Allow(Trustee::Other, kReadExecute)};
}
// C:\Program Files itself.
std::vector<AccessEntry> ProgramFiles() {
  // The system accounts have one entry for the folder itself and another for what is inside. Other
  // gets no more than reading and executing in either, so rows that add one entry for Other test
  // that entry alone.
  return {Allow(Trustee::TrustedInstaller, kFullControl),   AllowInside(Trustee::TrustedInstaller, kGenericAll),
          Allow(Trustee::System, kModify),                  AllowInside(Trustee::System, kGenericAll),
          Allow(Trustee::Administrators, kModify),          AllowInside(Trustee::Administrators, kGenericAll),
          AllowTree(Trustee::Other, kReadExecute),          AllowInside(Trustee::Other, kGenericReadExecute),
          AllowInside(Trustee::CreatorOwner, kGenericAll)};
}
// C:\ itself: Authenticated Users may add folders here, and what they make
// inside gets Modify for them.
std::vector<AccessEntry> DriveRoot() {
  // Modify for Other applies to children only, and on the root itself Other may just add folders.
  // That passes for a folder above, but the same DACL fails when the root is the program's own
  // folder.
  return {AllowTree(Trustee::Administrators, kFullControl), AllowTree(Trustee::System, kFullControl),
          AllowTree(Trustee::Other, kReadExecute), AllowInside(Trustee::Other, kModify),
          Allow(Trustee::Other, kAddSubdirectory)};
}
// %TEMP% of a user, and what the user puts there.
std::vector<AccessEntry> UserTemp() {
  // Other has full control here, so the DACL fails by itself. One row gives this folder to
  // Administrators to show that a good owner does not make up for it.
  return {AllowTree(Trustee::System, kFullControl), AllowTree(Trustee::Administrators, kFullControl),
          AllowTree(Trustee::Other, kFullControl)};
}

// Both vectors are taken by value, so the caller's list stays as it was. The extra entries go
// last, which keeps a denying entry ahead of the grant that follows it in the same row.
std::vector<AccessEntry> With(std::vector<AccessEntry> dacl, std::vector<AccessEntry> extra) {
  dacl.insert(dacl.end(), extra.begin(), extra.end());
  return dacl;
}

// Passing std::nullopt means an object without a DACL, which differs from an empty list: the
// program row with no DACL is rejected and the one with an empty DACL is accepted. The reparse
// flag is off unless a row sets it.
SecuredObject Owned(Trustee owner, std::optional<std::vector<AccessEntry>> dacl, bool reparse = false) {
  return SecuredObject{owner, std::move(dacl), reparse};
}

// The owner, the DACL and the reparse flag can each reject an object alone: a junction fails in
// spite of a good owner and DACL. CREATOR OWNER is accepted as the holder of an entry but not as
// the owner of the folder.
TEST(OnlyTrustedCanChange, Table) {
  const struct Case {
    const char* name;
    // Decides which rights count. Adding a file is rejected on the program and on its folder but
    // accepted above. GENERIC_WRITE follows the same line: for files and folders it covers writing
    // data and attributes but not DELETE, WRITE_DAC or WRITE_OWNER, so it is rejected on the
    // program's folder and accepted above. Inherited rights differ too: Modify for the files
    // inside rejects the program's folder, since the program's DLLs lie there, while full control
    // for children alone is accepted above.
    ChainPlace place;
    SecuredObject object;
    bool onlyTrusted;
  } cases[] = {
      // The program file.
      {"installed program", ChainPlace::Program, Owned(Trustee::Administrators, VendorFile()), true},
      {"program of TrustedInstaller's", ChainPlace::Program, Owned(Trustee::TrustedInstaller, VendorFile()), true},
      {"program of SYSTEM's", ChainPlace::Program, Owned(Trustee::System, VendorFile()), true},
      {"program of a user's, protected DACL", ChainPlace::Program, Owned(Trustee::Other, VendorFile()), false},
      {"program without a DACL", ChainPlace::Program, Owned(Trustee::Administrators, std::nullopt), false},
      {"program with an empty DACL", ChainPlace::Program, Owned(Trustee::Administrators, std::vector<AccessEntry>{}),
       true},
      {"program users may write", ChainPlace::Program,
       Owned(Trustee::Administrators, With(VendorFile(), {Allow(Trustee::Other, kAddFile)})), false},
      {"program users may change the DACL of", ChainPlace::Program,
       Owned(Trustee::Administrators, With(VendorFile(), {Allow(Trustee::Other, kWriteDac)})), false},
      {"program users may delete", ChainPlace::Program,
       Owned(Trustee::Administrators, With(VendorFile(), {Allow(Trustee::Other, kDelete)})), false},
      {"program a denying entry does not protect", ChainPlace::Program,
       Owned(Trustee::Administrators,
             With(VendorFile(), {Deny(Trustee::Other, kFullControl), Allow(Trustee::Other, kModify)})),
       false},
      {"program behind a reparse point", ChainPlace::Program, Owned(Trustee::Administrators, VendorFile(), true),
       false},

      // The program's folder: adding a file is the attack.
      {"vendor folder in Program Files", ChainPlace::ProgramFolder, Owned(Trustee::Administrators, VendorFolder()),
       true},
      {"vendor folder owned by a user", ChainPlace::ProgramFolder, Owned(Trustee::Other, VendorFolder()), false},
      {"vendor folder without a DACL", ChainPlace::ProgramFolder, Owned(Trustee::Administrators, std::nullopt), false},
      {"vendor folder that is a junction", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, VendorFolder(), true), false},
      {"user may add a file (a DLL)", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, With(VendorFolder(), {Allow(Trustee::Other, kAddFile)})), false},
      {"user may add a subfolder", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, With(VendorFolder(), {Allow(Trustee::Other, kAddSubdirectory)})), false},
      {"user may write attributes", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, With(VendorFolder(), {Allow(Trustee::Other, kWriteAttributes)})), false},
      {"user may delete children", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, With(VendorFolder(), {Allow(Trustee::Other, kDeleteChild)})), false},
      {"user GENERIC_WRITE", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, With(VendorFolder(), {Allow(Trustee::Other, kGenericWrite)})), false},
      // The files beside the program (its DLLs) inherit Modify for users.
      {"files inside inherit Modify for users", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, With(VendorFolder(), {AllowFiles(Trustee::Other, kModify)})), false},
      {"a user's temporary folder", ChainPlace::ProgramFolder, Owned(Trustee::Other, UserTemp()), false},
      {"a user's folder handed to Administrators", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, UserTemp()), false},
      {"CREATOR OWNER full control, not inherit-only", ChainPlace::ProgramFolder,
       Owned(Trustee::Administrators, With(VendorFolder(), {Allow(Trustee::CreatorOwner, kFullControl)})), true},
      {"owner CREATOR OWNER", ChainPlace::ProgramFolder, Owned(Trustee::CreatorOwner, VendorFolder()), false},

      // Folders above: only what replaces the folder below counts.
      {"Program Files", ChainPlace::Above, Owned(Trustee::TrustedInstaller, ProgramFiles()), true},
      {"C:\\ where users may add folders", ChainPlace::Above, Owned(Trustee::TrustedInstaller, DriveRoot()), true},
      {"C:\\ where users may add files", ChainPlace::Above,
       Owned(Trustee::TrustedInstaller, With(DriveRoot(), {Allow(Trustee::Other, kAddFile | kWriteAttributes)})), true},
      {"above: GENERIC_WRITE adds entries only", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {Allow(Trustee::Other, kGenericWrite)})), true},
      {"above: delete child", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {Allow(Trustee::Other, kDeleteChild)})), false},
      {"above: DELETE (rename the folder away)", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {Allow(Trustee::Other, kDelete)})), false},
      {"above: WRITE_DAC", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {Allow(Trustee::Other, kWriteDac)})), false},
      {"above: WRITE_OWNER", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {Allow(Trustee::Other, kWriteOwner)})), false},
      {"above: GENERIC_ALL", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {Allow(Trustee::Other, kGenericAll)})), false},
      {"above: Modify includes DELETE", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {Allow(Trustee::Other, kModify)})), false},
      {"above: full control inherited by children only", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {AllowInside(Trustee::Other, kFullControl)})), true},
      {"above: full control here and inside", ChainPlace::Above,
       Owned(Trustee::System, With(ProgramFiles(), {AllowTree(Trustee::Other, kFullControl)})), false},
      {"above: owned by a user", ChainPlace::Above, Owned(Trustee::Other, ProgramFiles()), false},
      {"above: no DACL", ChainPlace::Above, Owned(Trustee::System, std::nullopt), false},
      {"above: a junction", ChainPlace::Above, Owned(Trustee::System, ProgramFiles(), true), false},
      {"above: a user's profile", ChainPlace::Above, Owned(Trustee::Other, UserTemp()), false},
  };
  // A mismatch is reported with the row's name and the loop goes on, so one run shows all the rows
  // that a changed rule affects.
  for (const Case& c : cases) EXPECT_EQ(os::OnlyTrustedCanChange(c.object, c.place), c.onlyTrusted) << c.name;
}

// The rights that change a place are those of the place the object holds
// in the chain: what is harmless on C:\ is the attack on the program's
// folder.
TEST(RunsInPlace, EachObjectIsJudgedForItsPlace) {
  const SecuredObject program = Owned(Trustee::Administrators, VendorFile());
  const SecuredObject vendor = Owned(Trustee::Administrators, VendorFolder());
  const SecuredObject programFiles = Owned(Trustee::TrustedInstaller, ProgramFiles());
  // This object appears both as a folder above and as the program's folder, with opposite results,
  // so the result cannot depend on the object alone.
  const SecuredObject root = Owned(Trustee::TrustedInstaller, DriveRoot());
  // Stands for each folder a user owns on the way down, which is why one chain lists it three
  // times.
  const SecuredObject temp = Owned(Trustee::Other, UserTemp());
  const struct {
    const char* name;
    // The order carries the meaning: the program first, then its folder, then the folders above up
    // to the root. No place is stored with an object, so a list in another order would be judged
    // by the wrong rights.
    std::vector<SecuredObject> chain;
    // One bad object rejects the whole chain. The vendor folder is fine for its own place, but
    // under a user's folder the result is false, because that user can rename it away and put
    // another there. A chain without the program's folder, or an empty one, is false as well: with
    // nothing to judge, the answer must not fall through to true.
    bool inPlace;
  } cases[] = {
      {"C:\\Program Files\\Vendor\\tool.exe", {program, vendor, programFiles, root}, true},
      {"C:\\tool.exe: the root is the program's folder, users add there", {program, root}, false},
      {"C:\\Users\\u\\AppData\\Local\\Temp\\tool.exe", {program, temp, temp, temp, programFiles, root}, false},
      {"a protected folder under a user's folder", {program, vendor, temp, root}, false},
      {"the program alone", {program}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::RunsInPlace(c.chain), c.inPlace) << c.name;
}

}  // namespace
