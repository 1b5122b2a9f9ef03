// CommandTable: a daemon's inbound commands, indexed by command number.
// Input:  fill(rows) from the daemon's initialize, with the program's one
//         list of rows (lib/trans/CommandRow.h); the listener's
//         execute(number, stream, peer, parameter).
// Action: one entry per number: the name, the run function (an instance of
//         CommandDriver<T>::run), the sender rule and the lock mode of its
//         row.  While an entry runs, its row is the thread's current one
//         (currentRow), which the driver checks the sender against.  An
//         entry the daemon does not fill refuses the command (execute
//         answers 0 and runs nothing); an entry without a sender rule is
//         refused by the driver.
// Caveat: initCmd (an entry without a rule unless one is given) stores
//         nothing for a number outside the table; pass only AllCommands
//         values.
#pragma once

#include <cstddef>
#include <string>

class VnStream;
class Machine;
struct CommandRow;

using CommandRun = int (*)(VnStream&, Machine*, void*);

struct CommandTableMember {
  std::string name;
  CommandRun run = nullptr;
  void* param = nullptr;
  unsigned rule = 0;  // sender::Rule bits; 0 refuses every sender
  int lock = 0;       // command_lock::Mode
};

class CommandTable {
 public:
  explicit CommandTable(int size);
  virtual ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  void initCmd(int number, const char* name, CommandRun run, void* param = nullptr, unsigned rule = 0,
               int lock = 0);
  // Fills one entry per row (a later row of the same number replaces it).
  void fill(const CommandRow* rows, size_t count);
  template <size_t N>
  void fill(const CommandRow (&rows)[N]) {
    fill(rows, N);
  }
  int execute(int number, VnStream& s, Machine* m, void* param);
  int execute(int number, VnStream& s, Machine* m) {
    return execute(number, s, m, is_valid(number) ? table[number].param : nullptr);
  }
  int is_valid(int number) const;
  const char* name(int number) const;
  int table_size() const { return size; }
  // The entry of `number`, null outside the table.
  const CommandTableMember* entry(int number) const;

  // The entry the calling thread runs now (null outside execute).
  static const CommandTableMember* currentRow();

  int size;
  CommandTableMember* table;
};
