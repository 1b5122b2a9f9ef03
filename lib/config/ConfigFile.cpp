// ConfigFile: line parser and $(KEYWORD) expansion of configuration files.
#include "lib/config/ConfigFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool validKeyword(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'))
      return false;
  }
  return true;
}

}  // namespace

const ConfigEntry* ConfigStanza::find(const std::string& key) const {
  std::string k = ConfigFile::upper(key);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (ConfigFile::upper(it->key) == k) return &*it;
  }
  return nullptr;
}

std::string ConfigFile::upper(const std::string& s) {
  std::string r = s;
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string ConfigFile::lower(const std::string& s) {
  std::string r = s;
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

void ConfigFile::parse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw VnError(path, 0, "", std::string("cannot open configuration file: ") + std::strerror(err));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw VnError(path, 0, "", "cannot read configuration file");
  parseText(ss.str(), path);
}

void ConfigFile::parseText(const std::string& text, const std::string& path) {
  path_ = path;
  globals_.clear();
  stanzas_.clear();
  ConfigStanza* current = nullptr;
  int lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = (nl == std::string::npos) ? text.size() : nl + 1;
    ++lineno;
    if (raw.size() > kMaxLine) throw VnError(path, lineno, "", "line too long");
    if (raw.find('\0') != std::string::npos) throw VnError(path, lineno, "", "NUL character in line");
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // '#' starts a comment anywhere outside a value's $(…) reference.
    size_t hash = raw.find('#');
    std::string body = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (body.empty()) continue;
    bool indented = std::isspace(static_cast<unsigned char>(raw[0]));

    size_t eq = body.find('=');
    size_t colon = body.find(':');
    if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) {
      // Stanza header: "name: type = TYPE".
      std::string name = trim(body.substr(0, colon));
      std::string rest = trim(body.substr(colon + 1));
      size_t req = rest.find('=');
      if (name.empty() || req == std::string::npos)
        throw VnError(path, lineno, name, "stanza header must read \"name: type = TYPE\"");
      std::string tkey = trim(rest.substr(0, req));
      std::string tval = trim(rest.substr(req + 1));
      if (lower(tkey) != "type")
        throw VnError(path, lineno, name, "stanza header must read \"name: type = TYPE\"");
      if (name.find_first_of(" \t$()=") != std::string::npos)
        throw VnError(path, lineno, name, "stanza name holds blanks or references");
      if (tval.empty()) throw VnError(path, lineno, name, "stanza type is empty");
      ConfigStanza st;
      st.name = name;
      st.type = lower(tval);
      st.line = lineno;
      for (const auto& other : stanzas_) {
        if (other.type == st.type && other.name == st.name)
          throw VnError(path, lineno, name,
                        "stanza of type " + st.type + " already defined at line " +
                            std::to_string(other.line));
      }
      stanzas_.push_back(std::move(st));
      current = &stanzas_.back();
      continue;
    }
    if (eq == std::string::npos)
      throw VnError(path, lineno, "", "syntax error: expected KEYWORD = value");
    std::string key = trim(body.substr(0, eq));
    std::string value = trim(body.substr(eq + 1));
    if (!validKeyword(key)) throw VnError(path, lineno, key, "invalid keyword name");
    ConfigEntry e{key, value, lineno};
    if (indented && current) {
      current->entries.push_back(std::move(e));
    } else {
      current = nullptr;  // a global keyword ends the stanza
      globals_[upper(key)] = std::move(e);
    }
  }
}

bool ConfigFile::has(const std::string& key) const { return globals_.count(upper(key)) != 0; }

const ConfigEntry* ConfigFile::find(const std::string& key) const {
  auto it = globals_.find(upper(key));
  return it == globals_.end() ? nullptr : &it->second;
}

std::string ConfigFile::value(const std::string& key, const std::string& fallback) const {
  const ConfigEntry* e = find(key);
  if (e) return expand(e->value, e->line, key);
  if (defaults_) {
    auto d = defaults_->find(upper(key));
    if (d != defaults_->end()) return expand(d->second, 0, key);
  }
  return expand(fallback, 0, key);
}

std::string ConfigFile::expand(const std::string& text, int line, const std::string& keyword) const {
  std::vector<std::string> chain{upper(keyword)};
  return expandDepth(text, line, keyword, 0, chain);
}

std::string ConfigFile::expandDepth(const std::string& text, int line, const std::string& keyword,
                                    int depth, std::vector<std::string>& chain) const {
  if (text.find("$(") == std::string::npos) return text;
  if (depth > kMaxDepth) throw VnError(path_, line, keyword, "references nested too deeply");
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t ref = text.find("$(", pos);
    if (ref == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, ref - pos);
    size_t close = text.find(')', ref + 2);
    if (close == std::string::npos)
      throw VnError(path_, line, keyword, "unterminated reference \"" + text.substr(ref) + "\"");
    std::string name = upper(trim(text.substr(ref + 2, close - ref - 2)));
    if (!validKeyword(name))
      throw VnError(path_, line, keyword, "invalid reference \"" + text.substr(ref, close - ref + 1) + "\"");
    if (std::find(chain.begin(), chain.end(), name) != chain.end())
      throw VnError(path_, line, keyword, "recursive reference $(" + name + ")");
    const std::string* raw = nullptr;
    auto it = globals_.find(name);
    if (it != globals_.end()) {
      raw = &it->second.value;
    } else if (defaults_) {
      auto d = defaults_->find(name);
      if (d != defaults_->end()) raw = &d->second;
    }
    if (!raw) throw VnError(path_, line, keyword, "undefined reference $(" + name + ")");
    chain.push_back(name);
    out += expandDepth(*raw, line, keyword, depth + 1, chain);
    chain.pop_back();
    if (out.size() > kMaxLine) throw VnError(path_, line, keyword, "value too long after expansion");
    pos = close + 1;
  }
  return out;
}
