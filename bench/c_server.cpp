// The yardstick of load_bench: a plain thread-per-connection HTTP server of
// libc calls alone on an AF_UNIX socket. Every complete request head it
// reads is answered with a fixed 204, as /ping is, so a bystander's round
// trip through it is what this machine's scheduler allows under the same
// load.
//
//   c_server SOCKET
// Runs until it is killed.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

const char kAnswer[] = "HTTP/1.1 204 No Content\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\n\r\n";

// Answers each "\r\n\r\n" seen; a head split over reads is still one head.
void* Serve(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<long>(arg));
  char buf[4096];
  int matched = 0;  // how much of "\r\n\r\n" the bytes so far end with
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    int heads = 0;
    for (ssize_t i = 0; i < n; ++i) {
      const char want = (matched % 2 == 0) ? '\r' : '\n';
      if (buf[i] == want) {
        if (++matched == 4) {
          ++heads;
          matched = 0;
        }
      } else {
        matched = buf[i] == '\r' ? 1 : 0;
      }
    }
    bool ok = true;
    for (int h = 0; h < heads && ok; ++h) ok = ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) > 0;
    if (!ok) break;
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) return 1;
  ::chmod(argv[1], 0666);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    pthread_t t;
    if (pthread_create(&t, &attr, Serve, reinterpret_cast<void*>(static_cast<long>(c))) != 0) ::close(c);
  }
}
