// VnRunpolicy and VnRunclass: setters, change bits and the class list (see
// VnRunpolicy.h).
#include "lib/model/VnRunpolicy.h"

#include "lib/net/VnStream.h"

namespace {
// A machine report (command 20) carries only what changed.
bool changedOnly(VnStream& s) { return (s.routeFlag() & 0x00FFFFFFu) == 20; }

template <class O, class V>
void setIfChanged(O& obj, V& member, const V& v, int spec) {
  if (member == v) return;
  member = v;
  obj.setChangeBit(spec);
}
}  // namespace

// ---- VnRunclass

void VnRunclass::setChangeBit(int spec) {
  change_bits.set(spec);
  if (runpolicy) runpolicy->setChangeBit(VN_VarRunpolicyRunclassList);
}

void VnRunclass::setChangeBits() {
  change_bits.setAll();
  if (runpolicy) runpolicy->setChangeBit(VN_VarRunpolicyRunclassList);
}

void VnRunclass::set_max_jobs_per_class(int v) { setIfChanged(*this, max_jobs_per_class, v, VN_VarMaxJobsPerClass); }
void VnRunclass::set_used_starters(int v) { setIfChanged(*this, used_starters, v, VN_VarRunclassStartersInuse); }
void VnRunclass::set_flags(int v) { setIfChanged(*this, flags, v, VN_VarRunclassFlags); }

void VnRunclass::append_step(const string& step_id) {
  step_list.insert(step_id);
  setChangeBit(VN_VarRunclassStepListNew);
}

bool VnRunclass::routeField(int spec, VnStream& s) {
  if (spec == VN_VarRunclassName) return true;
  if (!changedOnly(s)) return spec != VN_VarRunclassStepListNew || step_list.count > 0;  // empty: the default
  return change_bits.test(spec);
}

// ---- VnRunpolicy

VnRunpolicy::~VnRunpolicy() {
  dropPreviousRunpolicy();
  for (int i = 0; i < runclass_list.size(); ++i)
    if (runclass_list[i] && runclass_list[i]->runpolicy == this) runclass_list[i]->runpolicy = nullptr;
}

void VnRunpolicy::setChangeBits() {
  change_bits.setAll();
  for (int i = 0; i < runclass_list.size(); ++i)
    if (runclass_list[i]) runclass_list[i]->setChangeBits();
}

void VnRunpolicy::resetChangeBits() {
  change_bits.reset();
  for (int i = 0; i < runclass_list.size(); ++i)
    if (runclass_list[i]) runclass_list[i]->resetChangeBits();
}

bool VnRunpolicy::anyChanged() const {
  if (change_bits.any()) return true;
  for (int i = 0; i < runclass_list.size(); ++i)
    if (runclass_list[i] && runclass_list[i]->anyChanged()) return true;
  return false;
}

void VnRunpolicy::set_max_starters(int v) { setIfChanged(*this, max_starters, v, VN_VarRunpolicyMaxStarters); }
void VnRunpolicy::set_dstg_max_starters(int v) {
  setIfChanged(*this, dstg_max_starters, v, VN_VarRunpolicyDstgMaxStarters);
}
void VnRunpolicy::set_starters_in_use(int v) { setIfChanged(*this, starters_in_use, v, VN_VarRunpolicyStartersInuse); }
// Not routed: kept for the data-staging class's own accounting.
void VnRunpolicy::set_dstg_starters_in_use(int v) { dstg_starters_in_use = v; }

VnRunclass* VnRunpolicy::get_runclass(const string& class_name) {
  for (int i = 0; i < runclass_list.size(); ++i)
    if (runclass_list[i] && strcmpx(runclass_list[i]->class_name.c_str(), class_name.c_str()) == 0)
      return runclass_list[i];
  return nullptr;
}

void VnRunpolicy::add_runclass(VnRunclass* rc) {
  if (!rc) return;
  runclass_list.add(rc);
  rc->runpolicy = this;
}

void VnRunpolicy::append_runclass_list(VnRunclass* rc) {
  if (!rc) return;
  add_runclass(rc);
  setChangeBit(VN_VarRunpolicyRunclassList);
}

void VnRunpolicy::remove_runclass(const string& class_name) {
  Vector<VnRunclass*>& v = runclass_list.items;
  for (int i = 0; i < v.count; ++i) {
    VnRunclass* rc = v.rep[i];
    if (!rc || strcmpx(rc->class_name.c_str(), class_name.c_str()) != 0) continue;
    for (int j = i + 1; j < v.count; ++j) v.rep[j - 1] = v.rep[j];
    --v.count;
    if (rc->runpolicy == this) rc->runpolicy = nullptr;
    rc->rel_ref("VnRunpolicy::remove_runclass");
    setChangeBit(VN_VarRunpolicyRunclassList);
    return;
  }
}

void VnRunpolicy::cleanRunclassList() {
  for (int i = 0; i < runclass_list.size(); ++i)
    if (runclass_list[i] && runclass_list[i]->runpolicy == this) runclass_list[i]->runpolicy = nullptr;
  runclass_list.clearList();
}

void VnRunpolicy::dropPreviousRunpolicy() {
  VnRunpolicy* old = previous_runpolicy;
  previous_runpolicy = nullptr;
  if (old) old->rel_ref("VnRunpolicy::previous_runpolicy");
}

bool VnRunpolicy::routeField(int spec, VnStream& s) {
  if (!changedOnly(s)) return true;
  return change_bits.test(spec);
}
