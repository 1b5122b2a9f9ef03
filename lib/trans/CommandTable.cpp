// CommandTable: see CommandTable.h.
#include "lib/trans/CommandTable.h"

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"

namespace {
// Per thread, so commands running at once on several threads each see their own row.
thread_local const CommandTableMember* t_row = nullptr;
}  // namespace

// A zero or negative n gives size 0, so the range checks turn down every number; one element is
// still allocated.
CommandTable::CommandTable(int n) : size(n > 0 ? n : 0), table(new CommandTableMember[size > 0 ? size : 1]) {}

CommandTable::~CommandTable() { delete[] table; }

void CommandTable::initCmd(int number, const char* nm, CommandRun run, void* param, unsigned rule, int lock) {
  if (number < 0 || number >= size) return;
  table[number].name = nm ? nm : "";
  table[number].run = run;
  table[number].param = param;
  table[number].rule = rule;
  table[number].lock = lock;
}

void CommandTable::fill(const CommandRow* rows, size_t count) {
  for (size_t i = 0; i < count; ++i)
    initCmd(rows[i].number, rows[i].name, rows[i].run, nullptr, rows[i].rule, rows[i].lock);
}

// A row that is only named has a null run, so it is not valid here although name() still answers
// for it.
int CommandTable::is_valid(int number) const {
  return number >= 0 && number < size && table[number].run != nullptr;
}

const char* CommandTable::name(int number) const {
  if (number >= 0 && number < size && !table[number].name.empty()) return table[number].name.c_str();
  return transaction_name(number);
}

const CommandTableMember* CommandTable::entry(int number) const {
  return number >= 0 && number < size ? &table[number] : nullptr;
}

const CommandTableMember* CommandTable::currentRow() { return t_row; }

int CommandTable::execute(int number, VnStream& s, Machine* m, void* param) {
  if (!is_valid(number)) return 0;
  // Saving the previous row lets a command executed from inside another give the outer one its row
  // back; resetting to null would leave the outer without its rule.
  const CommandTableMember* prev = t_row;
  t_row = &table[number];
  // Uses the param passed in; the stored one arrives only through the overload without that
  // argument.
  int rc = table[number].run(s, m, param);
  t_row = prev;
  return rc;
}
