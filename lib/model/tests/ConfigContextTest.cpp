// ConfigContext: the base answers that stanza classes inherit, and that the
// stanza classes still route, decode and find their "default" stanza.
#include <string>

#include <gtest/gtest.h>

#include "lib/model/ConfigContext.h"
#include "lib/model/VnClass.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnRegion.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace {

TEST(ConfigContextTest, BaseAnswersNothingAndStoresNothing) {
  ConfigContext c;
  c.init(string("node7"));
  Element* k = c.key();
  string t;
  k->to_string(t);
  EXPECT_STREQ(t.c_str(), "node7");
  // Neither the stanza's own key nor any other matches at this level.
  EXPECT_EQ(c.matches(k), 0);
  EXPECT_EQ(c.matches(nullptr), 0);
  Element::discard(k);
  EXPECT_EQ(c.verify(), 0);
  EXPECT_EQ(c.default_is_initialized(), 0);
  EXPECT_EQ(c.enableRoute(), 1);
  EXPECT_EQ(c.fetch(VN_VarClassName), nullptr);
  EXPECT_EQ(c.fetch("VN_VarClassName"), nullptr);
  // insert keeps nothing (0), do_insert drops the value and answers 1.
  EXPECT_EQ(c.insert(VN_VarClassName, Element::allocate_string("other")), 0);
  EXPECT_EQ(c.insert(VN_VarClassPriority, Element::allocate_int(3)), 0);
  EXPECT_STREQ(c.getMyName().c_str(), "node7");
  EXPECT_EQ(c.do_insert(VN_VarClassName, Element::allocate_string("other")), 1);
  EXPECT_STREQ(c._name.c_str(), "node7");
  c.do_init();
  EXPECT_STREQ(c._name.c_str(), "node7");
  // A bare configuration context routes nothing and says so.
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  EXPECT_EQ(c.encode(out), 0);
}

TEST(ConfigContextDeathTest, InitDefaultHasNoDefaultAtThisLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigContext c;
  EXPECT_DEATH(c.init_default(),
               "ConfigContext\\.h:[0-9]+: virtual void ConfigContext::init_default\\(\\): "
               "Assertion `0' failed");
  // A region is never asked for defaults: it keeps the base's answer.
  VnRegion r;
  EXPECT_DEATH(r.init_default(), "virtual void ConfigContext::init_default");
}

TEST(ConfigContextTest, StanzaClassesRouteDecodeAndKeepTheirDefaults) {
  // A routable stanza's values go on after the base's empty part, and come
  // back whole.
  VnClass a;
  a._name = "small";
  a.priority = 7;
  a.max_jobs = 10;
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    ASSERT_TRUE(routeElement(out, static_cast<Element*>(&a)));
    out.xdrbuf_flush();
  }
  VnClass b;
  {
    VnStream in(buf, XDR_DECODE);
    int type = 0;
    ASSERT_TRUE(in.route(type));
    EXPECT_EQ(type, VN_ClassType);
    ASSERT_TRUE(b.route(in));
  }
  EXPECT_STREQ(b._name.c_str(), "small");
  EXPECT_EQ(b.priority, 7);
  EXPECT_EQ(b.max_jobs, 10);

  // A value the class does not know (here a user stanza's) is read and
  // dropped: the record still decodes and the known values are kept.
  datum extra;
  {
    VnStream out(extra, XDR_ENCODE);
    int spec = VN_VarClassName;
    string name("big");
    Element* n = Element::allocate_string(name);
    Element* foreign = Element::allocate_int(99);
    int unknown = VN_VarUserPriority;
    int prio = VN_VarClassPriority;
    Element* p = Element::allocate_int(4);
    int end = 0;
    ASSERT_TRUE(out.route(spec) && Element::route_encode(out, n) && out.route(unknown) &&
                Element::route_encode(out, foreign) && out.route(prio) &&
                Element::route_encode(out, p) && out.route(end));
    out.xdrbuf_flush();
    Element::discard(n);
    Element::discard(foreign);
    Element::discard(p);
  }
  VnClass c;
  {
    VnStream in(extra, XDR_DECODE);
    ASSERT_TRUE(c.route(in));
  }
  EXPECT_STREQ(c._name.c_str(), "big");
  EXPECT_EQ(c.priority, 4);

  // The classes whose "default" stanza is read mark it, and the look-up by
  // name falls back on it.
  VnConfig cfg;
  std::unique_ptr<VnError> err = cfg.readClusterText(
      "RELEASEDIR = /opt/varn\n"
      "default: type = class\n  max_jobs = 3\n"
      "big: type = class\n  max_jobs = 9\n"
      "default: type = user\n  default_class = big\n",
      "ConfigContextTest.cfg");
  ASSERT_EQ(err, nullptr) << err->message();
  ConfigContext* found = cfg.find_stanza(string("big"), VN_ClassType);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(static_cast<VnClass*>(found)->max_jobs, 9);
  EXPECT_EQ(found->_is_default, 0);
  found->rel_ref("test");
  ConfigContext* fallback = cfg.find_stanza(string("nobody"), VN_ClassType);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->_is_default, 1);
  EXPECT_EQ(static_cast<VnClass*>(fallback)->max_jobs, 3);
  fallback->rel_ref("test");
  ConfigContext* user = cfg.find_stanza(string("anyone"), VN_UserType);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->_is_default, 1);
  user->rel_ref("test");
}

}  // namespace
