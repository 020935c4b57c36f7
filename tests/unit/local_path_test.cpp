// How a Windows path text is taken, as far as it decides whether opening it
// could reach another machine: the same table on both builds.
#include <gtest/gtest.h>

#include <string>

#include "util/pathrules.h"

namespace {

using util::WindowsPathKind;

struct KindCase {
  std::string path;
  WindowsPathKind kind;
};

std::string KindName(WindowsPathKind k) {
  switch (k) {
    case WindowsPathKind::DriveAbsolute: return "drive-absolute";
    case WindowsPathKind::DriveRelative: return "drive-relative";
    case WindowsPathKind::Rooted: return "rooted";
    case WindowsPathKind::Relative: return "relative";
    case WindowsPathKind::Refused: return "refused";
  }
  return "?";
}

TEST(ClassifyWindowsPath, LocalFormsAndEveryWayOffTheMachine) {
  const KindCase cases[] = {
      // Drive paths, either slash, any letter case.
      {"C:\\Tools\\tool.exe", WindowsPathKind::DriveAbsolute},
      {"c:/Tools/tool.exe", WindowsPathKind::DriveAbsolute},
      {"Z:\\", WindowsPathKind::DriveAbsolute},
      {"C:\\dir\\..\\..\\x.exe", WindowsPathKind::DriveAbsolute},
      {"C:\\Program Files\\a b.exe", WindowsPathKind::DriveAbsolute},
      {"C:\\x.exe.", WindowsPathKind::DriveAbsolute},
      {"C:\\GLOBALROOT\\x.exe", WindowsPathKind::DriveAbsolute},  // a plain folder name here
      {"C:\\pipe\\x.exe", WindowsPathKind::DriveAbsolute},
      {"C:\\console.exe", WindowsPathKind::DriveAbsolute},  // only the exact device names
      {"C:\\COM10", WindowsPathKind::DriveAbsolute},
      {"C:\\dir\\CON\\x.exe", WindowsPathKind::DriveAbsolute},  // Win32 looks at the last element only
      // Taken against the current directory or drive.
      {"C:", WindowsPathKind::DriveRelative},
      {"C:tool.exe", WindowsPathKind::DriveRelative},
      {"x:stream", WindowsPathKind::DriveRelative},  // drive X, not a stream of "x"
      {"\\Tools\\tool.exe", WindowsPathKind::Rooted},
      {"/Tools/tool.exe", WindowsPathKind::Rooted},
      {"\\", WindowsPathKind::Rooted},
      {"\\?\\x", WindowsPathKind::Rooted},  // one separator only: a folder named "?"
      {"tool.exe", WindowsPathKind::Relative},
      {".\\tool.exe", WindowsPathKind::Relative},
      {"..\\..\\tool.exe", WindowsPathKind::Relative},
      {"", WindowsPathKind::Relative},
      // UNC in every spelling, WebDAV.
      {"\\\\host\\share\\x.exe", WindowsPathKind::Refused},
      {"//host/share/x.exe", WindowsPathKind::Refused},
      {"\\/host\\share\\x.exe", WindowsPathKind::Refused},
      {"/\\host/share/x.exe", WindowsPathKind::Refused},
      {"\\\\host@80\\x.exe", WindowsPathKind::Refused},
      {"\\\\host@SSL@443\\DavWWWRoot\\x.exe", WindowsPathKind::Refused},
      {"\\\\10.0.0.1\\c$\\x.exe", WindowsPathKind::Refused},
      {"\\\\host", WindowsPathKind::Refused},
      {"\\\\", WindowsPathKind::Refused},
      // Device and verbatim forms.
      {"\\\\.\\C:\\x.exe", WindowsPathKind::Refused},
      {"\\\\?\\C:\\x.exe", WindowsPathKind::Refused},
      {"\\\\?\\UNC\\host\\share\\x.exe", WindowsPathKind::Refused},
      {"//?/UNC/host/share/x.exe", WindowsPathKind::Refused},
      {"\\\\.\\UNC\\host\\share\\x.exe", WindowsPathKind::Refused},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\x.exe", WindowsPathKind::Refused},
      {"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1\\x.exe", WindowsPathKind::Refused},
      {"\\\\.\\pipe\\tool", WindowsPathKind::Refused},
      {"//./pipe/tool", WindowsPathKind::Refused},
      {"\\\\.\\mailslot\\tool", WindowsPathKind::Refused},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x.exe", WindowsPathKind::Refused},
      // The object manager's own form, which Win32 passes through.
      {"\\??\\UNC\\host\\share\\x.exe", WindowsPathKind::Refused},
      {"\\??\\C:\\x.exe", WindowsPathKind::Refused},
      {"/?\?/C:/x.exe", WindowsPathKind::Refused},
      {"\\??", WindowsPathKind::Refused},
      // Alternate data streams and drives that are not letters.
      {"C:\\x.exe:stream", WindowsPathKind::Refused},
      {"C:\\x.exe::$DATA", WindowsPathKind::Refused},
      {"x.exe::$DATA", WindowsPathKind::Refused},
      {"x.exe:s", WindowsPathKind::Refused},
      {"C:\\dir:s\\x.exe", WindowsPathKind::Refused},
      {"C:x.exe:s", WindowsPathKind::Refused},
      {"1:\\x.exe", WindowsPathKind::Refused},
      {"\xC3\xA4:\\x.exe", WindowsPathKind::Refused},
      {":x", WindowsPathKind::Refused},
      // DOS device names as the last element.
      {"CON", WindowsPathKind::Refused},
      {"nul", WindowsPathKind::Refused},
      {"C:\\dir\\NUL.exe", WindowsPathKind::Refused},
      {"C:\\dir\\aux .txt", WindowsPathKind::Refused},
      {"\\prn", WindowsPathKind::Refused},
      {"COM1", WindowsPathKind::Refused},
      {"c:\\lpt9.exe", WindowsPathKind::Refused},
      {"COM0", WindowsPathKind::Refused},
      {"LPT\xC2\xB9", WindowsPathKind::Refused},
      {"C:\\com\xC2\xB3.exe", WindowsPathKind::Refused},
      {"CONIN$", WindowsPathKind::Refused},
      {"conout$.x", WindowsPathKind::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindName(util::ClassifyWindowsPath(c.path)), KindName(c.kind)) << c.path;
  }
}

}  // namespace
