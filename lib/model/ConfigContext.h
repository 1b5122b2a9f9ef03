// ConfigContext: the base of every configuration stanza object (machine,
// class, user, group, adapter, region, machine group, cluster).
// Input:  the stanza's name; the configuration reader fills the members.
// Action: names the stanza and gives the base answers that stanza classes
//         inherit unless they override them: no value is routed, fetched or
//         stored at this level, verify() and default_is_initialized() answer
//         0, matches() finds nothing; a value that a stanza class does not
//         know is read and dropped when the stanza is decoded.
// Caveat: init_default() has no default at this level: it ends the program
//         with an assertion; every stanza class whose "default" stanza is
//         read overrides it (see markDefault()).  Stanzas are found by name
//         through their `_name` (VnConfig::find_stanza), not through
//         matches().
#pragma once

#include <cstdio>
#include <cstdlib>

#include "lib/util/String.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/model/FieldTable.h"

class ConfigContext : public Context {
 public:
  ConfigContext() = default;
  explicit ConfigContext(const string& name) : _name(name) {}

  string _name;
  int _is_default = 0;  // this is the "default" stanza of its type
  // Guards the stanza's values while one thread changes or routes them.
  std::shared_mutex object_lock;

  virtual int append(VN_Specification, Element*) { return 0; }
  virtual int init(const string& name) {
    _name = name;
    return 1;
  }
  virtual int verify() { return 0; }
  virtual void init_default() {
    dprintfx(D_ALWAYS, "%s:%d: %s: Assertion `0' failed.\n", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    std::fprintf(stderr, "%s:%d: %s: Assertion `0' failed.\n", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    std::abort();
  }
  virtual int default_is_initialized() { return 0; }
  virtual string getMyName() const { return _name; }

  // A new text element holding the name (the caller deallocates it).
  Element* key() override { return Element::allocate_string(_name); }
  int matches(Element*) override { return 0; }
  int enableRoute() override { return 1; }

  // Routes nothing of its own.  A context that is nothing more than a
  // configuration context answers 0; as the base of a routable stanza class
  // (one that declares a type of its own) it lets that class's values go on.
  int encode(VnStream&) override { return sub_type() == VN_ContextType ? 0 : 1; }
  using Context::fetch;
  Element* fetch(VN_Specification) override { return nullptr; }
  // Nothing is stored at this level: the value is let go and 0 answered.
  int insert(VN_Specification, Element* e) override {
    Element::discard(e);
    return 0;
  }
  int do_insert(VN_Specification, Element* e) override {
    Element::discard(e);
    return 1;
  }
  // A value no stanza class knows, met while decoding, is read and dropped
  // (do_insert), so that a newer peer's extra values do not fail the record.
  int decode(VN_Specification spec, VnStream& s) override {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (!e) return 1;
    return do_insert(spec, e);
  }
  void do_init() override {}
  Element* fetch_reference(NameRef*) override { return nullptr; }

  // Marks this object as its type's "default" stanza; what the overrides of
  // init_default() do.
  void markDefault() { _is_default = 1; }
};
