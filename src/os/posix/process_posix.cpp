#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "os/process.h"
#include "os/posix/launcher_posix.h"

namespace os {

util::Result<void> LoadLibrariesFromSystemDirectoryOnly() { return {}; }

util::Result<std::string> ExecutableFile() {
  std::string buf(1024, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return util::Fail(util::Error::FromLastSystemError());
    // readlink cuts a long path without an error, so a full buffer may hold only part of it: 1024
    // bytes read into 1024 mean another round with 2048.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() + 1024);
  }
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) words.emplace_back(argv[i]);
  return words;
}

namespace {
std::atomic<unsigned long> startingFileLimit{0};
}  // namespace

unsigned long posix::StartingFileLimit() { return startingFileLimit.load(); }

util::Result<void> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Fail(util::Error::FromLastSystemError());
  if (limit.rlim_cur == limit.rlim_max) return {};
  // What the service's programs get (they are not the service).
  startingFileLimit.store(static_cast<unsigned long>(limit.rlim_cur));
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Fail(util::Error::FromLastSystemError());
  return {};
}

void ReturnFreedMemory() {
  // Setting a threshold also stops glibc from raising it by itself as large blocks are freed.
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  // One arena, the main one: malloc_trim gives back the free top of the
  // main arena only, and a thread's arena keeps its top (up to M_TOP_PAD,
  // 128 KiB) for good.
  ::mallopt(M_ARENA_MAX, 1);
}

void TrimFreedMemory() { ::malloc_trim(0); }

void ReserveDescriptors(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
  const rlim_t highest = std::min<rlim_t>(static_cast<rlim_t>(count), limit.rlim_cur) - 1;
  // A descriptor at the highest number grows the table to hold it.
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (fd >= 0) ::close(fd);
}

util::Result<std::string> CurrentDirectory() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return util::Fail(util::Error::FromLastSystemError());
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

util::Result<std::string> SystemDirectory() { return std::string("/"); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// An exit status keeps only 8 bits: 256 would arrive as 0 and look like success, so it becomes
// 255.
std::uint32_t ProcessStatusOf(std::uint32_t code) { return code > 255 ? 255 : code; }

}  // namespace os
