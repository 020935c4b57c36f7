// The bounds of a program's copy, on the bytes the copy takes, not on the
// size its file had when it was looked at: one copy's own bound
// (os::kMaxCopiedProgramBytes) and the budget that copies share (the run
// handler's: one user's copies at once), which a copy charges piece by piece
// and gives back when its image goes. Linux: the copy is a memory file;
// Windows (under Wine too): a file in a run folder of the place that
// os::PrepareProgramCopies made, as the service's copies on its volume.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "os/file.h"
#include "os/fs.h"
#include "os/image.h"
#include "support/held_directory.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HeldTestDirectory;
using testing_support::TempDir;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// A budget of `bound` bytes that records what it was asked.
struct TestBudget {
  explicit TestBudget(std::int64_t bound) : bound(bound) {}
  os::CopyBudget Get() {
    return [this](std::int64_t delta) {
      asked.push_back(delta);
      if (delta > 0 && held + delta > bound) return false;
      held += delta;
      return true;
    };
  }
  std::int64_t bound;
  std::int64_t held = 0;
  std::vector<std::int64_t> asked;
};

class ImageCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(os::PrepareProgramCopies(HeldTestDirectory(service_.path())).has_value());
    // A small program that others may write, so it never runs in place.
    std::ofstream(Program(), std::ios::binary) << "a program of a few bytes";
    fs::permissions(Program(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                   fs::perms::others_write);
    auto file = os::File::OpenProgram(Program());
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    file_.emplace(std::move(*file));
  }

  std::string Program() const { return (user_.path() / "program.exe").string(); }

  // `count` pieces of `size` bytes into `image`; the first error's text.
  static std::string WritePieces(os::ProgramImage& image, std::int64_t size, std::int64_t count) {
    const std::vector<std::byte> piece(static_cast<std::size_t>(size), std::byte{0x5a});
    for (std::int64_t i = 0; i < count; ++i) {
      if (auto w = image.Write(piece); !w) return w.error().Message();
    }
    return "";
  }

  TempDir user_;
  TempDir service_;
  std::optional<os::File> file_;
};

// Whatever the file's size said, the copy takes no byte past the bound: the
// piece that would pass it is refused with the size bound's text, and so is
// every later one. Up to the bound exactly, it takes everything.
TEST_F(ImageCopy, TheCopyTakesNoBytePastItsBound) {
  const struct {
    const char* name;
    std::int64_t before;  // written first, in 1 MiB pieces and a rest
    std::int64_t piece;   // then one piece of this size
    bool taken;
  } cases[] = {
      {"up to the bound exactly", os::kMaxCopiedProgramBytes - 100, 100, true},
      {"one byte past it", os::kMaxCopiedProgramBytes, 1, false},
      {"a piece that straddles it", os::kMaxCopiedProgramBytes - 10, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = os::ProgramImage::Create(*file_);
    ASSERT_TRUE(image.has_value()) << image.error().Message();
    ASSERT_FALSE(image->InPlace());
    ASSERT_EQ(WritePieces(*image, kMiB, c.before / kMiB), "");
    ASSERT_EQ(WritePieces(*image, c.before % kMiB, c.before % kMiB ? 1 : 0), "");
    EXPECT_EQ(WritePieces(*image, c.piece, 1), c.taken ? "" : std::string(os::kCopyBoundText));
    // Nothing more once the bound is reached.
    if (c.taken) {
      EXPECT_EQ(WritePieces(*image, 1, 1), std::string(os::kCopyBoundText));
    }
  }
}

// The budget is asked for each piece before it is written; a piece it
// refuses fails the copy with the budget's text and charges nothing; all
// that was charged is given back once, when the image goes, wherever it
// was moved to.
TEST_F(ImageCopy, TheBudgetIsChargedPieceByPieceAndGivenBackWhenTheImageGoes) {
  TestBudget budget(kMiB);
  {
    auto created = os::ProgramImage::Create(*file_, budget.Get());
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    EXPECT_TRUE(budget.asked.empty());  // nothing copied yet, nothing charged
    os::ProgramImage image = std::move(*created);
    EXPECT_EQ(WritePieces(image, 512 * 1024, 1), "");
    EXPECT_EQ(budget.held, 512 * 1024);
    EXPECT_EQ(WritePieces(image, 600 * 1024, 1), std::string(os::kCopyBudgetText));
    EXPECT_EQ(budget.held, 512 * 1024);
    EXPECT_EQ(WritePieces(image, 512 * 1024, 1), "");
    EXPECT_EQ(budget.held, kMiB);
    std::optional<os::ProgramImage> moved(std::move(image));
    EXPECT_EQ(budget.held, kMiB);
  }
  EXPECT_EQ(budget.held, 0);
  EXPECT_EQ(budget.asked, (std::vector<std::int64_t>{512 * 1024, 600 * 1024, 512 * 1024, -kMiB}));
}

// The copy's own bound comes first: a piece past it is refused with the
// size bound's text, and the budget is not charged for it.
TEST_F(ImageCopy, PastItsOwnBoundACopyChargesNothing) {
  TestBudget budget(os::kMaxCopiedBytesPerUser);
  {
    auto image = os::ProgramImage::Create(*file_, budget.Get());
    ASSERT_TRUE(image.has_value()) << image.error().Message();
    ASSERT_EQ(WritePieces(*image, kMiB, os::kMaxCopiedProgramBytes / kMiB), "");
    EXPECT_EQ(WritePieces(*image, 1, 1), std::string(os::kCopyBoundText));
    EXPECT_EQ(budget.held, os::kMaxCopiedProgramBytes);
  }
  EXPECT_EQ(budget.held, 0);
}

// The figures the texts name.
TEST(ImageCopyBounds, TheTextsNameTheFigures) {
  EXPECT_EQ(os::kMaxCopiedProgramBytes, 256 * kMiB);
  EXPECT_NE(std::string(os::kCopyBoundText).find("256 MiB"), std::string::npos);
  EXPECT_EQ(os::kMaxCopiedBytesPerUser, 512 * kMiB);
  EXPECT_NE(std::string(os::kCopyBudgetText).find("512 MiB"), std::string::npos);
}

}  // namespace
