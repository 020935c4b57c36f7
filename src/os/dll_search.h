// Where a started program's DLLs may come from. The Windows loader looks for
// a DLL that is neither loaded nor a KnownDLL in the program's folder, the
// system folders, then the current directory and the folders of PATH: the
// working directory is the caller's choice, and a PATH folder may be one a
// user can write. A program whose import or delay-import tables name a DLL
// found in neither its own protected folder nor the system folders is
// refused, and a program gets only the PATH folders that nobody but SYSTEM,
// Administrators and TrustedInstaller can change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/image.h"
#include "util/error.h"

namespace os {

// Reads `into.size()` bytes at `offset` of an image file; fails when they
// are not all there.
using ImageReader = std::function<util::Result<void>(std::uint64_t offset, std::span<std::byte> into)>;

// What a Windows image names of the DLLs it needs.
struct ImageImports {
  bool portableExecutable = false;  // an MZ header leading to a "PE\0\0" one
  std::uint16_t machine = 0;        // IMAGE_FILE_HEADER.Machine (0x8664 x64, 0x14c x86, ...)
  // The import table's names, then the delay-import table's, each once
  // (compared without regard to ASCII case), as the file spells them.
  std::vector<std::string> dlls;
};

// The PE headers, the import table (descriptors up to the first with no name
// or no first thunk, as the loader walks it) and the delay-import table (up
// to the first with no name; an old descriptor, attribute bit 0 clear,
// holds addresses rather than RVAs) read through `read`. A file that is no
// PE image gives portableExecutable false and no names (the system refuses
// to start it). Errors: "the program's import table cannot be read: WHY"
// for an RVA outside every section, a name of more than 255 bytes or
// without its end, more than 4096 descriptors, a short read.
util::Result<ImageImports> ReadImageImports(const ImageReader& read);

// Whether the loader takes `dll` from the API set schema rather than from a
// file: a name that starts with "api-" or "ext-" (any case).
bool IsApiSetName(std::string_view dll);

// The first of `dlls` that `foundSafely` does not find where nobody but the
// system's administrators can put a file; a name holding a slash, a
// backslash or a colon (a path: the loader takes it relative to the current
// directory) or an empty one is never found safely, and `foundSafely` is not
// asked about it. nullopt when all are.
std::optional<std::string> FirstUnsafeImport(const std::vector<std::string>& dlls,
                                             const std::function<bool(std::string_view)>& foundSafely);

// The PATH value `value` with only the folders that `protectedFolder`
// accepts, in their order, joined by ';'. Each entry loses the double
// quotes around it; empty entries and entries that are not a drive-absolute
// path ("C:\x"; a relative one is taken against the working directory, a UNC
// one leads to another machine) are dropped without asking.
std::string FilterSearchPath(std::string_view value, const std::function<bool(const std::string&)>& protectedFolder);

// Refuses an image whose imports the loader might take from the working
// directory or PATH: "the program imports NAME, which is neither in the
// system folders nor beside the program in a folder that only
// administrators can change (the working directory and PATH would be
// searched for it)". Windows: the system folders are the system directory
// of the image's machine (System32, or SysWOW64 for an x86 image) and the
// Windows folder; an API set counts as found where the system implements it
// (IsApiSetImplemented). The program's own folder counts only for a program
// that runs in place (a copy's run folder holds the copy alone), and a DLL
// found there has its own imports judged the same way. Linux: nothing to
// judge; the loader never searches the working directory.
util::Result<void> RequireSafeImports(const ProgramImage& image);
// The same over an open image file (read through `image` with positional
// reads); `inPlace` says whether its own folder counts.
util::Result<void> RequireSafeImportsOf(NativeHandle image, bool inPlace);

// The environment `env` with its PATH entry (found without regard to case
// on Windows) holding only folders that nobody but SYSTEM, Administrators
// and TrustedInstaller can change (FilterSearchPath; each folder and every
// folder above it judged as a program's folder and the folders above it
// are, os/image.h). Linux: unchanged; the loader never searches PATH.
std::vector<std::string> ProtectSearchPath(std::vector<std::string> env);

}  // namespace os
