// VnConfig: reading the master and cluster configuration files into the
// configuration objects.
#include "lib/config/VnConfig.h"

#include <strings.h>

#include <netdb.h>

#include <algorithm>
#include <mutex>

#include "lib/config/ClusterKeywords.h"
#include "lib/config/ConfigFile.h"
#include "lib/log/dprintfx.h"
#include "lib/net/MungeAuth.h"

VnCluster*& VnConfig::this_cluster = VnCurrentConfig::cluster;
int VnConfig::global_config_count = 0;

namespace {

// guards this_cluster and global_config_count
std::mutex& g_current_lock = VnCurrentConfig::lock;
VnConfig* g_current = nullptr;

const char* kKnownTypes[] = {"machine", "class", "user", "group", "adapter",
                             "region", "machine_group", "cluster"};

// The value a default text gives: a default built on a directory that is
// empty ("$(BIN)/Varn_master" with no BIN) is empty itself.
std::string defaultValue(const ConfigFile& f, const char* fallback, const std::string& kw) {
  std::string text = fallback;
  if (text.rfind("$(", 0) == 0) {
    size_t close = text.find(')');
    if (close != std::string::npos && f.value(text.substr(2, close - 2)).empty()) return "";
  }
  return f.expand(text, 0, kw);
}

// Applies the table to `obj`: each keyword from the stanza, else from the
// type's default stanza, else the table's default.
template <class T>
void applyStanza(T& obj, const std::vector<ConfigKeyword<T>>& table, const ConfigStanza* st,
                 const ConfigStanza* dflt, const ConfigFile& f) {
  for (const ConfigStanza* s : {st, dflt}) {
    if (!s) continue;
    for (const auto& e : s->entries) {
      bool known = std::any_of(table.begin(), table.end(), [&](const ConfigKeyword<T>& k) {
        return ConfigFile::lower(k.keyword) == ConfigFile::lower(e.key);
      });
      if (!known)
        throw VnError(f.path(), e.line, e.key, "not a keyword of a " + s->type + " stanza");
    }
  }
  for (const auto& kw : table) {
    const ConfigEntry* e = st ? st->find(kw.keyword) : nullptr;
    if (!e && dflt) e = dflt->find(kw.keyword);
    if (e) {
      applyKeyword(obj, kw, f.expand(e->value, e->line, kw.keyword), f.path(), e->line);
    } else if (kw.fallback) {
      applyKeyword(obj, kw, defaultValue(f, kw.fallback, kw.keyword), f.path(), 0);
    }
  }
}

const ConfigEntry* entryOf(const ConfigStanza* st, const ConfigStanza* dflt, const char* key) {
  const ConfigEntry* e = st ? st->find(key) : nullptr;
  if (!e && dflt) e = dflt->find(key);
  return e;
}

template <class T>
T* findByName(const std::vector<T*>& list, const string& name) {
  for (T* o : list)
    if (o && !o->_is_default && strcmpx(o->_name.c_str(), name.c_str()) == 0) return o;
  return nullptr;
}

template <class T>
void releaseList(std::vector<T*>& list) {
  for (T* o : list)
    if (o) o->rel_ref("VnConfig");
  list.clear();
}

}  // namespace

VnConfig::VnConfig() = default;

VnConfig::~VnConfig() {
  {
    std::lock_guard<std::mutex> hold(g_current_lock);
    if (g_current == this) {
      g_current = nullptr;
      VnCurrentConfig::machine_groups = nullptr;
    }
  }
  releaseAll();
}

void VnConfig::releaseAll() {
  releaseList(classes);
  releaseList(users);
  releaseList(groups);
  releaseList(adapters);
  releaseList(regions);
  releaseList(machine_groups);
  releaseList(mclusters);
  machines.clear();
  if (cluster) {
    std::lock_guard<std::mutex> hold(g_current_lock);
    if (this_cluster == cluster) this_cluster = nullptr;
  }
  if (cluster) cluster->rel_ref("VnConfig");
  cluster = nullptr;
}

std::unique_ptr<VnError> VnConfig::read(const std::string& master_path) {
  try {
    auto master = std::make_unique<MasterConfigData>();
    master->read(master_path);
    if (!(master->_flags & MasterConfigData::SOURCE_IS_FILES))
      throw VnError(master->master_config_file, 0, "VarnConfig",
                    "reading the configuration from the database is not supported here; "
                    "name a configuration file");
    ConfigFile f;
    f.setDefaults(&clusterKeywordDefaults());
    f.parse(master->varn_config);
    build(f);
    master_config_data = std::move(master);
    return nullptr;
  } catch (const VnError& e) {
    return std::make_unique<VnError>(e);
  }
}

std::unique_ptr<VnError> VnConfig::readClusterFile(const std::string& path) {
  try {
    ConfigFile f;
    f.setDefaults(&clusterKeywordDefaults());
    f.parse(path);
    build(f);
    return nullptr;
  } catch (const VnError& e) {
    return std::make_unique<VnError>(e);
  }
}

std::unique_ptr<VnError> VnConfig::readClusterText(const std::string& text, const std::string& path) {
  try {
    ConfigFile f;
    f.setDefaults(&clusterKeywordDefaults());
    f.parseText(text, path);
    build(f);
    return nullptr;
  } catch (const VnError& e) {
    return std::make_unique<VnError>(e);
  }
}

void VnConfig::build(const ConfigFile& f) {
  // Everything is built into locals first; only a complete read replaces
  // what this object held.
  struct Holder {
    VnCluster* cluster = nullptr;
    std::vector<VnClass*> classes;
    std::vector<VnUser*> users;
    std::vector<VnGroup*> groups;
    std::vector<VnAdapter*> adapters;
    std::vector<VnRegion*> regions;
    std::vector<VnMachineGroup*> machine_groups;
    std::vector<VnMCluster*> mclusters;
    ~Holder() {
      releaseList(classes);
      releaseList(users);
      releaseList(groups);
      releaseList(adapters);
      releaseList(regions);
      releaseList(machine_groups);
      releaseList(mclusters);
      if (cluster) cluster->rel_ref("VnConfig::build");
    }
  } h;

  h.cluster = new VnCluster();
  h.cluster->get_ref("VnConfig::build");
  VnCluster& c = *h.cluster;
  c._name = "cluster";
  for (const auto& kw : clusterKeywords()) {
    const ConfigEntry* e = f.find(kw.keyword);
    if (e) applyKeyword(c, kw, f.expand(e->value, e->line, kw.keyword), f.path(), e->line);
    else if (kw.fallback) applyKeyword(c, kw, defaultValue(f, kw.fallback, kw.keyword), f.path(), 0);
  }
  c.starter_program = c.starter_executable;
  c.acct_flags = 0;
  for (int i = 0; i < c.acct.count; ++i) {
    std::string w = ConfigFile::upper(c.acct.rep[i].c_str());
    if (w == "A_ON") c.acct_flags |= A_ON;
    else if (w == "A_OFF") c.acct_flags &= ~A_ON;
    else if (w == "A_DETAIL") c.acct_flags |= A_DETAIL;
    else if (w == "A_VALIDATE") c.acct_flags |= A_VALIDATE;
    else if (w == "A_RES") c.acct_flags |= A_RES;
    else throw VnError(f.path(), f.find("ACCT")->line, "ACCT", "unknown accounting flag \"" + w + "\"");
  }
  if (!c.cm_list.count) c.cm_host = "";
  else c.cm_host = c.cm_list.rep[0];
  if (c.resd_list.count) c.resmgr_host_name = c.resd_list.rep[0];

  // Stanzas, by type, with each type's default stanza.
  std::map<std::string, const ConfigStanza*> defaults;
  for (const auto& st : f.stanzas()) {
    bool known = std::find_if(std::begin(kKnownTypes), std::end(kKnownTypes),
                              [&](const char* t) { return st.type == t; }) != std::end(kKnownTypes);
    if (!known) throw VnError(f.path(), st.line, st.name, "unknown stanza type \"" + st.type + "\"");
    if (st.name == "default") defaults[st.type] = &st;
  }
  auto dflt = [&](const char* type) -> const ConfigStanza* {
    auto it = defaults.find(type);
    return it == defaults.end() ? nullptr : it->second;
  };
  auto make = [&](auto* obj, auto& list, const auto& table, const ConfigStanza* st, const char* type) {
    obj->get_ref("VnConfig::build");
    list.push_back(obj);
    obj->_name = st ? st->name.c_str() : "default";
    if (!st || st->name == "default") obj->init_default();
    applyStanza(*obj, table, (st && st->name != "default") ? st : nullptr, dflt(type), f);
  };
  // The default stanza objects of the types that are looked up by name.
  make(new VnClass(), h.classes, classKeywords(), dflt("class"), "class");
  make(new VnUser(), h.users, userKeywords(), dflt("user"), "user");
  make(new VnGroup(), h.groups, groupKeywords(), dflt("group"), "group");
  for (const auto& st : f.stanzas()) {
    if (st.name == "default") continue;
    if (st.type == "class") make(new VnClass(), h.classes, classKeywords(), &st, "class");
    else if (st.type == "user") make(new VnUser(), h.users, userKeywords(), &st, "user");
    else if (st.type == "group") make(new VnGroup(), h.groups, groupKeywords(), &st, "group");
    else if (st.type == "adapter") {
      // A switch adapter (network_type = switch) has windows and a switch
      // table; every other adapter is a plain network interface.
      const ConfigEntry* nt = entryOf(&st, dflt("adapter"), "network_type");
      bool sw = nt && strcasecmp(nt->value.c_str(), "switch") == 0;
      make(sw ? new VnSwitchAdapter() : new VnAdapter(), h.adapters, adapterKeywords(), &st, "adapter");
    }
    else if (st.type == "region") make(new VnRegion(), h.regions, regionKeywords(), &st, "region");
    else if (st.type == "machine_group")
      make(new VnMachineGroup(), h.machine_groups, machineGroupKeywords(), &st, "machine_group");
    else if (st.type == "cluster") make(new VnMCluster(), h.mclusters, mclusterKeywords(), &st, "cluster");
  }
  for (VnMachineGroup* g : h.machine_groups) {
    if (!g->region_name.empty() && !findByName(h.regions, g->region_name))
      throw VnError(f.path(), 0, g->_name.c_str(),
                    std::string("machine group names the undefined region \"") + g->region_name.c_str() + "\"");
  }

  for (const auto& st : f.stanzas()) {
    if (st.type != "user") continue;
    VnUser* u = findByName(h.users, string(st.name.c_str()));
    if (!u || u->default_class.empty() || u->default_class == string("No_Class")) continue;
    if (!findByName(h.classes, u->default_class)) {
      const ConfigStanza* d = dflt("user");
      throw VnError(f.path(), entryOf(&st, d, "default_class")->line, "default_class",
                    std::string("class \"") + u->default_class.c_str() + "\" is not defined");
    }
  }

  // Machines: checked on scratch objects first, so that a failing read
  // leaves the machine table as it was.
  struct MachinePlan {
    const ConfigStanza* st;
  };
  std::vector<MachinePlan> plans;
  for (const auto& st : f.stanzas()) {
    if (st.type != "machine" || st.name == "default") continue;
    VnMachine scratch;
    applyStanza(scratch, machineKeywords(), &st, dflt("machine"), f);
    const ConfigStanza* d = dflt("machine");
    if (!scratch.machine_group_name.empty() && !findByName(h.machine_groups, scratch.machine_group_name))
      throw VnError(f.path(), entryOf(&st, d, "machine_group")->line, "machine_group",
                    std::string("machine group \"") + scratch.machine_group_name.c_str() + "\" is not defined");
    if (!scratch.region_name.empty() && !findByName(h.regions, scratch.region_name))
      throw VnError(f.path(), entryOf(&st, d, "region")->line, "region",
                    std::string("region \"") + scratch.region_name.c_str() + "\" is not defined");
    for (int i = 0; i < scratch.adapter_stanzas.count; ++i)
      if (!findByName(h.adapters, scratch.adapter_stanzas.rep[i]))
        throw VnError(f.path(), entryOf(&st, d, "adapter_stanzas")->line, "adapter_stanzas",
                      std::string("adapter stanza \"") + scratch.adapter_stanzas.rep[i].c_str() +
                          "\" is not defined");
    for (int i = 0; i < scratch.class_list.count; ++i)
      if (!findByName(h.classes, scratch.class_list.rep[i]))
        throw VnError(f.path(), entryOf(&st, d, "class")->line, "class",
                      std::string("class \"") + scratch.class_list.rep[i].c_str() + "\" is not defined");
    plans.push_back({&st});
  }

  // The read is good: fill the machines of the table and take it all over.
  std::vector<VnMachine*> machines_now;
  for (const auto& p : plans) {
    Machine* m = Machine::add_machine(p.st->name.c_str());
    VnMachine* vm = dynamic_cast<VnMachine*>(m);
    if (!vm) continue;
    applyStanza(*vm, machineKeywords(), p.st, dflt("machine"), f);
    // A re-read does not mark the configured values as reported changes.
    std::vector<VnAdapter*> ads;
    for (int i = 0; i < vm->adapter_stanzas.count; ++i)
      ads.push_back(findByName(h.adapters, vm->adapter_stanzas.rep[i]));
    vm->setAdapters(ads);
    auto* rp = new VnRunpolicy();
    rp->_name = p.st->name.c_str();
    rp->max_starters = vm->cfg_max_starters;
    rp->prestarted_starters = vm->cfg_prestarted_starters;
    rp->dstg_max_starters = vm->cfg_dstg_max_starters;
    for (int i = 0; i < vm->class_list.count; ++i) {
      VnRunclass* rc = rp->get_runclass(vm->class_list.rep[i]);
      if (!rc) {
        rc = new VnRunclass();
        rc->class_name = vm->class_list.rep[i];
        rc->_name = rc->class_name;
        rc->max_jobs_per_class = 0;
        rp->add_runclass(rc);
      }
      rc->max_jobs_per_class++;
    }
    vm->setCurrentRunpolicy(rp);
    vm->resetChangeBits();
    c.machine_list.insert(vm->name);
    for (VnMachineGroup* g : h.machine_groups)
      if (strcmpx(g->_name.c_str(), vm->machine_group_name.c_str()) == 0) g->members.insert(vm->name);
    machines_now.push_back(vm);
  }
  for (VnRegion* r : h.regions) {
    r->get_ref("VnCluster::region_list");
    c.region_list.insert(r);
  }
  for (VnMCluster* x : h.mclusters) {
    x->get_ref("VnCluster::mcluster_list");
    if (x->scale_across_main) {
      x->flags |= VnMCluster::FLAG_SCALE_ACROSS_MAIN;
      c.scale_across = 1;
    }
    c.mcluster_list.insert(x);
  }
  c.multicluster = h.mclusters.empty() ? 0 : 1;

  releaseAll();
  cluster = h.cluster;
  h.cluster = nullptr;
  classes.swap(h.classes);
  users.swap(h.users);
  groups.swap(h.groups);
  adapters.swap(h.adapters);
  regions.swap(h.regions);
  machine_groups.swap(h.machine_groups);
  mclusters.swap(h.mclusters);
  machines = machines_now;
  std::lock_guard<std::mutex> hold(g_current_lock);
  this_cluster = cluster;
  g_current = this;
  // The credentials of this program come from the configured MUNGE socket.
  setMungeSocket(cluster ? cluster->munge_socket.c_str() : "");
  VnCurrentConfig::machine_groups = &machine_groups;
  config_count = ++global_config_count;
}

ConfigContext* VnConfig::find_stanza(const string& name, int type) {
  ConfigContext* found = nullptr;
  ConfigContext* fallback = nullptr;
  auto scan = [&](auto& list) {
    for (auto* o : list) {
      if (o->_is_default) fallback = o;
      else if (!found && strcmpx(o->_name.c_str(), name.c_str()) == 0) found = o;
    }
  };
  switch (type) {
    case VN_ClassType: scan(classes); break;
    case VN_UserType: scan(users); break;
    case VN_GroupType: scan(groups); break;
    case VN_AdapterType: scan(adapters); break;
    case VN_RegionType: scan(regions); break;
    case VN_MachineGroupType: scan(machine_groups); break;
    case VN_MClusterType: scan(mclusters); break;
    case VN_MachineType: {
      Machine* m = Machine::find_machine(name, 1);
      return m;
    }
    default: return nullptr;
  }
  ConfigContext* r = found ? found : fallback;
  if (r) r->get_ref("VnConfig::find_stanza");
  return r;
}

int VnConfig::isCurrent() {
  std::shared_lock<std::shared_mutex> hold(config_count_lock);
  std::lock_guard<std::mutex> g(g_current_lock);
  return config_count == global_config_count;
}

VnConfig* vn_read_config_or_exit(VnConfig* config) {
  if (!config) config = new VnConfig();
  std::unique_ptr<VnError> err = config->read();
  if (err) err->fatal();
  return config;
}
