// VnrConfigArgs: see VnrConfigArgs.h.
#include "commands/vnrconfig/VnrConfigArgs.h"

#include <strings.h>

#include <cstring>
#include <map>

namespace vnrconfig {

namespace {

struct OptionRule {
  char letter;
  bool counted;
  char words;          // 0 none, '1' one value, '+' a list required, '*' a list optional
  const char* after;   // letters it may not follow
  const char* listed;  // the exclusion as printed
};

const OptionRule kRules[] = {
    {'q', false, 0, "", ""},
    {'N', false, 0, "", ""},
    {'i', true, 0, "cdsar", "-c, -d, -s, -a, -r"},
    {'s', true, 0, "it", "-i, -t"},
    {'t', true, '1', "cdsar", "-c, -d, -s, -a, -r"},
    {'f', true, '+', "cdr", "-c, -d, -r"},
    {'h', true, '+', "", ""},
    {'d', true, '+', "cifar", "-c, -i, -f, -a, -r"},
    {'c', true, '+', "difar", "-d, -i, -f, -a, -r"},
    {'a', true, '*', "cidr", "-c, -i, -d, -r"},
    {'r', true, '+', "cifda", "-c, -i, -f, -d, -a"},
};

const OptionRule* ruleFor(char letter) {
  for (const OptionRule& r : kRules)
    if (r.letter == letter) return &r;
  return nullptr;
}

// A word is an option when it is "-" and one letter of an option string.
bool isOptionWord(const std::string& w) {
  return w.size() == 2 && w[0] == '-' && (std::strchr("?HvqiNstfhdcar", w[1]) != nullptr);
}

bool isOperatorStart(char c) { return c == '!' || c == '=' || c == '>' || c == '<'; }

Parsed usage(Parsed p, int code) {
  p.usage = true;
  p.exit_code = code;
  return p;
}

}  // namespace

std::string usageText(const std::string& program) {
  return program +
         ": Usage: vnrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | "
         "[-h hostlist] {-d keywords ... | [-N] -c keyword=value ...} | -s {-d "
         "stanza[=value[:substanza]] | [-N] -c stanza=value[:substanza] keyword1=value1... | "
         "[-N] -a stanza=value[:substanza] | [-N] -r stanza=value[:substanza] | [-N] -a -f "
         "stanza_file}\n";
}

std::optional<std::vector<std::string>> stringsConvert(const std::vector<std::string>& words,
                                                       char delimiter) {
  std::string t;
  for (const std::string& w : words) t += w + " ";
  if (t.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  const bool eq = delimiter == '=';
  bool pending = false;  // value characters not yet claimed by a delimiter
  long i = static_cast<long>(t.size()) - 1;
  while (i >= 0) {
    char c = t[static_cast<size_t>(i)];
    if (c != delimiter) {
      if (c != ' ') pending = true;
      --i;
      continue;
    }
    if (eq && i > 0 && isOperatorStart(t[static_cast<size_t>(i - 1)])) {
      pending = true;  // an operator of the value
      i -= 2;
      continue;
    }
    // A delimiter: seek its keyword.
    pending = false;
    long j = i - 1;
    while (j >= 0 && t[static_cast<size_t>(j)] == ' ') --j;
    if (j < 0) return std::nullopt;                            // no keyword
    if (t[static_cast<size_t>(j)] == delimiter) return std::nullopt;  // two delimiters
    while (j >= 0 && t[static_cast<size_t>(j)] != ' ') {
      if (t[static_cast<size_t>(j)] == delimiter) {
        if (eq && j > 0 && isOperatorStart(t[static_cast<size_t>(j - 1)])) return std::nullopt;
        t[static_cast<size_t>(j)] = '\n';  // the word before is an item of its own
      }
      --j;
    }
    if (j >= 0) t[static_cast<size_t>(j)] = '\n';
    i = j - 1;
  }
  if (pending) return std::nullopt;
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string item = t.substr(start, end - start);
    if (!item.empty()) {
      if (eq && item.find('=') == std::string::npos) item += "=";
      items.push_back(item);
    }
    start = end + 1;
  }
  if (items.empty()) return std::nullopt;
  return items;
}

Parsed parseArguments(const std::string& program, const std::vector<std::string>& args) {
  Parsed p;
  // First pass: help and version.
  for (const std::string& a : args) {
    if (a == "-H") {
      p.extended_help = true;
      p.exit_code = 0;
      return p;
    }
    if (a == "-v") {
      p.version = true;
      p.exit_code = 0;
      return p;
    }
    if (a == "-?") return usage(p, 1);
  }
  // Second pass.
  std::string met;
  std::map<char, std::vector<std::string>> lists;
  bool counted = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (!isOptionWord(a)) return usage(p, -1);  // a word outside any option
    const OptionRule* rule = ruleFor(a[1]);
    if (!rule) return usage(p, -1);
    for (char before : met) {
      if (std::strchr(rule->after, before)) {
        p.output.push_back(program + ": 6381-039 The -" + std::string(1, rule->letter) +
                           " option is not compatible with any of the following options: " +
                           rule->listed + ".\n");
        return usage(p, 1);
      }
    }
    met += rule->letter;
    counted = counted || rule->counted;
    if (rule->letter == 'q') p.quiet = true;
    if (rule->letter == 'N') p.no_reconfig = true;
    std::vector<std::string>& words = lists[rule->letter];
    if (rule->words == '1') {
      if (k + 1 >= args.size() || isOptionWord(args[k + 1])) return usage(p, -1);
      words.push_back(args[++k]);
    } else if (rule->words) {
      while (k + 1 < args.size() && !isOptionWord(args[k + 1])) words.push_back(args[++k]);
      if (rule->words == '+' && words.empty()) return usage(p, -1);
    }
  }
  if (!counted) return usage(p, -1);
  auto has = [&](char c) { return met.find(c) != std::string::npos; };
  if (!has('s')) {
    p.op = has('i') ? R_CONFIG_I : has('d') ? R_CONFIG_D : has('c') ? R_CONFIG_C : -1;
  } else {
    p.op = has('r')   ? R_CONFIG_STANZA_R
           : has('a') ? (has('f') ? R_CONFIG_STANZA_F : R_CONFIG_STANZA_A)
           : has('d') ? R_CONFIG_STANZA_D
           : has('c') ? R_CONFIG_STANZA_C
                      : -1;
  }
  if (p.op < 0) return usage(p, -1);
  if (has('t') && p.op != R_CONFIG_I) return usage(p, -1);
  if (p.op == R_CONFIG_STANZA_A && lists['a'].empty()) return usage(p, -1);
  if (has('f') && p.op != R_CONFIG_I && p.op != R_CONFIG_STANZA_F) return usage(p, -1);
  if (has('h') && p.op != R_CONFIG_C && p.op != R_CONFIG_D) return usage(p, -1);
  switch (p.op) {
    case R_CONFIG_I: p.words = lists['f']; break;
    case R_CONFIG_C:
    case R_CONFIG_STANZA_C: {
      auto items = stringsConvert(lists['c'], '=');
      if (!items) return usage(p, -1);
      p.words = *items;
      break;
    }
    case R_CONFIG_D:
    case R_CONFIG_STANZA_D: p.words = lists['d']; break;
    case R_CONFIG_STANZA_A: p.words = lists['a']; break;
    case R_CONFIG_STANZA_R: p.words = lists['r']; break;
    case R_CONFIG_STANZA_F:
      p.words = lists['f'];
      if (p.words.size() > 1) {
        p.output.push_back("the option -a -f can only accept one parameter.\n");
        return usage(p, 1);
      }
      break;
  }
  if (!p.words.empty() && p.words.front().empty()) return usage(p, -1);
  if (p.op != R_CONFIG_I && p.words.empty()) return usage(p, -1);
  p.topology = has('t') ? lists['t'].front() : std::string();
  p.hosts = has('h') ? lists['h'] : std::vector<std::string>{"default"};
  return p;
}

std::vector<std::string> displayLines(const std::string& result) {
  size_t eq = result.find('=');
  if (eq == std::string::npos) return {};
  std::string left = result.substr(0, eq), value = result.substr(eq + 1);
  size_t colon = left.find(':');
  std::string host = colon == std::string::npos ? left : left.substr(0, colon);
  std::string keyword = colon == std::string::npos ? std::string() : left.substr(colon + 1);
  const bool is_default = strcasecmp(host.c_str(), "default") == 0;
  if (value == "NULL") {
    if (is_default) return {"No configured default value has been set for " + keyword + ".\n"};
    return {"No configured value has been set for " + keyword + " on " + host + ".\n"};
  }
  if (is_default) return {keyword + " = " + value + "\n"};
  if (!value.empty() && value[0] == '#') {
    std::vector<std::string> lines{"No configured value has been set for " + keyword + " on " +
                                   host + ".\n"};
    std::string rest = value.substr(1);
    size_t hash = rest.find('#');
    std::string source = hash == std::string::npos ? rest : rest.substr(0, hash);
    std::string inherited = hash == std::string::npos ? std::string() : rest.substr(hash + 1);
    if (source == "default")
      lines.push_back("The configured default value: " + inherited + " is used.\n");
    else
      lines.push_back("The configured value from machine group " + source + " " + inherited +
                      " is used.\n");
    return lines;
  }
  return {host + ":" + keyword + " = " + value + "\n"};
}

}  // namespace vnrconfig
