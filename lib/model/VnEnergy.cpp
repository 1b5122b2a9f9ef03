// VnEnergy: see VnEnergy.h.
#include "lib/model/VnEnergy.h"

#include <algorithm>
#include <cstdio>

#include "lib/log/dprintfx.h"

void VnCoEfficients::add(int frequency, const double (&c)[6]) {
  frequencies.insert(frequency);
  fa.insert(c[0]);
  fb.insert(c[1]);
  fc.insert(c[2]);
  fd.insert(c[3]);
  fe.insert(c[4]);
  ff.insert(c[5]);
}

int VnCoEfficients::count() const {
  auto& m = const_cast<VnCoEfficients&>(*this);
  int n = m.frequencies.size();
  for (Vector<double>* v : {&m.fa, &m.fb, &m.fc, &m.fd, &m.fe, &m.ff}) n = std::min(n, v->size());
  return n;
}

std::string VnCoEfficients::display(bool header) const {
  auto& m = const_cast<VnCoEfficients&>(*this);
  std::string out;
  if (header) out += "frequency: fa fb fc fd fe ff\n";
  const int n = count();
  for (int i = 0; i < n; ++i) {
    char line[256];
    std::snprintf(line, sizeof line, "%d: %g %g %g %g %g %g\n", m.frequencies[i], m.fa[i], m.fb[i], m.fc[i],
                  m.fd[i], m.fe[i], m.ff[i]);
    out += line;
  }
  return out;
}

void VnCoEfficients::displayCoEfficients(bool header) const {
  dprintfx(D_ALWAYS, "%s", display(header).c_str());
}

void VnEnergyTag::add(int frequency, double energy, double saving, int seconds, double degradation) {
  frequencies.insert(frequency);
  estimated_energy.insert(energy);
  energy_saving_pct.insert(saving);
  estimated_time.insert(seconds);
  perf_degrad_pct.insert(degradation);
}
