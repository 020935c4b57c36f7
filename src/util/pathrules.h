// Lexical path rules for both path styles, the same in both builds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The two path styles: Windows (backslashes, drives, UNC) and Posix.
enum class PathStyle { Windows, Posix };

// Lexical cleaning. Windows style: slashes become backslashes, runs of
// separators collapse to one, "." elements go, ".." removes the element
// before it (dropped right after the root, kept at the front of a relative
// path), a trailing separator goes unless it is the root; a drive ("C:") or
// UNC ("\\server\share") prefix stays at the front. An empty result is ".".
// Posix style: the same with "/" and no prefix.
std::string CleanPath(PathStyle style, std::string_view path);

// Joins the elements and cleans the result. Empty elements are skipped and
// the first non-empty one is taken as it is. Windows style, before each
// further element: after a trailing slash or backslash the element's own
// leading ones are dropped; after a colon (a bare drive) nothing is inserted;
// otherwise one backslash. Posix style: one "/" between elements. No
// non-empty element gives the empty text.
std::string JoinPath(PathStyle style, const std::vector<std::string_view>& elements);

// How Windows takes a path text, as far as it decides whether opening it can
// reach past this machine's own volumes. Slashes and backslashes are alike.
enum class WindowsPathKind {
  // "C:\x", "C:/x": a drive letter (ASCII) and a root.
  DriveAbsolute,
  // "C:x": against the current directory of drive C.
  DriveRelative,
  // "\x": against the root of the current directory's drive.
  Rooted,
  // "x", ".\x", "..\x" and the empty text: against the current directory.
  Relative,
  // Anything else: two separators at the front (UNC "\\host\share",
  // WebDAV "\\host@80\x", the device and verbatim forms "\\.\" and
  // "\\?\" with their pipes, mailslots, "UNC\" and "GLOBALROOT"), the
  // object-manager form "\??\", a colon anywhere but right after a leading
  // drive letter (an alternate data stream such as "x.exe:s" or
  // "x.exe::$DATA", or a drive that is not a letter), and a last element
  // that Win32 turns into a DOS device (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
  // COM and LPT with a superscript 1-3, CONIN$, CONOUT$; any extension,
  // blanks before it ignored, any case).
  Refused,
};
WindowsPathKind ClassifyWindowsPath(std::string_view path);

// The longest path a system takes, in its own units. Posix (Linux): 4095
// bytes, PATH_MAX (4096) less its terminating NUL; a longer path fails every
// call with ENAMETOOLONG. Windows: 32,767 UTF-16 units, the long-path limit.
inline constexpr std::size_t kMaxPosixPathBytes = 4095;
inline constexpr std::size_t kMaxWindowsPathUnits = 32767;

// The length of a UTF-8 `path` in `style`'s units: bytes for Posix; UTF-16
// units for Windows (a character beyond U+FFFF takes two, every other one
// one; each invalid byte one, as the U+FFFD it becomes).
std::size_t PathLength(PathStyle style, std::string_view path);

// Whether `path` is longer than `style`'s system takes; and how that limit
// reads: "4095 bytes" or "32767 UTF-16 units".
bool PathTooLong(PathStyle style, std::string_view path);
std::string PathLimitText(PathStyle style);
// The root directory ("C:\") of the drive that a Windows path names or
// lies on: an ASCII letter and a colon, then nothing ("C:", the drive as
// SystemDrive spells it) or a slash or backslash ("C:\", "C:\Windows").
// nullopt for anything else: a drive-relative "C:x", a UNC or device path,
// a rooted "\x" or a relative path. A bare "C:" is never a root itself: it
// names the current directory of drive C.
std::optional<std::string> DriveRootOf(std::string_view path);

}  // namespace util
