// Waiting on a pipe without reading it, and what it holds: the pieces the
// exec client's output relay uses to pass on what a program wrote without
// waiting for the pipe's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "os/stream.h"
#include "util/close.h"

namespace {

using namespace std::chrono_literals;

TEST(PipeWait, WaitsForDataOrTheLastWriterAndReadsNothing) {
  auto pipe = os::CreatePipe();
  ASSERT_TRUE(pipe) << pipe.error().Message();
  auto& [reader, writer] = *pipe;
  EXPECT_EQ(os::PipeBytesAvailable(reader.get()).value_or(99), 0u);

  // Data already there: the wait returns and the bytes stay in the pipe.
  ASSERT_TRUE(os::WriteHandle(writer.get(), "abc", 3));
  ASSERT_TRUE(os::WaitPipeReadable(reader.get()));
  EXPECT_EQ(os::PipeBytesAvailable(reader.get()).value_or(99), 3u);
  char buf[16];
  EXPECT_EQ(os::ReadHandle(reader.get(), buf, sizeof buf).value_or(99), 3u);
  EXPECT_EQ(os::PipeBytesAvailable(reader.get()).value_or(99), 0u);

  // Data that comes later ends the wait, not before.
  std::atomic<bool> written{false};
  std::thread late([&, w = writer.get()] {
    std::this_thread::sleep_for(100ms);
    written = true;
    (void)os::WriteHandle(w, "later", 5);
  });
  ASSERT_TRUE(os::WaitPipeReadable(reader.get()));
  EXPECT_TRUE(written);
  late.join();
  EXPECT_EQ(os::PipeBytesAvailable(reader.get()).value_or(99), 5u);
  EXPECT_EQ(os::ReadHandle(reader.get(), buf, sizeof buf).value_or(99), 5u);

  // The last writer gone: the wait returns, nothing is held, a read ends.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    util::CloseSilent(writer);
  });
  ASSERT_TRUE(os::WaitPipeReadable(reader.get()));
  closer.join();
  EXPECT_EQ(os::PipeBytesAvailable(reader.get()).value_or(99), 0u);
  EXPECT_EQ(os::ReadHandle(reader.get(), buf, sizeof buf).value_or(99), 0u);
}

// Bytes written before the last writer went are still held, and read,
// before the end.
TEST(PipeWait, BytesOutliveTheWriter) {
  auto pipe = os::CreatePipe();
  ASSERT_TRUE(pipe) << pipe.error().Message();
  auto& [reader, writer] = *pipe;
  const std::string text(3000, 'x');  // within the smallest default pipe buffer (4 KiB)
  ASSERT_TRUE(os::WriteHandle(writer.get(), text.data(), text.size()));
  util::CloseSilent(writer);
  ASSERT_TRUE(os::WaitPipeReadable(reader.get()));
  EXPECT_EQ(os::PipeBytesAvailable(reader.get()).value_or(0), text.size());
  std::string got;
  char buf[1024];
  while (true) {
    auto n = os::ReadHandle(reader.get(), buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, text);
}

}  // namespace
