// UserDb: answers agree with the system's databases, the cached one as the
// first; names and numbers not found are refused each time.
#include "lib/util/UserDb.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

// Looks up the effective user running the test in the system's password database and compares
// UserDb's answers with it. Both tests repeat their lookups in two rounds. After forget() the
// first round has to fetch its answers and the second may come from what was remembered, so a
// fault in either path shows. The second test does the same for an empty name, an unknown name and
// numbers assumed to belong to nobody.
TEST(UserDb, AgreesWithThePasswordDatabaseFirstAndCached) {
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string name = pw->pw_name;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  userdb::forget();
  for (int round = 0; round < 2; ++round) {
    userdb::User by_name, by_uid;
    ASSERT_TRUE(userdb::byName(name, by_name)) << round;
    ASSERT_TRUE(userdb::byUid(uid, by_uid)) << round;
    EXPECT_EQ(by_name.uid, uid);
    EXPECT_EQ(by_name.gid, gid);
    EXPECT_EQ(by_uid.name, name);
    EXPECT_EQ(by_uid.dir, by_name.dir);
    std::vector<gid_t> groups;
    ASSERT_TRUE(userdb::groupList(name, gid, groups)) << round;
    EXPECT_NE(std::find(groups.begin(), groups.end(), gid), groups.end());
  }
}

TEST(UserDb, UnknownNamesAndNumbersAreRefusedEveryTime) {
  userdb::User u;
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(userdb::byName("no-such-user-here-xq", u));
    EXPECT_FALSE(userdb::byName("", u));
    EXPECT_FALSE(userdb::byUid(static_cast<uid_t>(4000000001u), u));
    std::string g;
    EXPECT_FALSE(userdb::groupName(static_cast<gid_t>(4000000001u), g));
  }
}
