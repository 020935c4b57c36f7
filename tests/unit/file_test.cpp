// os::File and os::ReadWholeFile: names as opened, reads, positions, and
// the wording of their errors ("open PATH: <system text>").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "os/system_error.h"
#include "os/file.h"
#include "support/bytes.h"
#include "support/tempdir.h"

namespace {

using testing_support::AsBytes;
using testing_support::Bytes;

// An error of the form "OP PATH: <system text>" whose cause carries the code.
void ExpectPathError(const util::Error& e, const std::string& op, const std::string& path) {
  // An ASSERT here returns from this helper only, so the calling test goes on. It has to come
  // first because the code is dereferenced just below.
  ASSERT_TRUE(e.Code().has_value()) << e.Message();
  // The expected text is built from the code the error carries, so the check holds whatever
  // wording or language the system uses.
  EXPECT_EQ(e.Message(), op + " " + path + ": " + os::SystemErrorText(*e.Code()));
  // The cause is checked for null before its use. It holds the bare system text, without the
  // operation and path that the outer message puts in front.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), os::SystemErrorText(*e.Code()));
}

// GoogleTest builds a new fixture object for each test, so tests that use the same file name do
// not share a directory.
class FileTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, std::string_view content) {
    const auto p = dir_.path() / name;
    // Lets a name hold folders, as "sub/name.bin" does. A parent that already exists is no error.
    std::filesystem::create_directories(p.parent_path());
    testing_support::WriteBytes(p, AsBytes(content));
    return p.string();
  }
  testing_support::TempDir dir_;
};

TEST_F(FileTest, ReadsInPiecesToTheEnd) {
  const std::string path = Make("ten.txt", "0123456789");
  auto f = os::File::Open(path);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->IsOpen());
  EXPECT_EQ(f->Name(), path);

  // Four bytes against ten of content force full reads, then a short one, then the end.
  std::byte buf[4];
  std::string seen;
  std::vector<std::size_t> sizes;
  while (true) {
    auto n = f->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    // Recorded before the break, so the closing 0 is part of the sequence compared below.
    sizes.push_back(*n);
    if (*n == 0) break;
    // Only the first *n bytes belong to this read. After the short third read the rest of the
    // buffer is not file content.
    seen.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(seen, "0123456789");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 0}));
  // At the end, a read keeps answering 0.
  auto again = f->Read(buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// The steps share one file, and each one-byte read moves the position. After the seek to 3 the
// read leaves 4, so Current plus 2 gives 6. Reordering the rows changes the expected positions.
// Seeking to 25 in a ten-byte file succeeds, and the read there returns 0.
TEST_F(FileTest, SeekAndPosition) {
  auto f = os::File::Open(Make("ten.txt", "0123456789"));
  ASSERT_TRUE(f);
  struct Step {
    std::int64_t offset;
    os::File::Whence whence;
    std::int64_t position;
    char next;  // the byte read next, or 0 at the end
  };
  const Step steps[] = {
      {3, os::File::Whence::Begin, 3, '3'},   {2, os::File::Whence::Current, 6, '6'},
      {-1, os::File::Whence::End, 9, '9'},    {0, os::File::Whence::End, 10, 0},
      {-10, os::File::Whence::Current, 0, '0'}, {25, os::File::Whence::Begin, 25, 0},
  };
  for (const auto& s : steps) {
    auto pos = f->Seek(s.offset, s.whence);
    ASSERT_TRUE(pos) << pos.error().Message();
    EXPECT_EQ(*pos, s.position);
    // Asked before the read below, which would move the position on by one.
    auto now = f->Position();
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, s.position);
    std::byte b{};
    auto n = f->Read(std::span(&b, 1));
    ASSERT_TRUE(n);
    // Zero can mark the end because the file holds digit characters only, and '0' is not the value
    // 0.
    if (s.next == 0) {
      EXPECT_EQ(*n, 0u) << "at " << s.position;
    } else {
      ASSERT_EQ(*n, 1u);
      EXPECT_EQ(static_cast<char>(b), s.next);
    }
  }
  // Before the start is an error that names the file.
  auto bad = f->Seek(-1, os::File::Whence::Begin);
  ASSERT_FALSE(bad);
  ExpectPathError(bad.error(), "seek", f->Name());
}

TEST_F(FileTest, NameIsThePathTextAsGiven) {
  const std::string path = Make("sub/name.bin", "x");
  const std::string base = dir_.path().string();
  const std::string forward = [&] {
    std::string s = path;
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  }();
  // The odd spellings open the same file, but Name must not normalise them. The ".." form needs
  // "sub" to exist, which Make has seen to.
  for (const std::string& p : {path, forward, base + "/sub/../sub/name.bin", base + "/sub//name.bin"}) {
    auto f = os::File::Open(p);
    ASSERT_TRUE(f) << p << ": " << f.error().Message();
    EXPECT_EQ(f->Name(), p);
  }
}

TEST_F(FileTest, MissingFileGivesTheOpenError) {
  // The second path lacks its parent folders too. Windows reports a different code for that, which
  // the helper accepts because it reads the code from the error.
  for (const std::string& p : {(dir_.path() / "missing.bin").string(), (dir_.path() / "no/such/dir/x").string()}) {
    auto f = os::File::Open(p);
    ASSERT_FALSE(f);
    ExpectPathError(f.error(), "open", p);
  }
}

TEST_F(FileTest, CloseEndsTheHandleOnce) {
  auto f = os::File::Open(Make("a", "abc"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Close());
  EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(f->Close());  // nothing left to close
}

TEST_F(FileTest, MoveHandsTheFileOver) {
  auto f = os::File::Open(Make("a", "abc"));
  ASSERT_TRUE(f);
  os::File g = std::move(*f);
  // The result still holds a File after the move, so it can be asked, and it must report closed.
  EXPECT_FALSE(f->IsOpen());
  ASSERT_TRUE(g.IsOpen());
  std::byte buf[8];
  auto n = g.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  os::File h;
  EXPECT_FALSE(h.IsOpen());
  h = std::move(g);
  EXPECT_TRUE(h.IsOpen());
  EXPECT_FALSE(g.IsOpen());
}

TEST_F(FileTest, ReadWholeFile) {
  std::string big(3 * 1000 * 1000 + 7, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern, so a block lost or
  // read twice would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    const char* name;
    std::string content;
    // Reaching the limit is no error: the result is cut to that many bytes, so 1000 of the
    // 3,000,007 come back.
    std::size_t limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {"empty", "", SIZE_MAX, 0},
      {"small", "hello", SIZE_MAX, 5},
      {"larger than one read", big, SIZE_MAX, big.size()},
      {"limit below the size", big, 1000, 1000},
      {"limit at the size", "hello", 5, 5},
      {"limit above the size", "hello", 6, 5},
      {"limit zero", "hello", 0, 0},
  };
  for (const auto& c : cases) {
    const std::string path = Make("whole", c.content);
    auto data = os::ReadWholeFile(path, c.limit);
    ASSERT_TRUE(data) << c.name << ": " << data.error().Message();
    const Bytes all = AsBytes(c.content);
    EXPECT_EQ(*data, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.expected))) << c.name;
  }
  const std::string missing = (dir_.path() / "missing.sign").string();
  auto none = os::ReadWholeFile(missing);
  ASSERT_FALSE(none);
  ExpectPathError(none.error(), "open", missing);
}

}  // namespace
