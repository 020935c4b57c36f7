// RunPayload: the request record of /run, and its JSON form. The writer is
// compact with a fixed key order; the reader streams one JSON value from the
// body and maps it leniently (keys without regard to case, unknown keys
// skipped, the last occurrence wins, type errors reported after the whole
// object was read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace protocol {

struct RunPayload {
  std::string Executable;              // "executable"
  std::vector<std::string> Arguments;  // "arguments": the program as named, then its arguments
  std::string WorkingDir;              // "workingDir"
  std::uint32_t ProcessID = 0;         // "processID": the caller's process
  std::uint64_t Stdin = 0;             // "stdin": handle values in the caller's process
  std::uint64_t Stdout = 0;            // "stdout"
  std::uint64_t Stderr = 0;            // "stderr"
  std::uint64_t Channel = 0;           // "channel": 0 means none, and the key is left out
  // "consoleColumns", "consoleRows": the size of the caller's console when
  // the caller asks for its program to run on a pseudoconsole (its standard
  // handles are a console); 0 means no pseudoconsole, and a key of 0 is left
  // out. Each is at most kMaxConsoleSide. A service that does not know the
  // keys skips them and starts the program on the handles as they are.
  std::uint16_t ConsoleColumns = 0;
  std::uint16_t ConsoleRows = 0;
  // "consoleSizes": with a console size, the read end of a pipe in the
  // caller's process on which the caller writes its console's later sizes
  // (ConsoleSizeRecord); the service resizes the pseudoconsole to each.
  // 0 means none, and the key is left out.
  std::uint64_t ConsoleSizes = 0;
  // "terminal": the caller's standard streams that are a terminal are the
  // terminal end of a pseudo-terminal it opened, and this is the handle
  // value of its end of a socket pair that carries the program's job
  // control (TerminalSignal): the service starts the program as the leader
  // of a new session with that terminal as its controlling terminal. 0
  // means none, and the key is left out. A service that does not know the
  // key skips it and starts the program on the handles as they are.
  std::uint64_t Terminal = 0;

  // True when both sides of the console size are given.
  bool WantsPseudoConsole() const { return ConsoleColumns != 0 && ConsoleRows != 0; }

  bool operator==(const RunPayload&) const = default;
};

// What the reader accepts. A real record nests two levels (the object and
// its argument list) and holds at most what one command line can: Linux's
// ARG_MAX (2 MiB by default) or Windows' 32,767 UTF-16 units. The limits lie
// far above that and keep one request from exhausting the service:
// - nesting deeper than kMaxDepth fails ("json: too deep at offset N"), so
//   the tokenizer's recursion stays far within the 256 KiB stack of a
//   request's thread;
// - the texts the record keeps (program, working directory, arguments, each
//   argument also counted at the size of its entry) may hold kMaxKeptBytes
//   in all; more fails with "json: the value holds more than N bytes of
//   text". Texts of skipped values are not kept and cost nothing.
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxKeptBytes = 8 << 20;
// A console's side is a SHORT: at most 32767 character cells.
inline constexpr std::uint16_t kMaxConsoleSide = 32767;

// One compact JSON object, keys in the order above, "channel" left out when
// 0 and each side of the console size, "consoleSizes" and "terminal"
// likewise, numbers
// as unsigned decimals.
std::string EncodeRunPayload(const RunPayload& payload);

// Reads up to `size` bytes into `buf`; 0 at the end of the input.
using ByteReader = std::function<util::Result<std::size_t>(char* buf, std::size_t size)>;

// A budget of kept bytes that a record shares with others being read at the
// same time: charges `delta` bytes (negative: gives them back); false,
// charging nothing, when that would pass the budget. The reader gives back
// all it charged before it returns.
using SharedBudget = std::function<bool(std::int64_t delta)>;

// Reads exactly one JSON value from the front of `read`, pulling as little
// as it needs: what follows the value is not read. Rules:
// - null gives the zero record; any other non-object value is a type error;
// - keys match their field exactly, else under Unicode simple case folding
//   (so "WORKINGDIR" and "wor\u212AingDir", KELVIN SIGN, match);
//   unknown keys are skipped with their values; the last occurrence wins;
// - null leaves a text or number unchanged and empties the argument list;
//   a null element of the list gives an empty text;
// - numbers must be digits only and within the field's range;
// - a type error lets the rest of the object be read, then fails with the
//   first type error's text;
// - syntax errors, an empty input ("EOF") or an input that ends inside the
//   value ("unexpected EOF") fail;
// - invalid UTF-8 and unpaired surrogate escapes become U+FFFD;
// - a path (executable, workingDir) longer than the system takes
//   (util::PathTooLong: 4095 bytes on Linux, 32,767 UTF-16 units on
//   Windows) fails as soon as its text passes the limit, with "json:
//   executable is longer than a path may be (4095 bytes)";
// - the limits above; with `shared`, the texts kept count against it too,
//   and passing it fails with kSharedBudgetText.
util::Result<RunPayload> DecodeRunPayload(const ByteReader& read, const SharedBudget& shared = {});
inline constexpr std::string_view kSharedBudgetText = "json: the texts of this user's requests being read pass their budget";

// DecodeRunPayload over a text in memory.
util::Result<RunPayload> DecodeRunPayload(std::string_view text);

}  // namespace protocol
