// MachineFit: whether a step fits a machine, as the central manager sees
// the machine from its configuration and its reports.
// Input:  a machine's values (starters, class slots, memory, disk,
//         architecture, operating system, name, features) and what a step
//         asks (its class, its nodes' requirements expressions).
// Action: requirements are evaluated against the machine's values under
//         the names Memory (MB), Disk (KB free in the execute folder), Arch,
//         OpSys, Machine, Feature (the machine's features, a list) and
//         Class (the machine's class slots' names, a list); a requirement
//         that cannot be evaluated is not met.  unmetPart() names the first
//         part of a requirements expression (split at its top-level &&)
//         that no machine of a set meets.
// Caveat: plain values, no locks: the matcher holds them under its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Expression;
class VnMachine;

struct MachineValues {
  std::string name;
  int max_starters = 1;             // starters the machine runs at once
  std::map<std::string, int> slots;  // class -> its slots here; none: every class
  long memory = 0;                   // MB
  long disk = 0;                     // KB
  std::string arch, opsys;
  std::vector<std::string> features;
};

// What the configuration or a report says of a machine: each value that
// is set replaces the one known.
struct MachineSaid {
  std::optional<int> starters;
  std::optional<std::map<std::string, int>> slots;
  std::optional<long> memory, disk;
  std::optional<std::string> arch, opsys;
  std::optional<std::vector<std::string>> features;
};

namespace machinefit {

// The values a machine object holds: its run policy's starters and class
// slots (classes no longer configured left out), the rest where set.  The
// caller holds the machine's lock where others may change it.
MachineSaid saidOf(const VnMachine& m);

// The parsed requirements of a text; null for an empty text (no
// requirement) or a text that does not parse (`bad` set).
std::shared_ptr<const Expression> parseRequirements(const std::string& text, bool* bad = nullptr);

// Whether the machine's values satisfy the requirements (null: none).
bool meets(const Expression* requirements, const MachineValues& m);

// Whether a step of `step_class` ("" none) may use the machine's slots:
// true when the machine names no classes or has slots of that class.
bool classOffered(const std::string& step_class, const MachineValues& m);

// The first top-level && part of `text` that none of `machines` meets
// (the whole text when each part is met by some machine but not the whole
// by any); "" when a machine meets it all.
std::string unmetPart(const std::string& text, const std::vector<const MachineValues*>& machines);

}  // namespace machinefit
