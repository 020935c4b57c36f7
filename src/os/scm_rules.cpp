// The pure rules of os/scm.h: the service command line of Windows, its
// marked-for-deletion error, and the unit file of systemd. Compiled in both builds, so both test them.
#include <cstdio>
#include <string>

#include "os/scm.h"
#include "os/service.h"
#include "util/cmdline.h"

namespace os {

// Builds the texts that register a service on either system and interprets two answers the system
// gives: an error code and a unit's state word. SystemdUnit passes its free texts through UnitText
// and takes the ExecStart= value from SystemdCommandLine, which quotes word by word with
// systemdWord; ServiceCommandLine does the matching job for Windows. Results depend on the
// arguments alone, so the functions can be called in any order.
bool MarkedForDeletion(const util::Error& error) {
  constexpr util::SystemCode kErrorServiceMarkedForDelete = 1072;
  return error.Code() == kErrorServiceMarkedForDelete;
}

// Each word is quoted before joining, so a space inside one cannot split it; without arguments the
// line is just the quoted program.
std::string ServiceCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = util::EscapeArg(program);
  for (const std::string& arg : args) line += " " + util::EscapeArg(arg);
  return line;
}

namespace {

// One word in double quotes; `$` doubled where systemd would expand
// variables (in the arguments, not in the program's path).
std::string systemdWord(std::string_view word, bool doubleDollar) {
  // The quotes are added even around an empty word, so an empty argument still reaches the program
  // as "" instead of vanishing.
  std::string out = "\"";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += doubleDollar ? "$$" : "$"; break;
      default:
        // A raw line feed would end the ExecStart= line early, so it is written as \x0a. Bytes
        // from 0x80 up pass unchanged, which keeps UTF-8 paths intact; `byte` is unsigned so that
        // they do not compare as negative.
        if (byte < 0x20 || byte == 0x7f) {
          // Four characters, such as \x0a, and the terminating null.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}


// A text for a line of the unit: one line, specifiers doubled.
std::string UnitText(std::string_view text) {
  // A line break becomes a space because the rest of the text would otherwise be read as a line of
  // its own in the unit: "50%", a line feed and "User=x" come out as "50%% User=x".
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string SystemdCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // Program /opt/a$b with the argument $HOME gives "/opt/a$b" "$$HOME": only the argument's dollar
  // sign needs protection from expansion.
  std::string line = systemdWord(program, false);
  for (const std::string& arg : args) line += " " + systemdWord(arg, true);
  return line;
}

std::string SystemdUnit(const ServiceConfig& config) {
  const std::string exec = SystemdCommandLine(config.program, config.args);
  std::string unit;
  unit += "# " + UnitText(config.description) + "\n";
  unit += "# Written by `" + UnitText(config.name) + " install`, removed by `" + UnitText(config.name) +
          " uninstall`.\n";
  unit += "\n";
  unit += "[Unit]\n";
  unit += "Description=" + UnitText(config.displayName) + "\n";
  unit += "\n";
  unit += "[Service]\n";
  unit += "# The program tells systemd itself when it is ready (READY=1 on the\n";
  unit += "# notify socket), once it serves requests.\n";
  unit += "Type=notify\n";
  unit += "# Full rights, as the service has on Windows (LocalSystem).\n";
  unit += "User=root\n";
  unit += "# Every connection holds a descriptor: the service raises its soft\n";
  unit += "# limit to this hard one; its programs get the soft one, as others do.\n";
  unit += "LimitNOFILE=1024:524288\n";
  unit += "# Started again after a crash or a failed start, as the Windows\n";
  unit += "# service is at its first failure; a stop asked for is no failure.\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=" + std::to_string(kRestartDelayMs) + "ms\n";
  unit += "# A stop sends SIGTERM to the service alone, which ends every program\n";
  unit += "# it runs; what is left in the unit's cgroup then gets SIGKILL (a\n";
  unit += "# process a program left in a session of its own). A service that\n";
  unit += "# died leaves nothing running as root either.\n";
  unit += "KillMode=mixed\n";
  unit += "# No sandboxing (ProtectSystem=, PrivateTmp=, NoNewPrivileges=,\n";
  unit += "# CapabilityBoundingSet=, SystemCallFilter=...): the programs it starts\n";
  unit += "# inherit the unit's limits and are started to have the system's full\n";
  unit += "# rights. TasksMax= is systemd's default (DefaultTasksMax=).\n";
  unit += "ExecStart=" + exec + "\n";
  unit += "\n";
  unit += "[Install]\n";
  unit += "# Started with the system (`systemctl enable`).\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

std::uint32_t StateOfActiveState(std::string_view activeState) {
  // The match is exact, so the caller must pass the bare word; a trailing line feed would lead to
  // 0.
  if (activeState == "active" || activeState == "reloading") return kServiceRunning;
  if (activeState == "activating") return kServiceStartPending;
  if (activeState == "deactivating") return kServiceStopPending;
  if (activeState == "inactive" || activeState == "failed") return kServiceStopped;
  // 0 is none of the kService* values, so a caller can tell an unknown word from a real state.
  return 0;
}

}  // namespace os
