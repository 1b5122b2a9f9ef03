// Host-name comparison shared by the hash-table key equality and the machine
// table (Machine::nameCompare forwards here).
// Input:  two host names, either possibly short (no domain) or null.
// Action: 0 when they name the same host: equal without regard to case, or,
//         when exactly one side has no ".", equal to the other's part before
//         its first "." (again without regard to case); non-zero otherwise.
// Caveat: pure text comparison; no name service is asked.
#pragma once

#include "lib/util/String.h"

int machineNameCompare(const char* a, const char* b);
int machineNameCompare(const string& a, const string& b);
