#include "os/posix/users_posix.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace os::posix {
namespace {

std::string AskSystem(std::uint32_t uid) {
  std::vector<char> buf(1024);
  struct passwd entry{};
  struct passwd* found = nullptr;
  int r = 0;
  while ((r = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  return r == 0 && found != nullptr ? std::string(found->pw_name) : std::string();
}

constexpr const char* kPasswd = "/etc/passwd";
constexpr const char* kNsswitch = "/etc/nsswitch.conf";

// What tells that a file may have changed.
struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const Version& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
std::optional<Version> VersionOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Whether the system asks /etc/passwd first for a user's name, and stops
// there when it holds the user: the "passwd:" line of nsswitch.conf names
// "files" first, with no action after it.
bool FilesFirst() {
  std::ifstream conf(kNsswitch);
  std::string line;
  while (std::getline(conf, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string database, first, second;
    words >> database >> first >> second;
    if (database == "passwd:") return first == "files" && !second.starts_with("[");
  }
  return false;
}

// The name of the first entry of /etc/passwd with the user id `uid`, as the
// files service reads it ("NAME:PASSWORD:UID:..."); empty when none holds it.
std::string NameInPasswd(std::uint32_t uid) {
  std::ifstream passwd(kPasswd);
  std::string line;
  const std::string id = std::to_string(uid);
  while (std::getline(passwd, line)) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1),
                      c = b == std::string::npos ? b : line.find(':', b + 1);
    if (c != std::string::npos && line.compare(b + 1, c - b - 1, id) == 0 && a > 0) return line.substr(0, a);
  }
  return {};
}

// The names that /etc/passwd gave, kept while neither it nor nsswitch.conf
// changes: a name that the files service answers first is the answer the
// system gives until one of them changes. Any other name is asked of the
// system every time (another service's users may come and go).
struct Kept {
  std::mutex lock;
  std::optional<Version> passwd, nsswitch;
  std::unordered_map<std::uint32_t, std::string> names;
};

}  // namespace

std::string UserName(std::uint32_t uid) {
  static Kept kept;
  const auto passwd = VersionOf(kPasswd), nsswitch = VersionOf(kNsswitch);
  {
    std::lock_guard hold(kept.lock);
    if (!passwd || !nsswitch || passwd != kept.passwd || nsswitch != kept.nsswitch) {
      kept.names.clear();
      kept.passwd = kept.nsswitch = std::nullopt;
    } else if (const auto found = kept.names.find(uid); found != kept.names.end()) {
      return found->second;
    }
  }
  std::string name = AskSystem(uid);
  if (!name.empty() && passwd && nsswitch && FilesFirst() && NameInPasswd(uid) == name &&
      VersionOf(kPasswd) == passwd && VersionOf(kNsswitch) == nsswitch) {
    std::lock_guard hold(kept.lock);
    if (!kept.passwd) {
      kept.passwd = passwd;
      kept.nsswitch = nsswitch;
    }
    if (kept.passwd == passwd && kept.nsswitch == nsswitch) kept.names[uid] = name;
  }
  return name;
}

}  // namespace os::posix
