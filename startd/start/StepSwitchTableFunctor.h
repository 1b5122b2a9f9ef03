// StepSwitchTableFunctor: one operation a step applies to each of its local
// network tables on each adapter of this machine that serves it (load,
// unload, free, consume, preempt, enable, disable, check for disable);
// StartdStep::traverseSwitchTables walks the tables and adapters.
// Input:  an adapter, the step, a table.
// Action: calls the adapter's operation, keeps its result and message.
// Caveat: a functor that answers 0 stops the traversal, which then answers
//         the adapter it stopped on.
#pragma once

#include <string>
#include <vector>

#include "lib/model/VnAdapter.h"

class Step;

namespace startd {

class StepSwitchTableFunctor {
 public:
  explicit StepSwitchTableFunctor(std::string name) : _name(std::move(name)) {}
  virtual int operator()(VnAdapter* adapter, Step* step, VnSwitchTable* table) = 0;
  std::string _name;

 protected:
  ~StepSwitchTableFunctor() = default;
};

class LoadSWT : public StepSwitchTableFunctor {
 public:
  using StepSwitchTableFunctor::StepSwitchTableFunctor;
  int operator()(VnAdapter* adapter, Step* step, VnSwitchTable* table) override;
  std::string _msg;
  std::vector<std::string> seen_protocols;
  std::vector<int> protocol_successfully_loaded;
  int allSwitchTablesRequired = 1;
  int _status = 0;
};

// The operations that only keep their result: unload, free, consume,
// preempt.  A failed unload or free of a table on a switch adapter is kept
// in `failed` (the adapter, held by a reference, and the table's windows on
// it) for the caller to hand over once the traversal has let the adapters
// go.
class ResultSWT : public StepSwitchTableFunctor {
 public:
  enum Op { UNLOAD, FREE, CONSUME, PREEMPT };
  ResultSWT(Op op, std::string name) : StepSwitchTableFunctor(std::move(name)), op_(op) {}
  ~ResultSWT();
  int operator()(VnAdapter* adapter, Step* step, VnSwitchTable* table) override;
  std::string _msg;
  int rc = 0;
  struct Failure {
    VnSwitchAdapter* adapter;
    Vector<int> windows{0, 5};
  };
  std::vector<Failure> failed;

 private:
  Op op_;
};
struct UnloadSWT : ResultSWT {
  explicit UnloadSWT(std::string n) : ResultSWT(UNLOAD, std::move(n)) {}
};
struct FreeSWT : ResultSWT {
  explicit FreeSWT(std::string n) : ResultSWT(FREE, std::move(n)) {}
};
struct ConsumeSWT : ResultSWT {
  explicit ConsumeSWT(std::string n) : ResultSWT(CONSUME, std::move(n)) {}
};
struct PreemptSWT : ResultSWT {
  explicit PreemptSWT(std::string n) : ResultSWT(PREEMPT, std::move(n)) {}
};

// Enable, disable and check for disable (actSwitchTable).
class ActSWT : public StepSwitchTableFunctor {
 public:
  ActSWT(DWQ_ACTION a, std::string name) : StepSwitchTableFunctor(std::move(name)), action_(a) {}
  int operator()(VnAdapter* adapter, Step* step, VnSwitchTable* table) override;
  int rc = 0;

 private:
  DWQ_ACTION action_;
};
struct EnableSWT : ActSWT {
  explicit EnableSWT(std::string n) : ActSWT(DWQ_ENABLE, std::move(n)) {}
};
struct DisableSWT : ActSWT {
  explicit DisableSWT(std::string n) : ActSWT(DWQ_DISABLE, std::move(n)) {}
};
struct CheckForDisableSWT : ActSWT {
  explicit CheckForDisableSWT(std::string n) : ActSWT(DWQ_CHECKFORDISABLE, std::move(n)) {}
};

}  // namespace startd
