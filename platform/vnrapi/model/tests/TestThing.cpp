/*
 * Defines the static counter TestInner::live and starts it at zero.
 */
#include "platform/vnrapi/model/tests/TestThing.h"

int TestInner::live = 0;
