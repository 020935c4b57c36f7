// The process facts behind the Windows is-service check, for it and for the
// tests that look at what it sees.
#pragma once

#include <cstdint>
#include <vector>

#include "os/service.h"
#include "util/error.h"

namespace os::win32 {

// This process's parent process id (NtQueryInformationProcess, basic
// information).
util::Result<std::uint32_t> ParentProcessId();

// The system's list of processes (NtQuerySystemInformation, process
// information): id, session and image file name of each.
util::Result<std::vector<ProcessEntry>> ProcessList();

}  // namespace os::win32
