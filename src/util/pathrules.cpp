#include "util/pathrules.h"

namespace util {

namespace {

bool IsSep(os::PathStyle style, char c) { return c == '/' || (style == os::PathStyle::Windows && c == '\\'); }

// Length of the drive or UNC prefix of a Windows path.
std::size_t VolumeLength(std::string_view p) {
  auto isSlash = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  // \\server\share
  if (p.size() >= 5 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() - 1 && !isSlash(p[n])) ++n;
    if (n >= p.size() - 1) return 0;
    ++n;  // past the separator after the server
    if (isSlash(p[n]) || p[n] == '.') return 0;
    while (n < p.size() && !isSlash(p[n])) ++n;
    return n;
  }
  return 0;
}

}  // namespace

std::string CleanPath(os::PathStyle style, std::string_view path) {
  const char sep = style == os::PathStyle::Windows ? '\\' : '/';
  const std::size_t volLen = style == os::PathStyle::Windows ? VolumeLength(path) : 0;
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    if (vol.size() > 1 && IsSep(style, vol[0]) && IsSep(style, vol[1])) return vol;  // UNC share alone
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
        std::size_t cut = out.size();
        while (cut > backtrackLimit && out[cut - 1] != sep) --cut;
        out.resize(cut > backtrackLimit ? cut - 1 : backtrackLimit);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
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

std::string JoinPath(os::PathStyle style, const std::vector<std::string_view>& elements) {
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
    if (IsSep(style, last)) {
      while (!e.empty() && IsSep(style, e.front())) e.remove_prefix(1);
    } else if (!(style == os::PathStyle::Windows && last == ':')) {
      joined.push_back(style == os::PathStyle::Windows ? '\\' : '/');
    }
    joined += e;
  }
  if (!started) return {};
  return CleanPath(style, joined);
}

}  // namespace util
