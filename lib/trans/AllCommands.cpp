// AllCommands: the number -> name table that logs use.
#include "lib/trans/AllCommands.h"

namespace {
const char* const kCommandNames[VN_COMMAND_COUNT] = {
#define VN_ALL_COMMAND(name, number) #name,
#define VN_ALL_COMMAND_AS(name, number, logged) #logged,
#include "lib/trans/AllCommands.def"
#undef VN_ALL_COMMAND_AS
#undef VN_ALL_COMMAND
};
// Every row at its own place: the names above are indexed by number.
constexpr int kNumbers[] = {
#define VN_ALL_COMMAND(name, number) number,
#include "lib/trans/AllCommands.def"
#undef VN_ALL_COMMAND
};
constexpr bool rowsInOrder() {
  for (int i = 0; i < VN_COMMAND_COUNT; ++i)
    if (kNumbers[i] != i) return false;
  return sizeof kNumbers / sizeof kNumbers[0] == VN_COMMAND_COUNT;
}
static_assert(rowsInOrder(), "AllCommands.def: a row out of its number's place");
}  // namespace

const char* transaction_name(int command) {
  if (command < 0 || command >= VN_COMMAND_COUNT) return "UnknownCommand";
  return kCommandNames[command];
}
