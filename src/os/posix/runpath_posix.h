// Where the dynamic loader looks for the libraries of a program by the run
// path written into it (Linux), and whether anybody but root can put a
// library there: a program that runs in place as root loads what it finds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The entries of the run paths of the ELF file `fd` (DT_RUNPATH, then
// DT_RPATH: the loader takes the first where both are written, both are
// given), each as written, split at ':' (an empty entry stays: the
// loader's working directory). Empty for a file without a dynamic section;
// nullopt when it cannot be read as an ELF file of this machine's byte
// order (32 or 64 bits).
std::optional<std::vector<std::string>> RunPathEntries(int fd);

// The directories that the run path entry `entry` can name: $ORIGIN (the
// program's own directory, `origin`), $PLATFORM (`platform`) and $LIB
// (each of `libs`, one directory for each), also written ${ORIGIN},
// ${PLATFORM}, ${LIB}, replaced wherever they stand. Any other '$' stays.
std::vector<std::string> ExpandRunPathEntry(std::string_view entry, const std::string& origin,
                                            const std::vector<std::string>& libs, const std::string& platform);

// The values that $LIB may have for this machine's loader: the library
// directory names of the common layouts ("lib", "lib64", "lib32",
// "libx32" and the multiarch "lib/TRIPLET" of this build's architecture),
// all of which are judged, since the loader's own choice is built into it.
std::vector<std::string> LibraryDirectoryNames();

// Whether nobody but root can put anything into the directory `path` as
// the loader reaches it (from "/", every link followed as it lies and
// ".." as the system takes it): every directory on the way is root's and
// writable by root alone or sticky, and every entry on the way is root's
// (in a sticky directory another user may replace only their own); the
// directory itself is root's and writable by root alone. Where the path
// ends early (an entry that is missing, or no directory) the directory
// where it ends must be root's and writable by root alone: nobody else can
// make the rest. A relative path (the loader's working directory, which is
// the caller's) is nobody's to trust. The same rule as for the program's own
// directory (os/posix/image_posix.h: DirectoryOnlyRoot).
bool OnlyRootCanFill(const std::string& path);

// Whether every directory that the run paths of the program `fd` can name
// passes OnlyRootCanFill, `origin` being the program's real directory and
// $PLATFORM this machine's (AT_PLATFORM). True for a program without a
// run path; false when its run path cannot be read.
bool RunPathOnlyRoot(int fd, const std::string& origin);

}  // namespace os
