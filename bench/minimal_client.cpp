// The least a client of `exec` can be: a program of libc calls alone that
// sends the same /run request as `tolvane-runas exec` (its own standard
// handles, its own process id, the working directory) and waits for the
// answer's status line. run_bench starts it beside the real client, so that
// what the executable's own start and request path cost is told apart from
// what the service and the two process starts cost.
//
//   minimal_client SOCKET PROGRAM [ARGUMENT...]
// Exit status 0 on a 200 answer, 1 on any other answer, 2 on a local error.
// Paths and arguments are the benchmark's own: control characters are
// refused instead of escaped.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

char body[16384];
char request[16384 + 256];
std::size_t used = 0;

bool Append(const char* text) {
  const std::size_t n = std::strlen(text);
  if (used + n >= sizeof body) return false;
  std::memcpy(body + used, text, n);
  used += n;
  return true;
}

// A JSON string: quotes and backslashes escaped, control characters refused.
bool AppendString(const char* text) {
  if (!Append("\"")) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20) return false;
    const char one[3] = {'\\', *p, '\0'};
    if (!Append(*p == '"' || *p == '\\' ? one : one + 1)) return false;
  }
  return Append("\"");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 2;
  bool ok = Append("{\"executable\":") && AppendString(argv[2]) && Append(",\"arguments\":[");
  for (int i = 2; ok && i < argc; ++i) ok = (i == 2 || Append(",")) && AppendString(argv[i]);
  char tail[128];
  std::snprintf(tail, sizeof tail, ",\"processID\":%d,\"stdin\":0,\"stdout\":1,\"stderr\":2}",
                static_cast<int>(::getpid()));
  ok = ok && Append("],\"workingDir\":") && AppendString(cwd) && Append(tail);
  if (!ok) return 2;
  const int head = std::snprintf(request, sizeof request,
                                 "POST /run HTTP/1.1\r\nHost: tolvane-runas\r\nContent-Type: application/json\r\n"
                                 "Content-Length: %zu\r\n\r\n",
                                 used);
  std::memcpy(request + head, body, used);
  const std::size_t size = static_cast<std::size_t>(head) + used;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  std::strcpy(addr.sun_path, argv[1]);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  if (::send(fd, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 2;
  // The status line comes in the answer's first bytes.
  char answer[64];
  std::size_t got = 0;
  while (got < 12) {
    const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) return 2;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(answer, "HTTP/1.1 200", 12) == 0 ? 0 : 1;
}
