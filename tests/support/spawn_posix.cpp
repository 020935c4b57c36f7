/*
 * Runs a program to its end with fork and execve and returns what it left. Spawn builds the
 * argument and environment arrays before the fork, sends the child's output into two files of a
 * TempDir, waits, and reads the files before the directory goes. SpawnCommandLine splits its text
 * into words and hands them to Spawn. The other functions give the paths of the built programs,
 * open files for children and look up a process in /proc.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "support/corpora.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "util/cmdline.h"

extern char** environ;

namespace testing_support {

std::string HostPath(const std::string& path) { return path; }

bool ProcessRuns(unsigned long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name in brackets may itself hold blanks and brackets, so the last one counts: in
  // "42 (a) b) S 1" the state is the S two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string ExecutableUnderTest() { return TOLVANE_EXE; }
std::string ProbeExecutable() { return TOLVANE_PROBE; }

os::OwnedHandle OpenInherited(const std::string& path, bool write) {
  return os::OwnedHandle(write ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open(path.c_str(), O_RDONLY));
}

os::OwnedHandle OpenForChild(const std::string& path, bool write) {
  return os::OwnedHandle(
      write ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::string ElevatedFixture() { return TOLVANE_ELEVATED_FIXTURE; }

SpawnResult SpawnCommandLine(const std::string& program, const std::string& commandLine) {
  return Spawn(program, SpawnOptions{util::SplitCommandLine(commandLine)});
}

SpawnResult Spawn(const std::string& program, const SpawnOptions& options) {
  TempDir dir;
  const std::string outPath = (dir.path() / "out").string();
  const std::string errPath = (dir.path() / "err").string();

  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into args, which must not change until execve has read them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) envMap[k] = *v;
    else envMap.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    // 125 tells a failed redirection from a failed execve, which gives 126.
    if (out < 0 || err < 0 || in < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(126);
  }
  SpawnResult r;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return r;
  // A death by signal is kept apart from exit codes, which end at 255: SIGKILL (9) gives 1009.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  r.out = ReadFileBytes(outPath);
  r.err = ReadFileBytes(errPath);
  return r;
}

}  // namespace testing_support
