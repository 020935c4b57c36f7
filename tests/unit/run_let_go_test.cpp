// The run handler and the bound on the processes that one user's runs have
// let go: a user with os::kMaxLetGoPerUser of them is refused at once, with
// 429 and the bound's text, before the program is opened; the counts of
// another user refuse nobody, and one fewer lets the run go on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/let_go.h"
#include "support/serve_run.h"
#include "support/tempdir.h"

namespace {

TEST(RunLetGo, AUserAtTheBoundIsRefusedAndNoOtherUser) {
  testing_support::TempDir dir;
  protocol::RunPayload p;
  p.Executable = (dir.path() / "absent.exe").string();
  p.Arguments = {p.Executable};
  p.ProcessID = os::CurrentProcessId();
  // The handler's caller here: the user "" (testing_support::ServeRunAnswer
  // names none).
  const std::string caller, other = "another user";
  std::vector<std::unique_ptr<os::LetGoCount>> held;
  for (int i = 0; i < os::kMaxLetGoPerUser; ++i) held.push_back(std::make_unique<os::LetGoCount>(other));
  for (int i = 0; i + 1 < os::kMaxLetGoPerUser; ++i) held.push_back(std::make_unique<os::LetGoCount>(caller));
  ASSERT_EQ(os::LetGoOf(other), os::kMaxLetGoPerUser);

  // Below the bound, the run goes on, to the program that is not there.
  const server::RunAnswer below = testing_support::ServeRunAnswer(p);
  EXPECT_EQ(below.status, 400);
  EXPECT_FALSE(below.overLetGo);

  held.push_back(std::make_unique<os::LetGoCount>(caller));
  const server::RunAnswer at = testing_support::ServeRunAnswer(p);
  EXPECT_EQ(at.status, 429);
  EXPECT_TRUE(at.overLetGo);
  ASSERT_TRUE(at.error.has_value());
  EXPECT_EQ(at.error->Message(), "too many programs of this user that were let go and have not ended (16)");
  // The record names what was refused.
  EXPECT_EQ(at.facts.program, p.Executable);

  held.clear();
  EXPECT_EQ(os::LetGoOf(caller), 0);
  EXPECT_EQ(os::LetGoOf(other), 0);
  EXPECT_EQ(testing_support::ServeRunAnswer(p).status, 400);
}

}  // namespace
