// CommandTable: see CommandTable.h.
#include "lib/trans/CommandTable.h"

#include "lib/trans/AllCommands.h"

CommandTable::CommandTable(int n) : size(n > 0 ? n : 0), table(new CommandTableMember[size > 0 ? size : 1]) {}

CommandTable::~CommandTable() { delete[] table; }

void CommandTable::initCmd(int number, const char* nm, CommandRun run, void* param) {
  if (number < 0 || number >= size) return;
  table[number].name = nm ? nm : "";
  table[number].run = run;
  table[number].param = param;
}

int CommandTable::is_valid(int number) const {
  return number >= 0 && number < size && table[number].run != nullptr;
}

const char* CommandTable::name(int number) const {
  if (number >= 0 && number < size && !table[number].name.empty()) return table[number].name.c_str();
  return transaction_name(number);
}

int CommandTable::execute(int number, VnStream& s, Machine* m, void* param) {
  if (!is_valid(number)) return 0;
  return table[number].run(s, m, param);
}
