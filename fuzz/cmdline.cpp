// The command-line splitter over any bytes, and the argument quoting: the
// words of a command line, quoted and joined, split back into the same
// words; so does any list of arguments (the input cut at its NUL bytes).
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "util/cmdline.h"

namespace {

void RoundTrip(const std::vector<std::string>& args, std::string_view what) {
  const std::string line = util::ComposeCommandLine(args);
  fuzz::Check(util::SplitCommandLine(line) == args, what, line);
  for (const auto& arg : args) {
    fuzz::Check(util::SplitCommandLine(util::EscapeArg(arg)) == std::vector<std::string>{arg},
                "one quoted argument does not split back", arg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto words = util::SplitCommandLine(text);
  RoundTrip(words, "the words of a command line, quoted and joined, split differently");

  std::vector<std::string> args;
  if (!text.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nul = text.find('\0', start);
      args.emplace_back(text.substr(start, nul - start));
      if (nul == text.npos) break;
      start = nul + 1;
    }
  }
  RoundTrip(args, "a list of arguments, quoted and joined, splits differently");
  return 0;
}
