// SenderTable: sends every command of a program's list from each kind of
// sender and reads the driver's verdict from the daemon's log.
// Input:  the rows of a program's list (its .def through VN_SENDER_ROWS),
//         where the daemon listens, its log (written with D_FULLDEBUG, so
//         that a passing sender is logged too), the senders.
// Action: check() runs vnpeer send (as the sender's user through runuser,
//         from its source address), waits for the driver's line for that
//         connection ("... passes its sender rule." or "... refused: ...")
//         and answers whether it passed.
// Caveat: the commands go out with an empty record: what a passing
//         transaction then does with it is the class's; every wait is
//         bounded.
#pragma once

#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace harness {

struct SenderRow {
  int number;
  const char* name;
  unsigned rule;
};

// The rows of a list file, for a table test:
//   const harness::SenderRow kRows[] = {
//   #define VN_COMMAND(c, n, cls, rule, lock) VN_SENDER_ROW(c, n, rule)
//   #define VN_COMMAND_NAMED(c, n)
//   #include "program/ProgramCommands.def"
//   };
#define VN_SENDER_ROW(command, name, rule) harness::SenderRow{command, (name)[0] ? (name) : #command, (rule)},

struct Sender {
  const char* what;
  std::string user;    // "" the test's own (root)
  std::string source;  // "" the default address
  unsigned passes;     // the rule kinds this sender is
};

class SenderTable {
 public:
  // `target`: vnpeer's address options ({"-h", "127.0.0.1", "-p", port} or
  // {"-u", path}).
  SenderTable(std::vector<std::string> target, std::string log)
      : target_(std::move(target)), log_(std::move(log)) {}

  // Sends `row` from `s`; `passed` is what the driver decided.  False when
  // no verdict came.
  bool check(const SenderRow& row, const Sender& s, bool& passed) {
    const int before_pass = countLines(log_, " passes its sender rule.");
    const int before_refuse = countLines(log_, " refused: the sender is not ") +
                              countLines(log_, " refused: the command has no sender rule");
    std::vector<std::string> argv;
    if (!s.user.empty()) argv = {"/usr/sbin/runuser", "-u", s.user, "--"};
    argv.push_back(program("vnpeer"));
    argv.push_back("send");
    if (!s.source.empty()) argv.insert(argv.end(), {"-b", s.source});
    argv.insert(argv.end(), target_.begin(), target_.end());
    argv.insert(argv.end(), {std::to_string(row.number), "eor"});
    std::string out;
    run(argv, out, 30000);
    int pass = 0, refuse = 0;
    const bool seen = waitFor([&] {
      pass = countLines(log_, " passes its sender rule.");
      refuse = countLines(log_, " refused: the sender is not ") +
               countLines(log_, " refused: the command has no sender rule");
      return pass > before_pass || refuse > before_refuse;
    });
    if (!seen) return false;
    // The line of this command and user.
    const std::string who = std::string("Command ") + std::to_string(row.number) + " (" + row.name +
                            ") from user " + (s.user.empty() ? "root" : s.user) + " (uid ";
    const std::string text = readFile(log_);
    const auto at = text.rfind(who);
    if (at == std::string::npos) return false;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    passed = line.find(" passes its sender rule.") != std::string::npos;
    return true;
  }

 private:
  std::vector<std::string> target_;
  std::string log_;
};

}  // namespace harness
