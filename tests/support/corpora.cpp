/*
 * Reads test data whole into memory: CorpusPath turns a relative name into a host path,
 * ReadFileBytes loads a file, and ReadJsonLines splits such a text and parses it line by line.
 */
#include "support/corpora.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testing_support {

std::string CorpusPath(const std::string& relative) { return HostPath(std::string(TOLVANE_CORPORA) + "/" + relative); }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<boost::json::object> ReadJsonLines(const std::string& path) {
  std::vector<boost::json::object> out;
  std::istringstream lines(ReadFileBytes(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Throws on a line that is not valid JSON or not an object.
    out.push_back(boost::json::parse(line).as_object());
  }
  EXPECT_FALSE(out.empty()) << "no records in " << path;
  return out;
}

}  // namespace testing_support
