// AllCommands: the command numbers every program of the system shares.
// Input:  none; a number is what a peer sends first on a connection.
// Action: names each of the 258 values (0 EOCMD .. 257 EndOfCommands); numbers
//         that no program speaks yet carry a placeholder name UnnamedCmdN.
// Caveat: the numbers are a wire format: never renumber, only rename
//         placeholders.  transaction_name() gives the text logs use.
#pragma once

enum AllCommands {
#define VN_ALL_COMMAND(name, number) name = number,
#include "lib/trans/AllCommands.def"
#undef VN_ALL_COMMAND
};

// Number of values of AllCommands (the size of every daemon's command table).
constexpr int VN_COMMAND_COUNT = EndOfCommands + 1;

// The name of a command number, for logs; "UnknownCommand" outside the table.
const char* transaction_name(int command);
