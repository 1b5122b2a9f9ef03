// convertStrVectorToString: joins an array of strings into one text.
// Input:  the array (a Vector<string> binds here too), the result text, a
//         size hint and the separator character.
// Action: out becomes the elements in index order, separated by sep (no
//         separator before the first or after the last); answers out.
// Caveat: the size hint only sizes the work; every element is joined, none is
//         left out.
#pragma once

#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

string& convertStrVectorToString(SimpleVector<string>& v, string& out, int size_hint, char sep);
