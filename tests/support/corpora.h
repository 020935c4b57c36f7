// Access to the public conformance corpora and to test fixtures.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

// Full path of a file under the corpora folder ("cmdline/x.jsonl").
std::string CorpusPath(const std::string& relative);

// The file's bytes; fails the current test when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// One JSON object per non-empty line.
std::vector<boost::json::object> ReadJsonLines(const std::string& path);

// A path of the build host as the test program must open it: under Wine a
// Unix path "/a/b" becomes "Z:\a\b"; elsewhere unchanged.
std::string HostPath(const std::string& path);

}  // namespace testing_support
