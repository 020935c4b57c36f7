// What the Linux benchmarks share: starting a process (optionally as the
// user nobody) and connecting to an AF_UNIX socket.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Starts a process with its standard streams on /dev/null, as the user
// `uid` unless it is 0 (switched in the child before exec, so no helper
// program's time is counted).
inline pid_t SpawnAs(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      _exit(126);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The same, as the user nobody when `asNobody`.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asNobody = false) {
  return SpawnAs(asNobody ? 65534 : 0, args, env);
}

// Spawn and wait; true on exit status 0. `usage` receives what the process
// used (its page faults among others).
inline bool RunProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asNobody,
                       rusage* usage = nullptr) {
  int status = 0;
  rusage ignored;
  ::wait4(Spawn(args, env, asNobody), &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// -1 when nothing listens.
inline int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads up to the end of the answer's head; the head,
// or "" when the connection failed.
inline std::string Exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A /ping on a kept-alive connection; true on its 204.
inline bool Ping(int fd) {
  return Exchange(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").compare(0, 12, "HTTP/1.1 204") == 0;
}

// A /run of the record `body` on a kept-alive connection; true on a 200.
inline bool PostRun(int fd, const std::string& body) {
  const std::string request = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  return Exchange(fd, request).compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// A process's resident memory in KiB (or another figure of its status in
// KiB, such as "RssAnon:"), -1 once it is gone.
inline long RssKiB(pid_t pid, const char* field = "VmRSS:") {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    const std::size_t n = std::strlen(field);
    if (std::strncmp(line, field, n) == 0) kib = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

}  // namespace bench
