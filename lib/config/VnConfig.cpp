// VnConfig: reading the master and cluster configuration files into the
// configuration objects.
#include "lib/config/VnConfig.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include <netdb.h>

#include <algorithm>
#include <mutex>

#include "lib/config/ClusterKeywords.h"
#include "lib/config/ConfigFile.h"
#include "lib/config/ConfigBuffers.h"
#include "lib/config/ConfigObjects.h"
#include "lib/config/VnShmConfig.h"
#include "lib/config/VnrConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/net/MungeAuth.h"

VnCluster*& VnConfig::this_cluster = VnCurrentConfig::cluster;
int VnConfig::global_config_count = 0;
key_t VnConfig::last_shm_key = 0;

void VnConfig::logShmSource() {
  if (last_shm_key != 0)
    dprintfx(D_ALWAYS, "Read the configuration from the shared memory segment 0x%08x.\n",
             static_cast<unsigned>(last_shm_key));
}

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
  releaseConfigList(list, "VnConfig");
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
    if (!(master->_flags & (MasterConfigData::SOURCE_IS_FILES | MasterConfigData::SOURCE_IS_DB))) {
      // From a configuration host: the configurator put what its master
      // served into this machine's segment.
      key_t key = chooseShmKey(*master);
      std::unique_ptr<VnShmConfig> shm = getShm(key);
      int got = shm ? readFromShm(*shm) : 0;
      releaseShm(shm);
      if (got != 1)
        throw VnError(master->master_config_file, 0, "VarnConfigHosts",
                      "no configuration from a configuration host is in this machine's segment (run "
                      "Varn_configurator)");
      last_shm_key = key;
      master_config_data = std::move(master);
      return nullptr;
    }
    if (!(master->_flags & MasterConfigData::SOURCE_IS_FILES)) {
      // From the database: read it as it is now (a segment cannot tell a
      // change in the database, so it is not trusted here).
      std::shared_ptr<VnConfigDBStats> stats = getDBTimes(*master);
      if (!stats)
        throw VnError(master->master_config_file, 0, "VarnDB", "cannot read the configuration database");
      ConfigFile f;
      f.setDefaults(&clusterKeywordDefaults());
      vnrcfg::parseDatabase(master->odbc_stanza, master->master_config_file, f);
      ConfigObjects h;
      objectsFromFile(f, h);
      std::vector<std::pair<std::string, std::string>> globals;
      for (const auto& [key, entry] : f.globals()) globals.emplace_back(entry.key, entry.value);
      auto raw = std::make_shared<const std::vector<std::string>>(config_buffers::prepareRawBuffers(h, globals));
      install(h);
      config_stats = stats;
      raw_buffers = std::move(raw);
      last_shm_key = 0;
      master_config_data = std::move(master);
      return nullptr;
    }
    // A complete segment made from the files as they are now is this
    // machine's configuration, read once for all of its daemons.
    key_t key = chooseShmKey(*master);
    std::unique_ptr<VnShmConfig> shm = getShm(key);
    if (shm && isUpToDate(*shm, *master) && readFromShm(*shm) == 1) {
      releaseShm(shm);
      last_shm_key = key;
      master_config_data = std::move(master);
      return nullptr;
    }
    releaseShm(shm);
    ConfigFile f;
    f.setDefaults(&clusterKeywordDefaults());
    f.parse(master->varn_config);
    build(f);
    last_shm_key = 0;
    master_config_data = std::move(master);
    return nullptr;
  } catch (const VnError& e) {
    return std::make_unique<VnError>(e);
  }
}

std::shared_ptr<VnConfigDBStats> VnConfig::getDBTimes(const MasterConfigData& master) {
  if (!(master._flags & MasterConfigData::SOURCE_IS_DB)) return nullptr;
  auto stats = std::make_shared<VnConfigDBStats>();
  stats->master_path = master.master_config_file;
  stats->master = FileStamp::of(master.master_config_file);
  stats->dsn = master.odbc_stanza;
  std::string error;
  auto db = vndb::VnDatabase::open(master.odbc_stanza, "", "", false, 1, &error);
  if (!db) return nullptr;
  stats->change_count = db->changeCount();
  if (stats->change_count < 0) return nullptr;
  return stats;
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

ConfigObjects::~ConfigObjects() {
  releaseConfigList(classes, "VnConfig");
  releaseConfigList(users, "VnConfig");
  releaseConfigList(groups, "VnConfig");
  releaseConfigList(adapters, "VnConfig");
  releaseConfigList(regions, "VnConfig");
  releaseConfigList(machine_groups, "VnConfig");
  releaseConfigList(mclusters, "VnConfig");
  if (cluster) cluster->rel_ref("VnConfig");
}

void VnConfig::build(const ConfigFile& f) {
  // Everything is built into the holder first; only a complete read
  // replaces what this object held.
  ConfigObjects h;
  objectsFromFile(f, h);
  install(h);
}

void VnConfig::objectsFromFile(const ConfigFile& f, ConfigObjects& h) {
  h.cluster = new VnCluster();
  h.cluster->get_ref("VnConfig");
  VnCluster& c = *h.cluster;
  c._name = "cluster";
  for (const auto& kw : clusterKeywords()) {
    const ConfigEntry* e = f.find(kw.keyword);
    if (e) applyKeyword(c, kw, f.expand(e->value, e->line, kw.keyword), f.path(), e->line);
    else if (kw.fallback) applyKeyword(c, kw, defaultValue(f, kw.fallback, kw.keyword), f.path(), 0);
  }
  for (int i = 0; i < c.acct.count; ++i) {
    std::string w = ConfigFile::upper(c.acct.rep[i].c_str());
    if (w != "A_ON" && w != "A_OFF" && w != "A_DETAIL" && w != "A_VALIDATE" && w != "A_RES")
      throw VnError(f.path(), f.find("ACCT")->line, "ACCT", "unknown accounting flag \"" + w + "\"");
  }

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
    obj->get_ref("VnConfig");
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

  // Machines: the values of each machine stanza, checked against the other
  // stanzas.
  for (const auto& st : f.stanzas()) {
    if (st.type != "machine" || st.name == "default") continue;
    auto scratch = std::make_unique<VnMachine>();
    scratch->name = st.name.c_str();
    scratch->_name = scratch->name;
    applyStanza(*scratch, machineKeywords(), &st, dflt("machine"), f);
    const ConfigStanza* d = dflt("machine");
    if (!scratch->machine_group_name.empty() && !findByName(h.machine_groups, scratch->machine_group_name))
      throw VnError(f.path(), entryOf(&st, d, "machine_group")->line, "machine_group",
                    std::string("machine group \"") + scratch->machine_group_name.c_str() + "\" is not defined");
    if (!scratch->region_name.empty() && !findByName(h.regions, scratch->region_name))
      throw VnError(f.path(), entryOf(&st, d, "region")->line, "region",
                    std::string("region \"") + scratch->region_name.c_str() + "\" is not defined");
    for (int i = 0; i < scratch->adapter_stanzas.count; ++i)
      if (!findByName(h.adapters, scratch->adapter_stanzas.rep[i]))
        throw VnError(f.path(), entryOf(&st, d, "adapter_stanzas")->line, "adapter_stanzas",
                      std::string("adapter stanza \"") + scratch->adapter_stanzas.rep[i].c_str() +
                          "\" is not defined");
    std::string bad = machine_resource::parse(scratch->resource_words, scratch->resource_list);
    if (!bad.empty()) throw VnError(f.path(), entryOf(&st, d, "resources")->line, "resources", bad);
    for (int i = 0; i < scratch->class_list.count; ++i)
      if (!findByName(h.classes, scratch->class_list.rep[i]))
        throw VnError(f.path(), entryOf(&st, d, "class")->line, "class",
                      std::string("class \"") + scratch->class_list.rep[i].c_str() + "\" is not defined");
    h.machines.push_back(std::move(scratch));
  }
}

void VnConfig::install(ConfigObjects& h) {
  VnCluster& c = *h.cluster;
  // Values derived from the keywords.
  c.starter_program = c.starter_executable;
  c.acct_flags = 0;
  for (int i = 0; i < c.acct.count; ++i) {
    std::string w = ConfigFile::upper(c.acct.rep[i].c_str());
    if (w == "A_ON") c.acct_flags |= A_ON;
    else if (w == "A_OFF") c.acct_flags &= ~A_ON;
    else if (w == "A_DETAIL") c.acct_flags |= A_DETAIL;
    else if (w == "A_VALIDATE") c.acct_flags |= A_VALIDATE;
    else if (w == "A_RES") c.acct_flags |= A_RES;
  }
  if (!c.cm_list.count) c.cm_host = "";
  else c.cm_host = c.cm_list.rep[0];
  if (c.resd_list.count) c.resmgr_host_name = c.resd_list.rep[0];
  c.enforce_resource_usage = c.enforce_resource_list.count > 0;
  c.enforce_consumable_cpus = c.enforce_consumable_memory = 0;
  c.enforce_consumable_virtual_memory = c.enforce_consumable_large_page_memory = 0;
  for (int i = 0; i < c.enforce_resource_list.count; ++i) {
    const char* w = c.enforce_resource_list.rep[i].c_str();
    if (strcasecmp(w, "ConsumableCpus") == 0) c.enforce_consumable_cpus = 1;
    else if (strcasecmp(w, "ConsumableMemory") == 0) c.enforce_consumable_memory = 1;
    else if (strcasecmp(w, "ConsumableVirtualMemory") == 0) c.enforce_consumable_virtual_memory = 1;
    else if (strcasecmp(w, "ConsumableLargePageMemory") == 0) c.enforce_consumable_large_page_memory = 1;
  }

  // The machine groups by name, for their members.
  std::multimap<std::string, VnMachineGroup*> groups_by_name;
  for (VnMachineGroup* g : h.machine_groups) groups_by_name.emplace(g->_name.c_str(), g);
  std::map<std::string, VnAdapter*> adapters_by_name;
  for (VnAdapter* a : h.adapters) adapters_by_name.emplace(a->_name.c_str(), a);

  // The read is good: fill the machines of the table and take it all over.
  std::vector<VnMachine*> machines_now;
  machines_now.reserve(h.machines.size());
  for (const auto& scratch : h.machines) {
    Machine* m = Machine::add_machine(scratch->name.c_str());
    VnMachine* vm = dynamic_cast<VnMachine*>(m);
    if (!vm) continue;
    copyKeywords(*vm, *scratch, machineKeywords());
    // The resources were checked when the file was read.
    machine_resource::parse(vm->resource_words, vm->resource_list);
    VnResource* all_cpus = vm->getResource("ConsumableCpus", 0);
    vm->consumable_cpus_all_flag = all_cpus && (all_cpus->flags & VnResource::kAll) ? 1 : 0;
    // A re-read does not mark the configured values as reported changes.
    std::vector<VnAdapter*> ads;
    for (int i = 0; i < vm->adapter_stanzas.count; ++i) {
      auto it = adapters_by_name.find(vm->adapter_stanzas.rep[i].c_str());
      ads.push_back(it == adapters_by_name.end() ? nullptr : it->second);
    }
    vm->setAdapters(ads);
    auto* rp = new VnRunpolicy();
    rp->_name = scratch->name;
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
    if (!vm->machine_group_name.empty()) {
      auto range = groups_by_name.equal_range(vm->machine_group_name.c_str());
      for (auto it = range.first; it != range.second; ++it) it->second->members.insert(vm->name);
    }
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
    // Another cluster with a central manager: fetched again and reset on
    // its return.  A cluster is up unless the configuration read before
    // had it down.
    const int back = VnMCluster::FLAG_REFETCH | VnMCluster::FLAG_LIBRARY;
    x->flags = (x->flags & ~back) | (!x->local && !x->central_manager.empty() ? back : 0);
    VnCluster* before = cluster ? cluster : this_cluster;
    VnMCluster* was = before ? before->getRemoteClusterNamed(x->_name) : nullptr;
    x->set_cluster_up(!was || was->flagIsSet(VnMCluster::FLAG_CLUSTER_UP));
    if (was) was->rel_ref("VnConfig::install");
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

key_t VnConfig::generateShmKey(const MasterConfigData& master, int seed) {
  // FNV-1a of the master configuration file's path; the low byte is the seed.
  std::string path = master.shmkey_pathname.empty() ? master.master_config_file : master.shmkey_pathname;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real) {
    path = real;
    std::free(real);
  }
  uint32_t h = 2166136261u;
  for (unsigned char ch : path) h = (h ^ ch) * 16777619u;
  uint32_t k = (h & 0x7fffff00u) | static_cast<uint32_t>(seed & 0xff);
  if ((k & 0xffffff00u) == 0) k |= 0x56000000u;
  return static_cast<key_t>(k);
}

key_t VnConfig::chooseShmKey(const MasterConfigData& master) {
  key_t key = 0;
  if (master._flags & MasterConfigData::SHM_KEY_IS_CONFIGURED) {
    key = master.configured_shmkey;
    if (key == 0 && getuid() == 0) {
      const char* env = std::getenv("VARN_SHM_KEY");
      if (env && *env) key = static_cast<key_t>(std::strtol(env, nullptr, 10));
    }
  }
  if (key == 0) key = generateShmKey(master, 1);
  return key;
}

std::unique_ptr<VnShmConfig> VnConfig::getShm(key_t key) {
  auto shm = std::make_unique<VnShmConfig>(key, VnShmConfig::SHM_READ, 0, 0);
  // A copy taken while the configurator writes is dropped; a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      shm->attachShm();
    } catch (const VnError&) {
      return nullptr;
    }
    bool whole = shm->copyOut(shm->copy);
    shm->detach();
    if (whole) return shm;
  }
  return nullptr;
}

bool VnConfig::isUpToDate(VnShmConfig& shm, const MasterConfigData& master) {
  const VnConfigStats& s = shm.copy.stats;
  return s.master_path == master.master_config_file && s.cluster_path == master.varn_config &&
         s.master == FileStamp::of(master.master_config_file) && s.cluster == FileStamp::of(master.varn_config) &&
         s.master.ino != 0 && s.cluster.ino != 0;
}

int VnConfig::readFromShm(VnShmConfig& shm) {
  const VnShmConfig::Copy& c = shm.copy;
  if (c.buffers.size() != SHM_CONFIG_BUFFER_COUNT) return 0;
  std::vector<std::string_view> views;
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) {
    if (c.types[i] != config_buffers::bufferType(i)) return 0;
    views.emplace_back(c.buffers[i]);
  }
  ConfigObjects h;
  try {
    config_buffers::readShmBuffers(views, h);
  } catch (const VnError& e) {
    e.explain();
    return 0;
  }
  install(h);
  return 1;
}

void VnConfig::releaseShm(std::unique_ptr<VnShmConfig>& shm) { shm.reset(); }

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
