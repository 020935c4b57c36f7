/*
 * Replaces standard streams that are consoles with pipe ends, each served by a detached thread
 * copying between pipe and console. Streams that aren't consoles pass through unchanged.
 * initializePipe swaps the shared stream objects in place, so code that copied one earlier keeps
 * the old handle.
 */
#include "windows/pipe.h"

#include <memory>
#include <mutex>
#include <vector>

#include "os/stream.h"
#include "os/thread.h"
#include "util/close.h"
#include "util/fault.h"

namespace windows {

namespace {

StreamObject MakeStandard(os::StdStream which, const char* name) {
  return StreamObject{os::StandardHandle(which), name};
}

// One relay: owned by its thread, which closes its objects when it ends.
struct Relay {
  bool output;
  os::ConsoleStream console;
  os::OwnedHandle reader;  // "/dev/pipe/reader"
  os::OwnedHandle writer;  // "/dev/pipe/writer"

  void Run() {
    std::vector<char> buf(kRelayBuffer);
    while (true) {
      // Output goes from pipe to console, input from console to pipe. A failed read and a
      // zero-byte read both end the loop.
      util::Result<std::size_t> n =
          output ? os::ReadHandle(reader.get(), buf.data(), buf.size()) : console.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (output) {
        if (!console.Write(buf.data(), *n)) break;
      } else if (!os::WriteHandle(writer.get(), buf.data(), *n)) {
        break;
      }
    }
    util::CloseSilent(console);
    util::CloseSilent(reader);
    util::CloseSilent(writer);
  }
};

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

// The returned object holds a raw handle to one pipe end, while the relay owns both ends. Failure
// to create the pipe or thread goes to util::Stop.
StreamObject replaceConsole(const StreamObject& stream, bool output) {
  if (!isConsole(stream.handle)) return stream;
  auto pipe = os::CreatePipe();
  if (!pipe) util::Stop(pipe.error().Message());
  auto relay = std::make_shared<Relay>(
      Relay{output, os::ConsoleStream(stream.handle), std::move(pipe->first), std::move(pipe->second)});
  // Taken before the thread starts, because from then on the relay may close its handles at any
  // time.
  StreamObject replacement = output ? StreamObject{relay->writer.get(), "/dev/pipe/writer"}
                                    : StreamObject{relay->reader.get(), "/dev/pipe/reader"};
  // The lambda's shared_ptr copy keeps the relay alive after this function returns.
  auto started = os::StartDetachedThread([relay] { relay->Run(); });
  if (!started) util::Stop(started.error().Message());
  return replacement;
}

void initializePipe() {
  static std::once_flag once;
  // Repeated or concurrent calls do the replacement once; concurrent callers wait until it
  // finishes.
  std::call_once(once, [] {
    StandardInput() = replaceConsole(StandardInput(), false);
    StandardOutput() = replaceConsole(StandardOutput(), true);
    StandardError() = replaceConsole(StandardError(), true);
  });
}

}  // namespace windows
