// CommandTable: a daemon's inbound commands, indexed by command number.
// Input:  initCmd(number, name, run) from the daemon's initialize; the
//         listener's execute(number, stream, peer, parameter).
// Action: one entry per number: the name and the run function (an instance of
//         CommandDriver<T>::run).  An entry the daemon does not fill refuses
//         the command (execute answers 0 and runs nothing).
// Caveat: initCmd stores without checking the number beyond the table's
//         bounds; pass only AllCommands values.
#pragma once

#include <string>

class VnStream;
class Machine;

using CommandRun = int (*)(VnStream&, Machine*, void*);

struct CommandTableMember {
  std::string name;
  CommandRun run = nullptr;
  void* param = nullptr;
};

class CommandTable {
 public:
  explicit CommandTable(int size);
  virtual ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  void initCmd(int number, const char* name, CommandRun run, void* param = nullptr);
  int execute(int number, VnStream& s, Machine* m, void* param);
  int execute(int number, VnStream& s, Machine* m) {
    return execute(number, s, m, is_valid(number) ? table[number].param : nullptr);
  }
  int is_valid(int number) const;
  const char* name(int number) const;
  int table_size() const { return size; }

  int size;
  CommandTableMember* table;
};
