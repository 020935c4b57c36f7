#include "os/posix/runpath_posix.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>

#include "os/handle.h"
#include "os/posix/image_posix.h"

namespace os {
namespace {

// The most of a dynamic section and of a run path string that is read: no
// loader takes more from a real program.
constexpr std::uint64_t kMaxDynamicBytes = 1u << 20;
constexpr std::uint64_t kMaxPhdrs = 4096;
constexpr std::size_t kMaxRunPath = 64 * 1024;

template <typename T>
bool ReadAt(int fd, std::uint64_t offset, T& into) {
  return ::pread(fd, &into, sizeof into, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof into);
}

// `count` records of T at `offset`, in one read.
template <typename T>
std::optional<std::vector<T>> ReadRecords(int fd, std::uint64_t offset, std::uint64_t count) {
  std::vector<T> records(static_cast<std::size_t>(count));
  const std::size_t bytes = records.size() * sizeof(T);
  if (::pread(fd, records.data(), bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes)) return std::nullopt;
  return records;
}

template <typename Ehdr, typename Phdr, typename Dyn>
std::optional<std::vector<std::string>> EntriesOf(int fd) {
  Ehdr eh{};
  if (!ReadAt(fd, 0, eh) || eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > kMaxPhdrs) return std::nullopt;
  const auto headers = ReadRecords<Phdr>(fd, eh.e_phoff, eh.e_phnum);
  if (!headers) return std::nullopt;
  std::vector<Phdr> loads;
  std::optional<Phdr> dynamic;
  for (const Phdr& ph : *headers) {
    if (ph.p_type == PT_LOAD) loads.push_back(ph);
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
  }
  if (!dynamic) return std::vector<std::string>{};  // linked statically: no loader
  if (dynamic->p_filesz > kMaxDynamicBytes) return std::nullopt;
  const auto section = ReadRecords<Dyn>(fd, dynamic->p_offset, dynamic->p_filesz / sizeof(Dyn));
  if (!section) return std::nullopt;
  std::optional<std::uint64_t> strtab, strsz;
  std::vector<std::uint64_t> paths;  // offsets into the string table
  for (const Dyn& d : *section) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    if (d.d_tag == DT_RUNPATH) paths.insert(paths.begin(), d.d_un.d_val);
    if (d.d_tag == DT_RPATH) paths.push_back(d.d_un.d_val);
  }
  if (paths.empty()) return std::vector<std::string>{};
  if (!strtab || !strsz) return std::nullopt;
  // The string table's place in the file, by the loaded segment that holds it.
  std::optional<std::uint64_t> tableOffset;
  for (const Phdr& ph : loads) {
    if (*strtab >= ph.p_vaddr && *strtab - ph.p_vaddr < ph.p_filesz) tableOffset = ph.p_offset + (*strtab - ph.p_vaddr);
  }
  if (!tableOffset) return std::nullopt;
  std::vector<std::string> entries;
  for (const std::uint64_t at : paths) {
    if (at >= *strsz) return std::nullopt;
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(*strsz - at, kMaxRunPath)), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(*tableOffset + at));
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    const std::size_t end = text.find('\0');
    if (end == std::string::npos) return std::nullopt;
    text.resize(end);
    for (std::size_t from = 0;;) {
      const std::size_t colon = text.find(':', from);
      entries.push_back(text.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  return entries;
}

}  // namespace

std::optional<std::vector<std::string>> RunPathEntries(int fd) {
  unsigned char ident[EI_NIDENT] = {};
  if (::pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  const unsigned char ownOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != ownOrder) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return EntriesOf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return EntriesOf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd);
  return std::nullopt;
}

std::vector<std::string> ExpandRunPathEntry(std::string_view entry, const std::string& origin,
                                            const std::vector<std::string>& libs, const std::string& platform) {
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < entry.size();) {
    std::optional<std::string_view> token;
    std::size_t length = 0;
    if (entry[i] == '$') {
      for (const std::string_view name : {"ORIGIN", "PLATFORM", "LIB"}) {
        const std::string braced = "{" + std::string(name) + "}";
        const std::string_view rest = entry.substr(i + 1);
        if (rest.starts_with(braced)) {
          token = name;
          length = 1 + braced.size();
        } else if (rest.starts_with(name) &&
                   (rest.size() == name.size() || !(std::isalnum(static_cast<unsigned char>(rest[name.size()])) ||
                                                    rest[name.size()] == '_'))) {
          token = name;
          length = 1 + name.size();
        }
        if (token) break;
      }
    }
    if (!token) {
      for (std::string& o : out) o += entry[i];
      ++i;
      continue;
    }
    const std::vector<std::string> values = *token == "ORIGIN" ? std::vector<std::string>{origin}
                                            : *token == "PLATFORM" ? std::vector<std::string>{platform}
                                                                   : libs;
    std::vector<std::string> next;
    for (const std::string& o : out) {
      for (const std::string& v : values) next.push_back(o + v);
    }
    out = std::move(next);
    i += length;
  }
  return out;
}

std::vector<std::string> LibraryDirectoryNames() {
  std::vector<std::string> names{"lib", "lib64", "lib32", "libx32"};
#if defined(__x86_64__)
  names.push_back("lib/x86_64-linux-gnu");
#elif defined(__aarch64__)
  names.push_back("lib/aarch64-linux-gnu");
#elif defined(__i386__)
  names.push_back("lib/i386-linux-gnu");
#endif
  return names;
}

bool OnlyRootCanFill(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::deque<std::string> names;
  auto push = [&](const std::string& p) {
    std::deque<std::string> more;
    for (std::size_t at = 0; at <= p.size();) {
      const std::size_t end = std::min(p.find('/', at), p.size());
      if (end > at && p.compare(at, end - at, ".") != 0) more.push_back(p.substr(at, end - at));
      at = end + 1;
    }
    names.insert(names.begin(), more.begin(), more.end());
  };
  push(path);
  OwnedHandle at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat here {};
  if (!at || ::fstat(at.get(), &here) != 0 || !DirectoryOnlyRoot(here, false)) return false;
  for (int links = 0; !names.empty();) {
    const std::string name = names.front();
    names.pop_front();
    struct stat entry {};
    if (::fstatat(at.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing there: only where nobody else may make it.
      return errno == ENOENT && DirectoryOnlyRoot(here, true);
    }
    if (name != ".." && entry.st_uid != 0) return false;
    if (S_ISLNK(entry.st_mode)) {
      if (++links > 40) return false;
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(at.get(), name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
      target.resize(static_cast<std::size_t>(n));
      if (target.front() == '/') {
        at = OwnedHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at || ::fstat(at.get(), &here) != 0 || !DirectoryOnlyRoot(here, false)) return false;
      }
      push(target);
      continue;
    }
    // The loader finds no library under what is no directory, and nobody
    // but root may replace this entry.
    if (!S_ISDIR(entry.st_mode)) return DirectoryOnlyRoot(here, true);
    OwnedHandle next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &here) != 0 || !DirectoryOnlyRoot(here, false)) return false;
    at = std::move(next);
  }
  return DirectoryOnlyRoot(here, true);
}

bool RunPathOnlyRoot(int fd, const std::string& origin) {
  const auto entries = RunPathEntries(fd);
  if (!entries) return false;
  if (entries->empty()) return true;
  if (origin.empty()) return false;
  const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
  const std::vector<std::string> libs = LibraryDirectoryNames();
  for (const std::string& entry : *entries) {
    for (const std::string& dir : ExpandRunPathEntry(entry, origin, libs, platform ? platform : "")) {
      if (!OnlyRootCanFill(dir)) return false;
    }
  }
  return true;
}

}  // namespace os
