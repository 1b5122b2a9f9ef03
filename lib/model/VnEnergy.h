// VnEnergy: the energy data of a cluster: the per-frequency energy
// coefficients (VnCoEfficients) and an energy policy tag (VnEnergyTag),
// the predictions made for one user's tag at every CPU frequency.
// Input:  filled from the configuration database by the resource manager;
//         decoded by the node daemons, the region managers and the energy
//         tag query.
// Action: routed by specification numbers; the lists of each object run in
//         parallel (entry i of each belongs to frequency i).
// Caveat: a decoded object is not checked for lists of equal length; a
//         reader indexes them by the shortest (valid()).
#pragma once

#include "lib/model/FieldTable.h"

class VnCoEfficients : public Context {
 public:
  VnCoEfficients() = default;
  ~VnCoEfficients() override = default;

  // Appends one frequency and its six coefficients (power fa, fb, fc and
  // time fd, fe, ff).
  void add(int frequency, const double (&c)[6]);
  int count() const;
  // The listing of every frequency and its coefficients, one line each
  // (with `header`, a title line first).
  std::string display(bool header) const;
  void displayCoEfficients(bool header) const;

  Vector<int> frequencies{0, 5};
  Vector<double> fa{0, 5}, fb{0, 5}, fc{0, 5}, fd{0, 5}, fe{0, 5}, ff{0, 5};

  using Fields = FieldTable<Field<VN_VarCoEfficientsFrequencies, &VnCoEfficients::frequencies>,
                            Field<VN_VarCoEfficientsFa, &VnCoEfficients::fa>,
                            Field<VN_VarCoEfficientsFb, &VnCoEfficients::fb>,
                            Field<VN_VarCoEfficientsFc, &VnCoEfficients::fc>,
                            Field<VN_VarCoEfficientsFd, &VnCoEfficients::fd>,
                            Field<VN_VarCoEfficientsFe, &VnCoEfficients::fe>,
                            Field<VN_VarCoEfficientsFf, &VnCoEfficients::ff>>;
  VN_ROUTABLE(VnCoEfficients, Context, VN_CoEfficientsType)
};

class VnEnergyTag : public Context {
 public:
  VnEnergyTag() = default;
  VnEnergyTag(const string& name, int uid) : tag_name(name), user_id(uid) {}
  ~VnEnergyTag() override = default;

  // Appends the predictions of one frequency.
  void add(int frequency, double energy, double saving, int seconds, double degradation);

  string tag_name;
  int user_id = -1;
  string job_id;
  string user_name;
  long last_used = 0;
  Vector<int> frequencies{0, 5};
  Vector<double> estimated_energy{0, 5};
  Vector<double> energy_saving_pct{0, 5};
  Vector<int> estimated_time{0, 5};
  Vector<double> perf_degrad_pct{0, 5};

  using Fields = FieldTable<Field<VN_VarJobETagName, &VnEnergyTag::tag_name>,
                            Field<VN_VarJobETagUserID, &VnEnergyTag::user_id>,
                            Field<VN_VarJobETagJobID, &VnEnergyTag::job_id>,
                            Field<VN_VarJobETagUserName, &VnEnergyTag::user_name>,
                            Field<VN_VarJobETagLastUsedTime, &VnEnergyTag::last_used>,
                            Field<VN_VarJobETagFrequencies, &VnEnergyTag::frequencies>,
                            Field<VN_VarJobETagEstmEnergy, &VnEnergyTag::estimated_energy>,
                            Field<VN_VarJobETagEnergySavPercent, &VnEnergyTag::energy_saving_pct>,
                            Field<VN_VarJobETagEstmExecTime, &VnEnergyTag::estimated_time>,
                            Field<VN_VarJobETagPerfDegradPercent, &VnEnergyTag::perf_degrad_pct>>;
  VN_ROUTABLE(VnEnergyTag, Context, VN_EnergyTagType)
};
