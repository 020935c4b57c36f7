// Whether a client takes the server at the socket path for the service: the
// Linux and the Windows judgements over what each system reports of the
// server and of the path to its socket, on every build.
#include <gtest/gtest.h>

#include "os/service_socket.h"
#include "support/access_entries.h"

namespace {

using os::AccessEntry;
using os::PeerRunner;
using os::PosixPathEntry;
using os::PosixSocketFacts;
using os::SecuredObject;
using os::Trustee;
using os::WindowsPathEntry;
using os::WindowsSocketFacts;

using namespace testing_support;

constexpr std::uint32_t kDir = 0040000;
constexpr std::uint32_t kSock = 0140000;
constexpr std::uint32_t kFile = 0100000;
constexpr std::uint32_t kLink = 0120000;
constexpr std::uint32_t kCaller = 65534;
constexpr std::uint32_t kEve = 1000;

// /run/tolvane-runas/runas.socket as the service makes it, with `change`
// applied to entry `at`.
PosixSocketFacts ServiceChain() {
  PosixSocketFacts f;
  f.callerUid = kCaller;
  f.peerUid = 0;
  f.peerName = "root";
  f.chain = {{"/", 0, "root", kDir | 0755},
             {"/run", 0, "root", kDir | 0755},
             {"/run/tolvane-runas", 0, "root", kDir | 0755},
             {"/run/tolvane-runas/runas.socket", 0, "root", kSock | 0666}};
  return f;
}

struct PosixCase {
  const char* name;
  void (*change)(PosixSocketFacts&);
  std::optional<std::string> refusal;
};

TEST(ServiceSocketTest, LinuxServerAndChain) {
  const PosixCase cases[] = {
      {"the service", [](PosixSocketFacts&) {}, std::nullopt},
      {"a sticky directory others may write (/tmp)", [](PosixSocketFacts& f) { f.chain[1].mode = kDir | 01777; },
       std::nullopt},
      {"the caller's own server, in the caller's folders",
       [](PosixSocketFacts& f) {
         f.peerUid = kCaller;
         for (auto& e : f.chain) e.owner = kCaller;
       },
       std::nullopt},
      {"another user's server",
       [](PosixSocketFacts& f) {
         f.peerUid = kEve;
         f.peerName = "eve";
       },
       "the server runs as eve (uid 1000), not as root"},
      {"another user's server in root's folders, named by number",
       [](PosixSocketFacts& f) {
         f.peerUid = kEve;
         f.peerName = "";
       },
       "the server runs as uid 1000, not as root"},
      {"a server whose user cannot be read", [](PosixSocketFacts& f) { f.peerUid.reset(); },
       "the server's user cannot be read"},
      {"a socket folder of another user's",
       [](PosixSocketFacts& f) {
         f.chain[2].owner = kEve;
         f.chain[2].ownerName = "eve";
       },
       "/run/tolvane-runas is owned by eve (uid 1000), not by root"},
      {"a folder above it of another user's", [](PosixSocketFacts& f) { f.chain[1].owner = kEve, f.chain[1].ownerName = ""; },
       "/run is owned by uid 1000, not by root"},
      {"a folder the group may write", [](PosixSocketFacts& f) { f.chain[2].mode = kDir | 0775; },
       "/run/tolvane-runas is writable by group or others"},
      {"a folder others may write", [](PosixSocketFacts& f) { f.chain[1].mode = kDir | 0757; },
       "/run is writable by group or others"},
      {"a link on the way", [](PosixSocketFacts& f) { f.chain[1].mode = kLink | 0777; }, "/run is a symbolic link"},
      {"a file on the way", [](PosixSocketFacts& f) { f.chain[2].mode = kFile | 0755; },
       "/run/tolvane-runas is not a directory"},
      {"a socket file of another user's",
       [](PosixSocketFacts& f) {
         f.chain[3].owner = kEve;
         f.chain[3].ownerName = "eve";
       },
       "/run/tolvane-runas/runas.socket is owned by eve (uid 1000), not by root"},
      {"a link where the socket is", [](PosixSocketFacts& f) { f.chain[3].mode = kLink | 0777; },
       "/run/tolvane-runas/runas.socket is a symbolic link"},
      {"a file where the socket is", [](PosixSocketFacts& f) { f.chain[3].mode = kFile | 0666; },
       "/run/tolvane-runas/runas.socket is not a socket"},
      {"no path", [](PosixSocketFacts& f) { f.chain.clear(); }, "no path to the socket"},
  };
  for (const PosixCase& c : cases) {
    PosixSocketFacts f = ServiceChain();
    c.change(f);
    EXPECT_EQ(os::RefusePosixServiceSocket(f), c.refusal) << c.name;
  }
}

constexpr std::uint32_t kConnect = 0x12008f;
constexpr std::uint32_t kAddSubdirectory = 0x4;

// C:\ as Windows sets it up: owned by TrustedInstaller; Authenticated
// Users may add folders, and get Modify on what they make inside.
SecuredObject DriveRoot() {
  return {Trustee::TrustedInstaller,
          std::vector<AccessEntry>{AllowTree(Trustee::Administrators, kFullControl),
                                   AllowTree(Trustee::System, kFullControl), AllowTree(Trustee::Other, kTraverseRead),
                                   AllowInside(Trustee::Other, kModify), Allow(Trustee::Other, kAddSubdirectory)},
          false};
}
// A socket folder as the service makes it.
SecuredObject ProtectedFolder() {
  return {Trustee::Administrators,
          std::vector<AccessEntry>{AllowTree(Trustee::System, kFullControl),
                                   AllowTree(Trustee::Administrators, kFullControl),
                                   AllowSubdirectories(Trustee::Other, kTraverseRead),
                                   Allow(Trustee::Other, kTraverseRead), AllowFiles(Trustee::Other, kConnect)},
          false};
}
// The socket file as the service leaves it (kSocketFileSddl).
SecuredObject SocketFile() {
  return {Trustee::System,
          std::vector<AccessEntry>{Allow(Trustee::System, kFullControl), Allow(Trustee::Administrators, kFullControl),
                                   Allow(Trustee::Other, kConnect)},
          false};
}
// A folder that a user made in C:\: theirs, with what C:\ hands down.
SecuredObject UsersFolder() {
  return {Trustee::Other,
          std::vector<AccessEntry>{AllowTree(Trustee::Administrators, kFullControl),
                                   AllowTree(Trustee::System, kFullControl), AllowTree(Trustee::Other, kModify)},
          false};
}

WindowsSocketFacts ServiceFolders() {
  WindowsSocketFacts f;
  f.chain = {{"C:\\", "NT SERVICE\\TrustedInstaller", DriveRoot()},
             {"C:\\Run", "BUILTIN\\Administrators", ProtectedFolder()},
             {"C:\\Run\\tolvane-runas", "BUILTIN\\Administrators", ProtectedFolder()},
             {"C:\\Run\\tolvane-runas\\runas.socket", "NT AUTHORITY\\SYSTEM", SocketFile()}};
  return f;
}

struct WindowsCase {
  const char* name;
  void (*change)(WindowsSocketFacts&);
  std::optional<std::string> refusal;
};

TEST(ServiceSocketTest, WindowsServerAndChain) {
  const WindowsCase cases[] = {
      {"the service, whose token the caller cannot open", [](WindowsSocketFacts&) {}, std::nullopt},
      {"the service, seen as SYSTEM", [](WindowsSocketFacts& f) { f.peer = PeerRunner::System; }, std::nullopt},
      {"the caller's own server in the caller's own folders",
       [](WindowsSocketFacts& f) {
         f.peer = PeerRunner::Caller;
         f.chain[1] = {"C:\\Run", "PC\\eve", UsersFolder()};
         f.chain[3].object.owner = Trustee::Other;
       },
       std::nullopt},
      {"another user's server",
       [](WindowsSocketFacts& f) {
         f.peer = PeerRunner::Other;
         f.peerName = "PC\\mallory";
       },
       "the server runs as PC\\mallory, not as SYSTEM"},
      {"socket folders a standard user made before the first install",
       [](WindowsSocketFacts& f) {
         f.chain[1] = {"C:\\Run", "PC\\mallory", UsersFolder()};
         f.chain[2] = {"C:\\Run\\tolvane-runas", "PC\\mallory", UsersFolder()};
         f.chain[3].object.owner = Trustee::Other;
         f.chain[3].ownerName = "PC\\mallory";
       },
       "C:\\Run\\tolvane-runas\\runas.socket is owned by PC\\mallory, not by SYSTEM or Administrators"},
      {"a socket folder of a user's, the socket SYSTEM's",
       [](WindowsSocketFacts& f) { f.chain[2] = {"C:\\Run\\tolvane-runas", "PC\\mallory", UsersFolder()}; },
       "C:\\Run\\tolvane-runas is owned by PC\\mallory, not by SYSTEM or Administrators"},
      {"a folder an administrator made by hand: Modify for users, from C:\\",
       [](WindowsSocketFacts& f) { f.chain[1].object.owner = Trustee::Administrators, f.chain[1].object.dacl = UsersFolder().dacl; },
       "C:\\Run may be replaced by others than SYSTEM and Administrators"},
      {"a folder without a DACL", [](WindowsSocketFacts& f) { f.chain[2].object.dacl.reset(); },
       "C:\\Run\\tolvane-runas may be replaced by others than SYSTEM and Administrators"},
      {"a folder that others may delete",
       [](WindowsSocketFacts& f) { f.chain[2].object.dacl->push_back(Allow(Trustee::Other, 0x10000)); },
       "C:\\Run\\tolvane-runas may be replaced by others than SYSTEM and Administrators"},
      {"a folder in which others may delete what is inside",
       [](WindowsSocketFacts& f) { f.chain[2].object.dacl->push_back(Allow(Trustee::Other, 0x40)); },
       "C:\\Run\\tolvane-runas may be replaced by others than SYSTEM and Administrators"},
      {"a junction on the way", [](WindowsSocketFacts& f) { f.chain[1].object.reparsePoint = true; },
       "C:\\Run is a link (reparse point)"},
      {"a socket file that others may re-own",
       [](WindowsSocketFacts& f) { f.chain[3].object.dacl->push_back(Allow(Trustee::Other, 0x80000)); },
       "C:\\Run\\tolvane-runas\\runas.socket may be replaced by others than SYSTEM and Administrators"},
      {"a socket file owned by TrustedInstaller",
       [](WindowsSocketFacts& f) {
         f.chain[3].object.owner = Trustee::TrustedInstaller;
         f.chain[3].ownerName = "NT SERVICE\\TrustedInstaller";
       },
       "C:\\Run\\tolvane-runas\\runas.socket is owned by NT SERVICE\\TrustedInstaller, not by SYSTEM or "
       "Administrators"},
      {"a reparse point of another kind where the socket is",
       [](WindowsSocketFacts& f) { f.chain[3].object.reparsePoint = true; },
       "C:\\Run\\tolvane-runas\\runas.socket is a link (reparse point)"},
      {"a drive root of a user's", [](WindowsSocketFacts& f) { f.chain[0] = {"C:\\", "PC\\mallory", UsersFolder()}; },
       "C:\\ is owned by PC\\mallory, not by SYSTEM or Administrators"},
      {"no path", [](WindowsSocketFacts& f) { f.chain.clear(); }, "no path to the socket"},
  };
  for (const WindowsCase& c : cases) {
    WindowsSocketFacts f = ServiceFolders();
    c.change(f);
    EXPECT_EQ(os::RefuseWindowsServiceSocket(f), c.refusal) << c.name;
  }
}

TEST(ServiceSocketTest, RefusalNamesTheSocketAndItsOwner) {
  EXPECT_EQ(os::ServiceSocketRefusal("/run/tolvane-runas/runas.socket", os::PosixUserText(kEve, "eve"), "why"),
            "refuse to send to the socket /run/tolvane-runas/runas.socket (owner eve (uid 1000)): why");
  EXPECT_EQ(os::PosixUserText(4321, ""), "uid 4321");
}

}  // namespace
