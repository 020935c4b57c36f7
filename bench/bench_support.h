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

#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Starts a process with its standard streams on /dev/null, as the user
// nobody when `asNobody` (switched in the child before exec, so no helper
// program's time is counted).
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool asNobody = false) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                     ::setresuid(65534, 65534, 65534) != 0)) {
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

}  // namespace bench
