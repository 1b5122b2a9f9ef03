/*
 * Fails at link time without dprintf_flag_is_set, and expects D_ALWAYS to be set.
 */
#include <gtest/gtest.h>

#include "lib/log/dprintfx.h"

TEST(Build, LibraryLinks) {
  EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 1);
}
