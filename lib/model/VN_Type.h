// VN_Type: the type numbers of routed objects and values (numbers/Types.def).
#pragma once

enum VN_Type : int {
#define VN_TYPE(name, number, text) name = number,
#include "lib/model/numbers/Types.def"
#undef VN_TYPE
};

// The type's name ("Integer", "Step", ...), or "Unknown type" for a number
// not in the list.
const char* type_to_string(int type);
