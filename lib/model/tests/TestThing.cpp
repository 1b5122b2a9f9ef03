/*
 * Holds the count of living TestInner objects that leak checks compare.
 */
#include "lib/model/tests/TestThing.h"

int TestInner::live = 0;
