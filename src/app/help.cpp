#include "app/help.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace app {

bool IsHelpWord(std::string_view word, const os::UsageFacts& facts) {
  return word == "help" || IsCommandHelpWord(word, facts);
}

bool IsCommandHelpWord(std::string_view word, const os::UsageFacts& facts) {
  return word == "--help" || word == "-h" || (facts.slashHelp && word == "/?");
}

namespace {

std::string UsageLine(const CommandEntry& entry) {
  std::string line(entry.word);
  if (!entry.help.arguments.empty()) line += " " + std::string(entry.help.arguments);
  return line;
}

}  // namespace

std::string UsageText(std::span<const CommandEntry> table, const os::UsageFacts& facts) {
  const std::string program(facts.program);
  std::string text = "usage: " + program + " COMMAND [ARGUMENTS...]\n" +
                     "       " + program + " COMMAND --help    (that command's usage)\n\n" +
                     "Starts signed programs with full rights for users without them, through a service.\n\n" +
                     "Commands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandEntry& entry : table) {
    if (!entry.word.starts_with('-')) rows.emplace_back(UsageLine(entry), entry.help.summary);
  }
  rows.emplace_back("help [COMMAND]", "this text, or COMMAND's usage (also --help, -h" +
                                          std::string(facts.slashHelp ? ", /?" : "") + "); --version is version");
  std::size_t width = 0;
  for (const auto& [line, summary] : rows) width = std::max(width, line.size());
  for (const auto& [line, summary] : rows) text += "  " + line + std::string(width - line.size() + 2, ' ') + summary + "\n";
  text += "\nExit status:\n"
          "  0    the command succeeded\n"
          "  1    no command word (nothing is printed)\n"
          "  128  the command failed, or the word is no command: the error is on standard error\n"
          "  125  run's own failures; otherwise run ends with the program's exit code\n"
          "  2    the runner was stopped by a fault: its message is on standard error\n";
  text += "\nInstalled copy (the client every user runs): " + std::string(facts.installedCopy) + "\n";
  text += "Service log: " + std::string(facts.serviceLog) + "\n";
  text += "More: README.md and docs/ of the tolvane-runas sources.\n";
  return text;
}

std::string CommandUsageText(const CommandEntry& entry, const os::UsageFacts& facts) {
  std::string text = "usage: " + std::string(facts.program) + " " + UsageLine(entry) + "\n\n" +
                     std::string(entry.help.summary) + "\n";
  if (!entry.help.details.empty()) text += "\n" + std::string(entry.help.details);
  if (!text.ends_with('\n')) text += "\n";
  return text;
}

}  // namespace app
