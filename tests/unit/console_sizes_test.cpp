// The console's later sizes: the records the exec client writes and the
// service's relay of them from a real pipe to the pseudoconsole.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "os/stream.h"
#include "protocol/console_sizes.h"
#include "server/run_handler.h"

namespace {

using protocol::ConsoleSizeRecord;

TEST(ConsoleSizeRecord, SidesLeastSignificantByteFirst) {
  EXPECT_EQ(protocol::EncodeConsoleSize({0x1234, 0x0050}), std::string("\x34\x12\x50\x00", 4));
  EXPECT_EQ(protocol::EncodeConsoleSize({32767, 1}), std::string("\xFF\x7F\x01\x00", 4));
}

// However the stream is cut, the same sizes come out, and a record with a
// side that no console has is skipped without losing the records after it.
TEST(ConsoleSizeRecord, ReaderSplitsTheStreamAndSkipsImpossibleSizes) {
  const std::vector<ConsoleSizeRecord> written = {{100, 40}, {0, 30}, {80, 32768}, {1, 1},
                                                  {65535, 65535}, {32767, 32767}, {120, 0}, {81, 25}};
  const std::vector<ConsoleSizeRecord> valid = {{100, 40}, {1, 1}, {32767, 32767}, {81, 25}};
  std::string stream;
  for (const auto& r : written) stream += protocol::EncodeConsoleSize(r);
  for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 32u}) {
    SCOPED_TRACE(piece);
    protocol::ConsoleSizeReader reader;
    std::vector<ConsoleSizeRecord> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(stream.data() + at, std::min(piece, stream.size() - at), [&](ConsoleSizeRecord r) { got.push_back(r); });
    }
    EXPECT_EQ(got, valid);
  }
  // Half a record is held until the rest arrives.
  protocol::ConsoleSizeReader reader;
  std::vector<ConsoleSizeRecord> got;
  const std::string one = protocol::EncodeConsoleSize({90, 20});
  reader.Feed(one.data(), 3, [&](ConsoleSizeRecord r) { got.push_back(r); });
  EXPECT_TRUE(got.empty());
  reader.Feed(one.data() + 3, 1, [&](ConsoleSizeRecord r) { got.push_back(r); });
  EXPECT_EQ(got, (std::vector<ConsoleSizeRecord>{{90, 20}}));
}

// The service's relay: each size the caller writes reaches the
// pseudoconsole, in order, whatever pieces the pipe delivers; once the
// program's run has ended the relay returns, although the caller still
// holds the pipe open and writes nothing more.
TEST(ConsoleSizeRelay, PassesSizesOnUntilTheRunEnds) {
  auto pipe = os::CreatePipe();
  ASSERT_TRUE(pipe.has_value());
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<ConsoleSizeRecord> resized;
  std::atomic<bool> ended = false;
  std::thread relay([&] {
    server::RelayConsoleSizes(
        pipe->first.get(),
        [&](ConsoleSizeRecord r) {
          std::lock_guard hold(lock);
          resized.push_back(r);
          arrived.notify_all();
        },
        [&] { return ended.load(); });
  });
  const std::string stream = protocol::EncodeConsoleSize({100, 40}) + protocol::EncodeConsoleSize({0, 9}) +
                             protocol::EncodeConsoleSize({132, 50});
  for (std::size_t at = 0; at < stream.size(); at += 3) {
    const std::string piece = stream.substr(at, 3);
    ASSERT_TRUE(os::WriteHandle(pipe->second.get(), piece.data(), piece.size()).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::unique_lock hold(lock);
    arrived.wait(hold, [&] { return resized.size() >= 2; });
    EXPECT_EQ(resized, (std::vector<ConsoleSizeRecord>{{100, 40}, {132, 50}}));
  }
  ended = true;
  relay.join();
}

// A handle that is no pipe ends the relay at once, though the run goes on.
TEST(ConsoleSizeRelay, EndsWhenThePipeFails) {
  bool called = false;
  server::RelayConsoleSizes(os::HandleTraits::Invalid(), [&](ConsoleSizeRecord) { called = true; },
                            [] { return false; });
  EXPECT_FALSE(called);
}

}  // namespace
