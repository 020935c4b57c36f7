#include "util/pathrules.h"

#include "util/utf.h"

namespace util {

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSep(PathStyle style, char c) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// Length of the drive or UNC prefix of a Windows path.
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsAsciiLetter(p[0])) return 2;
  // \\server\share
  if (p.size() >= 5 && IsSlash(p[0]) && IsSlash(p[1]) && !IsSlash(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() - 1 && !IsSlash(p[n])) ++n;
    // The scan stops at the last byte, so getting there means that no share name follows:
    // "\\host\" has no volume, while "\\a\b" has one of length 5.
    if (n >= p.size() - 1) return 0;
    ++n;  // past the separator after the server
    if (IsSlash(p[n]) || p[n] == '.') return 0;
    while (n < p.size() && !IsSlash(p[n])) ++n;
    return n;
  }
  return 0;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// The last element names a DOS device: its part before the first dot, with
// trailing blanks dropped, is one of the reserved names.
bool IsDosDeviceName(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !IsSlash(path[start - 1])) --start;
  std::string_view name = path.substr(start);
  // Without a dot, find gives npos and the whole name stays. "dir\nul .txt" is cut to "nul " here,
  // then to "nul", which matches.
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsFold(name, fixed)) return true;
  }
  for (std::string_view port : {"COM", "LPT"}) {
    if (name.size() < 4 || !EqualsFold(name.substr(0, 3), port)) continue;
    const std::string_view number = name.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    // A superscript digit takes two bytes in UTF-8, so it is compared as a string; "COM10" matches
    // neither form.
    for (std::string_view superscript : {"\u00B9", "\u00B2", "\u00B3"}) {
      if (number == superscript) return true;
    }
  }
  return false;
}

}  // namespace

WindowsPathKind ClassifyWindowsPath(std::string_view path) {
  if (path.size() >= 2 && IsSlash(path[0]) && IsSlash(path[1])) return WindowsPathKind::Refused;
  if (path.size() >= 3 && IsSlash(path[0]) && path[1] == '?' && path[2] == '?' &&
      (path.size() == 3 || IsSlash(path[3]))) {
    return WindowsPathKind::Refused;
  }
  const bool drive = path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':';
  // The search starts past a drive's own colon, so "C:\x" passes, while "C:x:s" is refused at
  // index 3 and "1:\x" at index 1.
  if (path.find(':', drive ? 2 : 0) != std::string_view::npos) return WindowsPathKind::Refused;
  if (IsDosDeviceName(path)) return WindowsPathKind::Refused;
  if (drive) return path.size() > 2 && IsSlash(path[2]) ? WindowsPathKind::DriveAbsolute : WindowsPathKind::DriveRelative;
  if (!path.empty() && IsSlash(path[0])) return WindowsPathKind::Rooted;
  return WindowsPathKind::Relative;
}

std::optional<std::string> DriveRootOf(std::string_view path) {
  if (path.size() < 2 || !IsAsciiLetter(path[0]) || path[1] != ':') return std::nullopt;
  if (path.size() > 2 && !IsSlash(path[2])) return std::nullopt;
  return std::string(path.substr(0, 2)) + "\\";
}

std::string CleanPath(PathStyle style, std::string_view path) {
  const char sep = style == PathStyle::Windows ? '\\' : '/';
  const std::size_t volLen = style == PathStyle::Windows ? VolumeLength(path) : 0;
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    if (vol.size() > 1 && IsSep(style, vol[0]) && IsSep(style, vol[1])) return vol;  // UNC share alone
    // A bare drive means its current directory, so "C:" becomes "C:.".
    return vol + ".";
  }
  const bool rooted = IsSep(style, rest[0]);
  std::string out;
  if (rooted) out.push_back(sep);
  std::size_t backtrackLimit = out.size();  // ".." may not remove anything before this
  std::size_t i = 0;
  while (i < rest.size()) {
    if (IsSep(style, rest[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rest.size() && !IsSep(style, rest[end])) ++end;
    const std::string_view elem = rest.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > backtrackLimit) {
        // Finds the start of the last element and cuts it together with its separator: "a\b" has
        // cut 2 and shrinks to "a". Under a root, "\a" stops at the limit of 1, which keeps the
        // root.
        std::size_t cut = out.size();
        while (cut > backtrackLimit && out[cut - 1] != sep) --cut;
        out.resize(cut > backtrackLimit ? cut - 1 : backtrackLimit);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        // Raising the limit protects the ".." just added, so a second one is appended to it
        // instead of removing it: "..\.." stays whole.
        backtrackLimit = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
    out += elem;
  }
  if (out.empty()) out = ".";
  return vol + out;
}

std::string JoinPath(PathStyle style, const std::vector<std::string_view>& elements) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!started) {
      joined = e;
      started = true;
      continue;
    }
    const char last = joined.back();
    // Dropping the leading separators also keeps "\" and "\a\b" from joining to "\\a\b", which
    // VolumeLength would read as a UNC prefix.
    if (IsSep(style, last)) {
      while (!e.empty() && IsSep(style, e.front())) e.remove_prefix(1);
    } else if (!(style == PathStyle::Windows && last == ':')) {
      joined.push_back(style == PathStyle::Windows ? '\\' : '/');
    }
    joined += e;
  }
  if (!started) return {};
  return CleanPath(style, joined);
}

std::size_t PathLength(PathStyle style, std::string_view path) {
  if (style == PathStyle::Posix) return path.size();
  std::size_t units = 0;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t n;
    const char32_t r = DecodeUtf8(path, i, n);
    units += r > 0xFFFF ? 2 : 1;
    i += n;
  }
  return units;
}

bool PathTooLong(PathStyle style, std::string_view path) {
  const std::size_t limit = style == PathStyle::Posix ? kMaxPosixPathBytes : kMaxWindowsPathUnits;
  // A text has no more UTF-16 units than bytes.
  if (path.size() <= limit) return false;
  return PathLength(style, path) > limit;
}

std::string PathLimitText(PathStyle style) {
  return style == PathStyle::Posix ? std::to_string(kMaxPosixPathBytes) + " bytes"
                                   : std::to_string(kMaxWindowsPathUnits) + " UTF-16 units";
}

}  // namespace util
