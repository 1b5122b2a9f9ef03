// ConfigContext: the base of every configuration stanza object (machine,
// class, user, group, adapter, region, machine group, cluster).
// Input:  the stanza's name; the configuration reader fills the members.
// Action: names the stanza; key() and matches() let lists and sets find a
//         stanza by its name; the "default" stanza of a type gives the
//         values the other stanzas of the type do not set.
// Caveat: routed fields are declared by each stanza class (its name among
//         them); this base routes nothing of its own.
#pragma once

#include "lib/util/String.h"
#include "platform/vnrapi/model/Context.h"
#include "platform/vnrapi/model/FieldTable.h"

class ConfigContext : public Context {
 public:
  ConfigContext() = default;
  explicit ConfigContext(const string& name) : _name(name) {}

  string _name;
  int _is_default = 0;  // this is the "default" stanza of its type

  virtual int append(VN_Specification, Element*) { return 0; }
  virtual int init(const string& name) {
    _name = name;
    return 1;
  }
  virtual int verify() { return 1; }
  virtual void init_default() { _is_default = 1; }
  virtual int default_is_initialized() { return 1; }
  virtual string getMyName() const { return _name; }

  // A new text element holding the name (the caller deallocates it).
  Element* key() override { return Element::allocate_string(_name); }
  // Whether `e` is a text equal to the name.
  int matches(Element* e) override {
    if (!e) return 0;
    string s;
    e->to_string(s);
    return strcmpx(s.c_str(), _name.c_str()) == 0;
  }
  Element* fetch_reference(NameRef*) override { return nullptr; }
};
