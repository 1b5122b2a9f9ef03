// VnrConfig: see VnrConfig.h.
#include "lib/config/VnrConfig.h"

#include <strings.h>

#include <map>

#include "lib/config/ConfigFile.h"

namespace vnrcfg {

using vndb::KeywordRow;

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool isDefault(const std::string& host) { return strcasecmp(host.c_str(), "default") == 0; }

}  // namespace

int loadFiles(vndb::VnDatabase& db, const std::vector<std::string>& files, std::string* error) {
  std::vector<KeywordRow> rows;
  try {
    for (const std::string& path : files) {
      ConfigFile file;
      file.parse(path);
      for (const auto& [key, entry] : file.globals())
        rows.push_back({kClusterType, "", entry.key, entry.value});
      for (const ConfigStanza& stanza : file.stanzas()) {
        rows.push_back({stanza.type, stanza.name, "type", stanza.type});
        for (const ConfigEntry& entry : stanza.entries)
          rows.push_back({stanza.type, stanza.name, entry.key, entry.value});
      }
    }
  } catch (const VnError& e) {
    if (error) *error = e.message();
    return -3;
  }
  if (db.replaceAll(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  return 0;
}

int configText(vndb::VnDatabase& db, std::string& text, std::string* error) {
  std::vector<KeywordRow> rows;
  if (db.keywords(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  std::string globals, stanzas, current;
  for (const KeywordRow& row : rows) {
    if (row.stanza_type == kClusterType && row.stanza_name.empty()) {
      globals += row.keyword + " = " + row.value + "\n";
      continue;
    }
    std::string id = row.stanza_type + "\n" + row.stanza_name;
    if (id != current) {
      stanzas += "\n" + row.stanza_name + ": type = " + row.stanza_type + "\n";
      current = id;
    }
    if (strcasecmp(row.keyword.c_str(), "type") != 0)
      stanzas += "   " + row.keyword + " = " + row.value + "\n";
  }
  text = globals + stanzas;
  return 0;
}

void parseDatabase(const std::string& dsn, const std::string& master_file, ConfigFile& file) {
  std::string error, text;
  auto db = vndb::VnDatabase::open(dsn, "", "", false, 1, &error);
  if (!db || configText(*db, text, &error) != 0)
    throw VnError(master_file, 0, "VarnDB", "cannot read the configuration database: " + error);
  file.parseText(text, dsn);
}

int changeKeywords(vndb::VnDatabase& db, const std::vector<std::string>& items,
                   const std::vector<std::string>& hosts, std::string* error) {
  std::vector<KeywordRow> rows;
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    std::string keyword = trim(item.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
    for (const std::string& host : hosts) {
      if (isDefault(host))
        rows.push_back({kClusterType, "", ConfigFile::upper(keyword), value});
      else
        rows.push_back({"machine", host, keyword, value});
    }
  }
  if (db.setKeywords(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  return 0;
}

int displayKeywords(vndb::VnDatabase& db, const std::vector<std::string>& keywords,
                    const std::vector<std::string>& hosts, std::vector<std::string>& results,
                    std::string* error) {
  std::vector<KeywordRow> rows;
  if (db.keywords(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  auto find = [&](const std::string& type, const std::string& name,
                  const std::string& keyword) -> const KeywordRow* {
    for (const KeywordRow& r : rows)
      if (r.stanza_type == type && r.stanza_name == name &&
          strcasecmp(r.keyword.c_str(), keyword.c_str()) == 0)
        return &r;
    return nullptr;
  };
  for (const std::string& host : hosts) {
    for (const std::string& keyword : keywords) {
      const KeywordRow* global = find(kClusterType, "", keyword);
      if (isDefault(host)) {
        results.push_back(host + ":" + keyword + "=" + (global ? global->value : "NULL"));
        continue;
      }
      const KeywordRow* own = find("machine", host, keyword);
      if (own)
        results.push_back(host + ":" + keyword + "=" + own->value);
      else if (global)
        results.push_back(host + ":" + keyword + "=#default#" + global->value);
      else
        results.push_back(host + ":" + keyword + "=NULL");
    }
  }
  return 0;
}

namespace {

// "type=name" into its parts; false (with the reason) for another form.
bool splitStanza(const std::string& text, bool name_optional, std::string& type, std::string& name,
                 std::string* error) {
  size_t eq = text.find('=');
  type = trim(text.substr(0, eq));
  name = eq == std::string::npos ? std::string() : trim(text.substr(eq + 1));
  if (name.find(':') != std::string::npos) {
    if (error) *error = "substanzas (\"" + text + "\") are not kept in this database";
    return false;
  }
  if (type.empty() || (name.empty() && !name_optional)) {
    if (error) *error = "\"" + text + "\" does not name a stanza (stanza=value)";
    return false;
  }
  type = ConfigFile::lower(type);
  return true;
}

int stanzaRows(vndb::VnDatabase& db, const std::string& type, const std::string& name,
               std::vector<KeywordRow>& out, std::string* error) {
  std::vector<KeywordRow> rows;
  if (db.keywords(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  for (KeywordRow& r : rows)
    if (r.stanza_type == type && (name.empty() || r.stanza_name == name) && !r.stanza_name.empty())
      out.push_back(std::move(r));
  return 0;
}

}  // namespace

int changeStanza(vndb::VnDatabase& db, const std::vector<std::string>& items, std::string* error) {
  std::string type, name;
  if (items.empty() || !splitStanza(items[0], false, type, name, error)) return -5;
  std::vector<KeywordRow> have;
  if (int rc = stanzaRows(db, type, name, have, error)) return rc;
  if (have.empty()) {
    if (error) *error = "there is no " + type + " stanza " + name;
    return -4;
  }
  std::vector<KeywordRow> rows;
  for (size_t i = 1; i < items.size(); ++i) {
    size_t eq = items[i].find('=');
    std::string keyword = trim(items[i].substr(0, eq));
    if (strcasecmp(keyword.c_str(), "type") == 0) {
      if (error) *error = "the type of a stanza cannot be changed";
      return -5;
    }
    rows.push_back({type, name, keyword, eq == std::string::npos ? std::string() : trim(items[i].substr(eq + 1))});
  }
  if (db.setKeywords(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  return 0;
}

int displayStanzas(vndb::VnDatabase& db, const std::string& text, std::vector<std::string>& results,
                   std::string* error) {
  std::string type, name;
  if (!splitStanza(text, true, type, name, error)) return -5;
  std::vector<KeywordRow> rows;
  if (int rc = stanzaRows(db, type, name, rows, error)) return rc;
  if (rows.empty() && !name.empty()) {
    if (error) *error = "there is no " + type + " stanza " + name;
    return -4;
  }
  std::string current;
  for (const KeywordRow& r : rows) {
    if (r.stanza_name != current) {
      results.push_back(r.stanza_name + ": type = " + r.stanza_type);
      current = r.stanza_name;
    }
    if (strcasecmp(r.keyword.c_str(), "type") != 0) results.push_back("   " + r.keyword + " = " + r.value);
  }
  return 0;
}

int addStanza(vndb::VnDatabase& db, const std::string& text, std::string* error) {
  std::string type, name;
  if (!splitStanza(text, false, type, name, error)) return -5;
  std::vector<KeywordRow> have;
  if (int rc = stanzaRows(db, type, name, have, error)) return rc;
  if (!have.empty()) {
    if (error) *error = "the " + type + " stanza " + name + " is already there";
    return -4;
  }
  if (db.setKeyword({type, name, "type", type}) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  return 0;
}

int removeStanza(vndb::VnDatabase& db, const std::string& text, std::string* error) {
  std::string type, name;
  if (!splitStanza(text, false, type, name, error)) return -5;
  std::vector<KeywordRow> have;
  if (int rc = stanzaRows(db, type, name, have, error)) return rc;
  if (have.empty()) {
    if (error) *error = "there is no " + type + " stanza " + name;
    return -4;
  }
  if (db.removeStanza(type, name) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  return 0;
}

int addStanzaFile(vndb::VnDatabase& db, const std::string& path, std::string* error) {
  std::vector<KeywordRow> rows;
  try {
    ConfigFile file;
    file.parse(path);
    if (!file.globals().empty()) {
      if (error) *error = path + ": a stanza file holds stanzas only";
      return -3;
    }
    for (const ConfigStanza& stanza : file.stanzas()) {
      std::vector<KeywordRow> have;
      if (int rc = stanzaRows(db, stanza.type, stanza.name, have, error)) return rc;
      if (!have.empty()) {
        if (error) *error = "the " + stanza.type + " stanza " + stanza.name + " is already there";
        return -4;
      }
      rows.push_back({stanza.type, stanza.name, "type", stanza.type});
      for (const ConfigEntry& entry : stanza.entries) rows.push_back({stanza.type, stanza.name, entry.key, entry.value});
    }
  } catch (const VnError& e) {
    if (error) *error = e.message();
    return -3;
  }
  if (db.setKeywords(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  return 0;
}

}  // namespace vnrcfg
