// VN_Specification: the numbers of routed values (numbers/Specifications.def).
#pragma once

enum VN_Specification : int {
#define VN_SPEC(name, number) name = number,
#include "lib/model/numbers/Specifications.def"
#undef VN_SPEC
};

// The value's name ("VN_VarContextListItems"), or "UNKNOWN SPECIFICATION"
// for a number not in the list.
const char* specification_name(int spec);
