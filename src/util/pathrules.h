// Lexical path rules for both path styles, the same in both builds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/paths.h"

namespace util {

// Lexical cleaning. Windows style: slashes become backslashes, runs of
// separators collapse to one, "." elements go, ".." removes the element
// before it (dropped right after the root, kept at the front of a relative
// path), a trailing separator goes unless it is the root; a drive ("C:") or
// UNC ("\\server\share") prefix stays at the front. An empty result is ".".
// Posix style: the same with "/" and no prefix.
std::string CleanPath(os::PathStyle style, std::string_view path);

// Joins the elements and cleans the result. Empty elements are skipped and
// the first non-empty one is taken as it is. Windows style, before each
// further element: after a trailing slash or backslash the element's own
// leading ones are dropped; after a colon (a bare drive) nothing is inserted;
// otherwise one backslash. Posix style: one "/" between elements. No
// non-empty element gives the empty text.
std::string JoinPath(os::PathStyle style, const std::vector<std::string_view>& elements);

}  // namespace util
