// DACL entries for the tests of the judgements over owners and DACLs
// (os/fs.h, os/image.h), as the Windows code reads them from the system.
#pragma once

#include <cstdint>

#include "os/fs.h"

namespace testing_support {

inline constexpr std::uint32_t kFullControl = 0x1F01FF;
inline constexpr std::uint32_t kModify = 0x1301BF;
inline constexpr std::uint32_t kTraverseRead = 0x1200a9;  // read and execute
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;

// Applying to the object only.
inline os::AccessEntry Allow(os::Trustee t, std::uint32_t mask) { return {t, true, mask, false, false, false}; }
inline os::AccessEntry Deny(os::Trustee t, std::uint32_t mask) { return {t, false, mask, false, false, false}; }
// (OI)(CI): here and inherited by files and folders inside.
inline os::AccessEntry AllowTree(os::Trustee t, std::uint32_t mask) { return {t, true, mask, false, true, true}; }
// (OI)(CI)(IO): inherited by files and folders inside only.
inline os::AccessEntry AllowInside(os::Trustee t, std::uint32_t mask) { return {t, true, mask, true, true, true}; }
// (OI)(IO): inherited by files inside only.
inline os::AccessEntry AllowFiles(os::Trustee t, std::uint32_t mask) { return {t, true, mask, true, true, false}; }
// (CI)(IO): inherited by folders inside only.
inline os::AccessEntry AllowSubdirectories(os::Trustee t, std::uint32_t mask) {
  return {t, true, mask, true, false, true};
}

}  // namespace testing_support
