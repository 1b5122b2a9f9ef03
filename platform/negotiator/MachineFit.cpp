// MachineFit: see MachineFit.h.
#include "platform/negotiator/MachineFit.h"

#include <algorithm>
#include <cctype>

#include "lib/config/Expression.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRunpolicy.h"

namespace machinefit {

namespace {

// Evaluates a step's requirements and class against plain machine values. saidOf() reads those
// values from a machine object, parseRequirements() turns a text into an expression, and meets()
// evaluates it with the machine's values looked up by name, ignoring case; an unknown name is
// reported as not found. unmetPart() builds on these to find the part of a text that no machine of
// a set satisfies.
class MachineContext : public ExprContext {
 public:
  explicit MachineContext(const MachineValues& m) : m_(m) {}
  bool lookup(const std::string& name, ExprValue& v) const override {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "memory") v = ExprValue::integer(m_.memory);
    else if (n == "disk") v = ExprValue::integer(m_.disk);
    else if (n == "arch") v = ExprValue::text(m_.arch);
    else if (n == "opsys") v = ExprValue::text(m_.opsys);
    else if (n == "machine") v = ExprValue::text(m_.name);
    else if (n == "feature") v = ExprValue::texts(m_.features);
    else if (n == "class") {
      std::vector<std::string> classes;
      for (const auto& [c, slots] : m_.slots) classes.push_back(c);
      v = ExprValue::texts(std::move(classes));
    } else {
      return false;
    }
    return true;
  }

 private:
  const MachineValues& m_;
};

// The parts of `text` at its top-level &&, outside parentheses and strings.
std::vector<std::string> conjuncts(const std::string& text) {
  // For example, (a && b) && c gives "(a && b)" and "c"; a text without a top-level && gives
  // itself as the one part.
  std::vector<std::string> out;
  int depth = 0;
  bool quoted = false;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      out.push_back(text.substr(from, i - from));
      from = i + 2;
      ++i;
    }
  }
  out.push_back(text.substr(from));
  for (std::string& s : out) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
  }
  return out;
}

bool anyMeets(const std::string& text, const std::vector<const MachineValues*>& machines) {
  bool bad = false;
  std::shared_ptr<const Expression> e = parseRequirements(text, &bad);
  // Tested before the loop because an unreadable text also yields a null expression, which meets()
  // takes as no requirement.
  if (bad) return false;
  for (const MachineValues* m : machines)
    if (m && meets(e.get(), *m)) return true;
  return false;
}

}  // namespace

MachineSaid saidOf(const VnMachine& m) {
  MachineSaid s;
  if (const VnRunpolicy* p = m.runpolicy) {
    s.starters = p->max_starters;
    std::map<std::string, int> slots;
    for (int i = 0; i < p->runclass_list.size(); ++i) {
      const VnRunclass* rc = p->runclass_list[i];
      if (!rc || rc->class_name.empty() || (rc->flags & VnRunclass::RunclassDefunct)) continue;
      // A negative count becomes 0, which classOffered() treats as no slots.
      slots[rc->class_name.c_str()] = std::max(0, rc->max_jobs_per_class);
    }
    // Set even when the map is empty: a run policy without usable classes then replaces the slots
    // known before, and the machine offers every class.
    s.slots = slots;
  } else if (m.cpus > 0) {
    s.starters = m.cpus;
  }
  if (m.real_memory > 0) s.memory = m.real_memory;
  if (m.disk != 0) s.disk = m.disk;
  if (!m.architecture.empty()) s.arch = m.architecture.c_str();
  if (!m.opsys.empty()) s.opsys = m.opsys.c_str();
  if (m.feature_list.count > 0) {
    std::vector<std::string> f;
    for (int i = 0; i < m.feature_list.count; ++i) f.push_back(m.feature_list.rep[i].c_str());
    s.features = f;
  }
  return s;
}

std::shared_ptr<const Expression> parseRequirements(const std::string& text, bool* bad) {
  if (bad) *bad = false;
  if (text.find_first_not_of(" \t") == std::string::npos) return nullptr;
  std::unique_ptr<Expression> e = Expression::parse(text);
  if (!e && bad) *bad = true;
  return std::shared_ptr<const Expression>(std::move(e));
}

bool meets(const Expression* requirements, const MachineValues& m) {
  if (!requirements) return true;
  MachineContext c(m);
  int result = 0;
  // Both are needed: the evaluation must succeed (0) and its result must be exactly 1.
  return evaluate_bool(requirements, result, nullptr, &c) == 0 && result == 1;
}

bool classOffered(const std::string& step_class, const MachineValues& m) {
  if (m.slots.empty()) return true;
  if (step_class.empty()) return true;
  auto it = m.slots.find(step_class);
  return it != m.slots.end() && it->second > 0;
}

// With machines of 64 and 128 MB, "Memory >= 100 && Memory >= 256" returns "Memory >= 256", since
// the 128 MB machine meets the first part.
std::string unmetPart(const std::string& text, const std::vector<const MachineValues*>& machines) {
  if (anyMeets(text, machines)) return "";
  for (const std::string& part : conjuncts(text))
    if (!part.empty() && !anyMeets(part, machines)) return part;
  return text;
}

}  // namespace machinefit
