#include "client/pipe.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "os/stream.h"
#include "os/thread.h"
#include "util/close.h"
#include "util/fault.h"

namespace client {

namespace {

StreamObject MakeStandard(os::StdStream which, const char* name) {
  return StreamObject{os::StandardHandle(which), name};
}

// One relay, shared by its thread and finishRelays. The thread closes its
// own end of the pipe when it ends (and an input console); the end handed
// out as a standard stream is the client's until finishRelays.
struct Relay {
  bool output;
  os::ConsoleStream console;
  os::OwnedHandle reader;  // "/dev/pipe/reader"
  os::OwnedHandle writer;  // "/dev/pipe/writer"
  std::mutex mutex;        // guards the closing of reader and writer
  std::condition_variable ended;
  bool done = false;

  Relay(bool out, os::NativeHandle consoleHandle, os::OwnedHandle r, os::OwnedHandle w)
      : output(out), console(consoleHandle), reader(std::move(r)), writer(std::move(w)) {}

  void Run() {
    std::vector<char> buf(kRelayBuffer);
    while (true) {
      util::Result<std::size_t> n =
          output ? os::ReadHandle(reader.get(), buf.data(), buf.size()) : console.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (output) {
        if (!console.Write(buf.data(), *n)) break;
      } else if (!os::WriteHandle(writer.get(), buf.data(), *n)) {
        break;
      }
    }
    std::lock_guard lock(mutex);
    // At the end of input only the console and the write end go: the read
    // end may not have been taken by the service yet. An output console
    // stays open: the command's own last line goes there after the relay.
    if (!output) util::CloseSilent(console);
    if (output) util::CloseSilent(reader);
    util::CloseSilent(writer);
    done = true;
    ended.notify_all();
  }

  // Closes the client's own copy of the end it handed out.
  void Release() {
    std::lock_guard lock(mutex);
    util::CloseSilent(output ? writer : reader);
  }

  void WaitEnded() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return done; });
  }
};

std::vector<std::shared_ptr<Relay>>& Relays() {
  static std::vector<std::shared_ptr<Relay>> relays;
  return relays;
}

}  // namespace

StreamObject& StandardInput() {
  static StreamObject s = MakeStandard(os::StdStream::Input, "/dev/stdin");
  return s;
}
StreamObject& StandardOutput() {
  static StreamObject s = MakeStandard(os::StdStream::Output, "/dev/stdout");
  return s;
}
StreamObject& StandardError() {
  static StreamObject s = MakeStandard(os::StdStream::Error, "/dev/stderr");
  return s;
}

bool isConsole(os::NativeHandle h) { return os::IsConsole(h); }

StreamObject replaceConsole(const StreamObject& stream, bool output) {
  if (!isConsole(stream.handle)) return stream;
  auto pipe = os::CreatePipe();
  if (!pipe) util::Stop(pipe.error().Message());
  auto relay = std::make_shared<Relay>(output, stream.handle, std::move(pipe->first), std::move(pipe->second));
  StreamObject replacement = output ? StreamObject{relay->writer.get(), "/dev/pipe/writer"}
                                    : StreamObject{relay->reader.get(), "/dev/pipe/reader"};
  auto started = os::StartDetachedThread([relay] { relay->Run(); });
  if (!started) util::Stop(started.error().Message());
  Relays().push_back(relay);
  return replacement;
}

void initializePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    StandardInput() = replaceConsole(StandardInput(), false);
    StandardOutput() = replaceConsole(StandardOutput(), true);
    StandardError() = replaceConsole(StandardError(), true);
  });
}

void finishRelays() {
  for (const auto& relay : Relays()) relay->Release();
  for (const auto& relay : Relays()) {
    if (relay->output) relay->WaitEnded();
  }
}

}  // namespace client
