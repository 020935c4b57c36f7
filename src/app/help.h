// The usage texts: `help` (also --help and -h, and "/?" where the
// platform's programs take it) lists every command in one line, the exit
// statuses, where the service logs and where to read more; COMMAND --help
// prints that command's usage alone.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "os/usage.h"

namespace app {

// "help", "--help", "-h", and "/?" when facts.slashHelp.
bool IsHelpWord(std::string_view word, const os::UsageFacts& facts);

// The word after a command that asks for its usage: --help, -h, and "/?"
// when facts.slashHelp.
bool IsCommandHelpWord(std::string_view word, const os::UsageFacts& facts);

// The whole usage text: a usage line, every command of `table` whose word
// does not begin with a dash (--version is an alias) in one line each, the
// exit statuses, the installed copy, the service's log, where to read more.
std::string UsageText(std::span<const CommandEntry> table, const os::UsageFacts& facts);

// One command's usage: its usage line, its summary and its details.
std::string CommandUsageText(const CommandEntry& entry, const os::UsageFacts& facts);

}  // namespace app
