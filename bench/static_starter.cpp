// The floor of an exec through the service: a statically linked starter
// that starts one program and waits for it, two process starts in all, as
// `tolvane-runas exec` is (the client, then the program the service
// starts). load_bench compares the two.
//
//   static_starter PROGRAM [ARGUMENT...]
// Ends with the program's exit status, 127 when it cannot be started.
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
