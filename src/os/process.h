// The running process: its own file, its command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace os {

// From now on, a library this process loads by name comes from the system
// directory and nowhere else: not from the executable's folder (a download
// folder, where anyone may have put a DLL of that name), not from the
// current directory or PATH. The first thing the process does; the
// libraries it imports are KnownDLLs, which the loader takes from the
// system directory before this runs (scripts/check-imports). Windows:
// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); fails with
// "SetDefaultDllDirectories: <system text>". Linux: nothing to do (the
// dynamic loader searches only the system's directories and its own run
// paths; an administrator's sudo drops LD_LIBRARY_PATH).
util::Result<void> LoadLibrariesFromSystemDirectoryOnly();

// Full path of the running executable file as UTF-8.
// Windows: GetModuleFileNameW for the main module, the buffer grown by 1024
// UTF-16 units while the result fills it. Linux: /proc/self/exe.
util::Result<std::string> ExecutableFile();

// The command line as words. Windows: GetCommandLineW converted to UTF-8 and
// split by util::SplitCommandLine (argc/argv are not used). Linux: argv.
// An empty command line gives no words.
std::vector<std::string> CommandLineWords(int argc, char** argv);

// The current directory, read whole (GetCurrentDirectoryW; getcwd).
util::Result<std::string> CurrentDirectory();

// The system's own directory, which no installation or removal touches
// and every account may enter: where an elevated instance starts, so that it
// holds no folder of the caller's as its current directory (one that the
// removal would have to delete). Windows: GetSystemDirectoryW. Linux: "/".
util::Result<std::string> SystemDirectory();

// Lets the process hold as many descriptors as the system allows it: the
// soft limit of open files is raised to the hard limit (Linux; each
// connection of the server holds one). The programs the server starts get
// the soft limit it found (os::Launch), as they would have from the
// service manager: a program that uses select() needs its descriptors
// below FD_SETSIZE (1024). Windows has no such limit for handles, and a
// program's handles do not depend on the service's: nothing to do.
util::Result<void> RaiseDescriptorLimit();

// Makes the process's table of descriptors hold `count` of them now, so
// that it does not grow while the service is busy. Linux: the kernel grows
// the table by doubling it, and while it does, with other threads running,
// it waits for every processor to pass a quiescent state (RCU), tens of
// milliseconds on a busy machine, and every thread that opens a descriptor
// meanwhile waits with it; the table never shrinks. Bounded by the soft
// limit of open files. Windows: nothing to do (its handle table grows
// without such a wait).
void ReserveDescriptors(std::size_t count);

// Makes the heap give large freed blocks back to the system when they are
// freed, for a server whose connections come and go on threads of their
// own. Linux (glibc): the thresholds for mapping a block of its own and for
// trimming an arena's top are fixed at 128 KiB; left alone, glibc raises
// them after the first large block is freed (up to 32 and 64 MiB), and
// every arena keeps that much of a burst of large requests for good. And
// every thread allocates from the main arena: glibc otherwise makes an arena
// for each thread that finds the others' taken, up to eight per core, keeps
// each for good with the free top of the heap it touched (trimming returns
// only the main arena's top), so that a burst of request threads left some
// 100 KiB per thread behind, more the more cores the machine has (the
// cores this process may run on). To be called before the process has
// started threads: glibc fixes its bound of arenas once it has more than
// eight. Windows: nothing to do.
void ReturnFreedMemory();

// Gives the heap's free pages back to the system now, wherever they lie:
// for the end of a burst, whose freed blocks are left scattered between
// the blocks that live on. Linux: malloc_trim. Windows: HeapCompact of the
// process heap.
void TrimFreedMemory();

// The process's own identifier.
std::uint32_t CurrentProcessId();

// The exit status with which this process hands on a program's exit code.
// Windows: the code itself (a process ends with a 32-bit code). Linux: a
// status is 8 bits; a code above 255 gives 255, never its low 8 bits (256
// would read as success).
std::uint32_t ProcessStatusOf(std::uint32_t code);

}  // namespace os
