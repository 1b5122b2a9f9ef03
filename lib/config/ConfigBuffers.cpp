// ConfigBuffers: writing the stanza objects into the configuration buffers
// and building them back.
#include "lib/config/ConfigBuffers.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/config/ClusterKeywords.h"
#include "lib/log/VnError.h"
#include "lib/model/VN_Type.h"

namespace config_buffers {

namespace {

constexpr int kFormatVersion = 1;

// XDR items into a growing text.
class XdrOut {
 public:
  void putInt(int32_t v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    out_.append(reinterpret_cast<const char*>(&n), 4);
  }
  void putHyper(int64_t v) {
    putInt(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
    putInt(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
  }
  void putDouble(double d) {
    int64_t v;
    std::memcpy(&v, &d, 8);
    putHyper(v);
  }
  void putString(const char* s, size_t n) {
    putInt(static_cast<int32_t>(n));
    out_.append(s, n);
    out_.append((4 - n % 4) % 4, '\0');
  }
  void putString(const string& s) { putString(s.c_str(), static_cast<size_t>(s.length())); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// XDR items out of a buffer; a read past its end is a VnError.
class XdrIn {
 public:
  XdrIn(std::string_view in, const char* what) : in_(in), what_(what) {}
  int32_t getInt() {
    need(4);
    uint32_t n;
    std::memcpy(&n, in_.data() + pos_, 4);
    pos_ += 4;
    return static_cast<int32_t>(ntohl(n));
  }
  int64_t getHyper() {
    uint64_t hi = static_cast<uint32_t>(getInt());
    uint64_t lo = static_cast<uint32_t>(getInt());
    return static_cast<int64_t>((hi << 32) | lo);
  }
  double getDouble() {
    int64_t v = getHyper();
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  string getString() {
    int32_t n = getInt();
    if (n < 0) fail("a negative length");
    size_t padded = static_cast<size_t>(n) + (4 - static_cast<size_t>(n) % 4) % 4;
    need(padded);
    string s(in_.data() + pos_, n);
    pos_ += padded;
    return s;
  }
  // A count of items of at least `item_size` bytes each that the rest of
  // the buffer can hold.
  int getCount(size_t item_size) {
    int32_t n = getInt();
    if (n < 0 || static_cast<size_t>(n) * item_size > in_.size() - pos_) fail("a count beyond its end");
    return n;
  }
  bool atEnd() const { return pos_ == in_.size(); }
  [[noreturn]] void fail(const char* why) const {
    throw VnError("", 0, "", std::string("The ") + what_ + " configuration buffer holds " + why + " (at byte " +
                  std::to_string(pos_) + " of " + std::to_string(in_.size()) + ").");
  }

 private:
  void need(size_t n) const {
    if (in_.size() - pos_ < n) fail("fewer bytes than its items");
  }
  std::string_view in_;
  size_t pos_ = 0;
  const char* what_;
};

template <class T>
void putValues(XdrOut& x, const T& obj, const std::vector<ConfigKeyword<T>>& table) {
  for (const auto& kw : table) {
    std::visit(
        [&](auto member) {
          const auto& v = obj.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, string>) x.putString(v);
          else if constexpr (std::is_same_v<V, int>) x.putInt(v);
          else if constexpr (std::is_same_v<V, long>) x.putHyper(v);
          else if constexpr (std::is_same_v<V, double>) x.putDouble(v);
          else {
            x.putInt(v.count);
            for (int i = 0; i < v.count; ++i) x.putString(v.rep[i]);
          }
        },
        kw.member);
    if (kw.second) x.putHyper(obj.*kw.second);
  }
}

template <class T>
void getValues(XdrIn& x, T& obj, const std::vector<ConfigKeyword<T>>& table) {
  for (const auto& kw : table) {
    std::visit(
        [&](auto member) {
          auto& v = obj.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, string>) v = x.getString();
          else if constexpr (std::is_same_v<V, int>) v = x.getInt();
          else if constexpr (std::is_same_v<V, long>) v = x.getHyper();
          else if constexpr (std::is_same_v<V, double>) v = x.getDouble();
          else {
            v.clear();
            int n = x.getCount(4);
            for (int i = 0; i < n; ++i) v.insert(x.getString());
          }
        },
        kw.member);
    if (kw.second) obj.*kw.second = x.getHyper();
  }
}

void putName(XdrOut& x, const string& name) {
  x.putInt(VN_StringType);
  x.putString(name);
}
void putEnd(XdrOut& x) {
  x.putInt(VN_IntegerType);
  x.putInt(-1);
}

// The next stanza's name; false at the terminator.
bool getName(XdrIn& x, string& name) {
  int32_t type = x.getInt();
  if (type == VN_IntegerType) {
    if (x.getInt() != -1) x.fail("an integer element other than the terminator");
    if (!x.atEnd()) x.fail("bytes after its terminator");
    return false;
  }
  if (type != VN_StringType) x.fail("an element that is neither a name nor the terminator");
  name = x.getString();
  return true;
}

void checkRouting(XdrIn& x, uint32_t routing) {
  if (static_cast<uint32_t>(x.getInt()) != routing) x.fail("another routing word");
}

// A buffer of the stanzas of one kind: the default stanza first.
template <class T>
std::string putStanzas(const std::vector<T*>& list, const std::vector<ConfigKeyword<T>>& table,
                       uint32_t routing) {
  XdrOut x;
  x.putInt(static_cast<int32_t>(routing));
  for (int pass = 0; pass < 2; ++pass)
    for (const T* o : list) {
      if ((o->_is_default != 0) != (pass == 0)) continue;
      putName(x, o->_name);
      putValues(x, *o, table);
    }
  putEnd(x);
  return x.take();
}

template <class T, class Make>
void getStanzas(std::string_view buf, const char* what, std::vector<T*>& list,
                const std::vector<ConfigKeyword<T>>& table, uint32_t routing, Make make) {
  XdrIn x(buf, what);
  checkRouting(x, routing);
  string name;
  while (getName(x, name)) {
    T* o = make(x, name);
    o->get_ref("VnConfig");
    list.push_back(o);
    o->_name = name;
    if (strcmpx(name.c_str(), "default") == 0) o->init_default();
    getValues(x, *o, table);
  }
}

template <class T>
T* plain(XdrIn&, const string&) {
  return new T();
}

}  // namespace

int bufferType(int index) {
  static const int types[SHM_CONFIG_BUFFER_COUNT] = {VN_ClassType,  VN_UserType,         VN_GroupType,
                                                     VN_MClusterType, VN_MachineGroupType, VN_ClusterType};
  return index >= 0 && index < SHM_CONFIG_BUFFER_COUNT ? types[index] : -1;
}

uint64_t schemaStamp() {
  // FNV-1a over the keyword tables' names and kinds and the format version.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const char* s) {
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
    h = (h ^ 0xffu) * 1099511628211ull;
  };
  auto table = [&](const auto& t) {
    for (const auto& kw : t) {
      mix(kw.keyword);
      uint64_t shape = (static_cast<uint64_t>(kw.kind) + 1) * 131 + kw.member.index() + (kw.second ? 7 : 0);
      h = (h ^ shape) * 1099511628211ull;
    }
    mix("|");
  };
  h ^= kFormatVersion;
  table(clusterKeywords());
  table(machineKeywords());
  table(classKeywords());
  table(userKeywords());
  table(groupKeywords());
  table(adapterKeywords());
  table(regionKeywords());
  table(machineGroupKeywords());
  table(mclusterKeywords());
  return h;
}

std::vector<std::string> prepareShmBuffers(const ConfigObjects& h, uint32_t routing) {
  if (!h.cluster) throw VnError("", 0, "", "The configuration to write into the buffers has no cluster object.");
  std::vector<std::string> out(SHM_CONFIG_BUFFER_COUNT);
  out[CLASSLIST_BUFFER_INDEX] = putStanzas(h.classes, classKeywords(), routing);
  out[USERLIST_BUFFER_INDEX] = putStanzas(h.users, userKeywords(), routing);
  out[GROUPLIST_BUFFER_INDEX] = putStanzas(h.groups, groupKeywords(), routing);
  out[MCLUSTERLIST_BUFFER_INDEX] = putStanzas(h.mclusters, mclusterKeywords(), routing);
  out[MACHINE_GROUPLIST_BUFFER_INDEX] = putStanzas(h.machine_groups, machineGroupKeywords(), routing);

  // The cluster object: its global values, then its adapters, regions and
  // machines, each with its name.
  XdrOut x;
  x.putInt(static_cast<int32_t>(routing));
  putName(x, "vn_cluster");
  putValues(x, *h.cluster, clusterKeywords());
  x.putInt(static_cast<int32_t>(h.adapters.size()));
  for (const VnAdapter* a : h.adapters) {
    x.putString(a->_name);
    x.putInt(dynamic_cast<const VnSwitchAdapter*>(a) ? 1 : 0);
    putValues(x, *a, adapterKeywords());
  }
  x.putInt(static_cast<int32_t>(h.regions.size()));
  for (const VnRegion* r : h.regions) {
    x.putString(r->_name);
    putValues(x, *r, regionKeywords());
  }
  x.putInt(static_cast<int32_t>(h.machines.size()));
  for (const auto& m : h.machines) {
    x.putString(m->name);
    putValues(x, *m, machineKeywords());
  }
  putEnd(x);
  out[CLUSTERLIST_BUFFER_INDEX] = x.take();
  return out;
}

void readShmBuffers(const std::vector<std::string_view>& buffers, ConfigObjects& h, uint32_t routing) {
  if (buffers.size() != SHM_CONFIG_BUFFER_COUNT)
    throw VnError("", 0, "", "The configuration segment holds " + std::to_string(buffers.size()) + " buffers, not " +
                  std::to_string(SHM_CONFIG_BUFFER_COUNT) + ".");
  getStanzas(buffers[CLASSLIST_BUFFER_INDEX], "class", h.classes, classKeywords(), routing, plain<VnClass>);
  getStanzas(buffers[USERLIST_BUFFER_INDEX], "user", h.users, userKeywords(), routing, plain<VnUser>);
  getStanzas(buffers[GROUPLIST_BUFFER_INDEX], "group", h.groups, groupKeywords(), routing, plain<VnGroup>);
  getStanzas(buffers[MCLUSTERLIST_BUFFER_INDEX], "multicluster", h.mclusters, mclusterKeywords(), routing,
             plain<VnMCluster>);
  getStanzas(buffers[MACHINE_GROUPLIST_BUFFER_INDEX], "machine group", h.machine_groups,
             machineGroupKeywords(), routing, plain<VnMachineGroup>);

  XdrIn x(buffers[CLUSTERLIST_BUFFER_INDEX], "cluster");
  checkRouting(x, routing);
  string name;
  if (!getName(x, name)) x.fail("no cluster object");
  h.cluster = new VnCluster();
  h.cluster->get_ref("VnConfig");
  h.cluster->_name = "cluster";
  getValues(x, *h.cluster, clusterKeywords());
  int n = x.getCount(8);
  for (int i = 0; i < n; ++i) {
    string aname = x.getString();
    VnAdapter* a = x.getInt() ? new VnSwitchAdapter() : new VnAdapter();
    a->get_ref("VnConfig");
    h.adapters.push_back(a);
    a->_name = aname;
    getValues(x, *a, adapterKeywords());
  }
  n = x.getCount(4);
  for (int i = 0; i < n; ++i) {
    auto* r = new VnRegion();
    r->get_ref("VnConfig");
    h.regions.push_back(r);
    r->_name = x.getString();
    getValues(x, *r, regionKeywords());
  }
  n = x.getCount(4);
  h.machines.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto m = std::make_unique<VnMachine>();
    m->name = x.getString();
    m->_name = m->name;
    getValues(x, *m, machineKeywords());
    h.machines.push_back(std::move(m));
  }
  if (getName(x, name)) x.fail("a second cluster object");
}

std::vector<std::string> prepareRawBuffers(const ConfigObjects& h,
                                           const std::vector<std::pair<std::string, std::string>>& globals) {
  std::vector<std::string> out = prepareShmBuffers(h, kRawRouting);
  for (int expandable = 0; expandable < 2; ++expandable) {
    XdrOut x;
    x.putInt(static_cast<int32_t>(kRawRouting));
    std::vector<std::string> texts;
    for (const auto& [key, value] : globals)
      if ((value.find("$(") != std::string::npos) == (expandable == 1)) texts.push_back(key + " = " + value);
    x.putInt(static_cast<int32_t>(texts.size()));
    for (const std::string& t : texts) x.putString(t.c_str(), t.size());
    out.push_back(x.take());
  }
  return out;
}

void readRawBuffers(const std::vector<std::string>& buffers, ConfigObjects& h, std::vector<std::string>& strings) {
  if (buffers.size() != RAW_CONFIG_BUFFER_COUNT)
    throw VnError("", 0, "", "The raw configuration holds " + std::to_string(buffers.size()) + " buffers, not " +
                  std::to_string(RAW_CONFIG_BUFFER_COUNT) + ".");
  std::vector<std::string_view> six(buffers.begin(), buffers.begin() + SHM_CONFIG_BUFFER_COUNT);
  readShmBuffers(six, h, kRawRouting);
  for (int i = NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX; i <= EXPANDABLE_CONFIG_STRING_BUFFER_INDEX; ++i) {
    XdrIn x(buffers[i], i == NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX ? "non-expandable strings" : "expandable strings");
    checkRouting(x, kRawRouting);
    int n = x.getCount(4);
    for (int k = 0; k < n; ++k) strings.push_back(x.getString().c_str());
    if (!x.atEnd()) x.fail("bytes after its strings");
  }
}

}  // namespace config_buffers
