// VnrConfig: see VnrConfig.h.
#include "lib/config/VnrConfig.h"

#include <strings.h>

#include <algorithm>
#include <map>

#include "lib/config/ConfigFile.h"

namespace vnrcfg {

using vndb::KeywordRow;

namespace {

// Carries configuration between stanza files, the rows of a configuration database and the texts
// of administration commands. A row is stanza type, stanza name, keyword and value; a global
// keyword is a row of kClusterType with an empty name, and a "type" row lets a stanza exist
// without other keywords. The stanza commands split the name they are given, read the rows to
// check what is there, and then store the whole change with one database call. They answer 0, or
// -2 for the database, -3 for a file, -4 for a stanza missing or already there and -5 for a
// malformed request, with the reason in `error` unless that is null.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The host name "default", in any case, stands for the global keywords instead of a machine
// stanza.
bool isDefault(const std::string& host) { return strcasecmp(host.c_str(), "default") == 0; }

}  // namespace

int loadFiles(vndb::VnDatabase& db, const std::vector<std::string>& files, std::string* error) {
  // The rows of all files are gathered before the database is touched, so an error in the last
  // file leaves the database as it was.
  std::vector<KeywordRow> rows;
  try {
    for (const std::string& path : files) {
      ConfigFile file;
      file.parse(path);
      for (const auto& [key, entry] : file.globals())
        rows.push_back({kClusterType, "", entry.key, entry.value});
      for (const ConfigStanza& stanza : file.stanzas()) {
        // Written for each stanza, so one without entries still has a row and is not lost.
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
  // Globals are collected apart so that they come ahead of the first stanza header, wherever their
  // rows stand.
  std::string globals, stanzas, current;
  for (const KeywordRow& row : rows) {
    if (row.stanza_type == kClusterType && row.stanza_name.empty()) {
      globals += row.keyword + " = " + row.value + "\n";
      continue;
    }
    // The newline keeps type and name apart, so "ab" with "c" differs from "a" with "bc". A header
    // is written whenever this id changes, so the rows of one stanza have to come one after the
    // other.
    std::string id = row.stanza_type + "\n" + row.stanza_name;
    if (id != current) {
      stanzas += "\n" + row.stanza_name + ": type = " + row.stanza_type + "\n";
      current = id;
    }
    // The header line already gives the type. The rows type=machine and K=4 of n1 become "n1: type
    // = machine" and, below it, "   K = 4".
    if (strcasecmp(row.keyword.c_str(), "type") != 0)
      stanzas += "   " + row.keyword + " = " + row.value + "\n";
  }
  text = globals + stanzas;
  return 0;
}

void parseDatabase(const std::string& dsn, const std::string& master_file, ConfigFile& file) {
  std::string error, text;
  auto db = vndb::VnDatabase::open(dsn, "", "", false, 1, &error);
  // A failed open and a failed read both leave their reason in `error` and end in the same
  // exception; configText() runs only on an open database.
  if (!db || configText(*db, text, &error) != 0)
    throw VnError(master_file, 0, "VarnDB", "cannot read the configuration database: " + error);
  // The dsn stands in for the file path here, as the text comes from no file.
  file.parseText(text, dsn);
}

int changeKeywords(vndb::VnDatabase& db, const std::vector<std::string>& items,
                   const std::vector<std::string>& hosts, std::string* error) {
  std::vector<KeywordRow> rows;
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    // Only the first '=' divides: "K=a=b" gives keyword K and value "a=b". Without one, substr()
    // takes the whole item as the keyword and the value is empty.
    std::string keyword = trim(item.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
    // Each item is applied to each host, so 2 items and 3 hosts give 6 rows, stored by one call
    // below.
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
  // Type and name must match exactly, the keyword in any case. The pointer answered goes into
  // `rows`, which therefore must not change while the results are built.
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

// A stanza named on the command line: "type=name" or, for a substanza,
// "type=name:sub".
struct StanzaName {
  // An empty `sub` means that the stanza itself is named; the commands choose their path by it.
  std::string type, name, sub;
};

// The substanzas of a stanza type: the type of the stanzas they are and the
// keyword of the parent that lists them.  Only a machine has substanzas,
// its adapters.
struct SubstanzaKind {
  const char* parent;
  const char* type;
  const char* list;
};
constexpr SubstanzaKind kSubstanzas[] = {{"machine", "adapter", "adapter_stanzas"}};

// Null for a type that has no substanzas; otherwise a pointer into the constant table, which
// nobody has to free.
const SubstanzaKind* substanzaKind(const std::string& parent) {
  for (const SubstanzaKind& k : kSubstanzas)
    if (parent == k.parent) return &k;
  return nullptr;
}

// "type=name[:sub]" into its parts; false (with the reason) for another form.
bool splitStanza(const std::string& text, bool name_optional, StanzaName& out, std::string* error) {
  size_t eq = text.find('=');
  // The type is lowered while the name keeps its case, so stanza names are compared as typed.
  out.type = ConfigFile::lower(trim(text.substr(0, eq)));
  out.name = eq == std::string::npos ? std::string() : trim(text.substr(eq + 1));
  out.sub.clear();
  // "machine=n1:en0" gives machine, n1 and en0. An empty part, as in "machine=n1:", or a second
  // colon is refused.
  if (size_t colon = out.name.find(':'); colon != std::string::npos) {
    out.sub = trim(out.name.substr(colon + 1));
    out.name = trim(out.name.substr(0, colon));
    if (out.name.empty() || out.sub.empty() || out.sub.find(':') != std::string::npos) {
      if (error) *error = "\"" + text + "\" does not name a substanza (stanza=value:substanza)";
      return false;
    }
    if (!substanzaKind(out.type)) {
      if (error) *error = "a " + out.type + " stanza has no substanzas";
      return false;
    }
  }
  // With name_optional, "machine" alone passes with an empty name, which displayStanzas() takes as
  // all stanzas of the type.
  if (out.type.empty() || (out.name.empty() && !name_optional)) {
    if (error) *error = "\"" + text + "\" does not name a stanza (stanza=value)";
    return false;
  }
  return true;
}

// The words of a list value (blanks or commas between them).
std::vector<std::string> listWords(const std::string& value) {
  std::vector<std::string> out;
  std::string word;
  // The blank added at the end closes the last word, so nothing is left over after the loop. "a,
  // b" gives a and b, since empty words are dropped.
  for (char ch : value + " ") {
    if (ch == ' ' || ch == '\t' || ch == ',') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  return out;
}

// Words come back with one blank between them, so a list stored with commas loses them when it is
// written again.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Appends to `out`; an empty name selects all named stanzas of the type, and rows without a name
// are left out. A stanza that is not there is no error here: the answer is 0 with nothing added,
// and the caller decides.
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

namespace {

// A substanza and its parent as the database holds them.
struct Substanza {
  const SubstanzaKind* kind = nullptr;
  std::string list_keyword;             // the parent's list keyword as stored
  std::vector<std::string> listed;      // the substanzas the parent lists
  bool listed_here = false;             // whether `sub` is one of them
  std::vector<KeywordRow> rows;         // the substanza's own rows
  int other_parents = 0;                // other stanzas that list it
};

// Reads the substanza `n.sub` of `n.type=n.name`: -4 when the parent is
// missing, -2 when the database cannot be read.
int findSubstanza(vndb::VnDatabase& db, const StanzaName& n, Substanza& out, std::string* error) {
  // The kind is used without a null check: splitStanza() accepts a substanza only for a type that
  // has one, so callers must come here with a non-empty `sub` from it.
  out.kind = substanzaKind(n.type);
  // This spelling serves a parent that has no list yet; a stored list keyword replaces it below,
  // so that the list is written back under the spelling it has.
  out.list_keyword = out.kind->list;
  std::vector<KeywordRow> rows;
  if (db.keywords(rows) != 0) {
    if (error) *error = db.lastError();
    return -2;
  }
  bool parent = false;
  for (const KeywordRow& r : rows) {
    if (r.stanza_type == n.type && strcasecmp(r.keyword.c_str(), out.kind->list) == 0) {
      std::vector<std::string> words = listWords(r.value);
      bool has = std::find(words.begin(), words.end(), n.sub) != words.end();
      if (r.stanza_name == n.name) {
        out.list_keyword = r.keyword;
        out.listed = words;
        out.listed_here = has;
      } else if (has) {
        // removeStanza() reads this count to decide whether the substanza itself may go.
        ++out.other_parents;
      }
    }
    // Any row under the name proves the parent exists, whether or not it lists substanzas.
    if (r.stanza_type == n.type && r.stanza_name == n.name) parent = true;
    if (r.stanza_type == out.kind->type && r.stanza_name == n.sub) out.rows.push_back(r);
  }
  if (!parent) {
    if (error) *error = "there is no " + n.type + " stanza " + n.name;
    return -4;
  }
  return 0;
}

int notASubstanza(const StanzaName& n, const Substanza& s, std::string* error) {
  if (error) *error = "the " + std::string(s.kind->type) + " stanza " + n.sub + " is no substanza of the " + n.type +
                      " stanza " + n.name;
  return -4;
}

// Turns any failure of a store into -2. `db` is asked for its last error here, so `rc` must come
// from the latest call on it.
int stored(vndb::VnDatabase& db, int rc, std::string* error) {
  if (rc != 0 && error) *error = db.lastError();
  return rc != 0 ? -2 : 0;
}

}  // namespace

int changeStanza(vndb::VnDatabase& db, const std::vector<std::string>& items, std::string* error) {
  StanzaName n;
  if (items.empty() || !splitStanza(items[0], false, n, error)) return -5;
  std::string type = n.type, name = n.name;
  if (!n.sub.empty()) {
    Substanza s;
    if (int rc = findSubstanza(db, n, s, error)) return rc;
    // Both must hold: the parent lists the name and a stanza of that name has rows. A listed name
    // without a stanza is treated as no substanza.
    if (!s.listed_here || s.rows.empty()) return notASubstanza(n, s, error);
    // The change goes to the substanza's own rows, so it shows under every parent that lists the
    // same one.
    type = s.kind->type;
    name = n.sub;
  } else {
    std::vector<KeywordRow> have;
    if (int rc = stanzaRows(db, type, name, have, error)) return rc;
    if (have.empty()) {
      if (error) *error = "there is no " + type + " stanza " + name;
      return -4;
    }
  }
  std::vector<KeywordRow> rows;
  // The first item named the stanza; the rest are keywords. Nothing is stored until all have
  // passed, so a refused item leaves the stanza unchanged.
  for (size_t i = 1; i < items.size(); ++i) {
    size_t eq = items[i].find('=');
    std::string keyword = trim(items[i].substr(0, eq));
    if (strcasecmp(keyword.c_str(), "type") == 0) {
      if (error) *error = "the type of a stanza cannot be changed";
      return -5;
    }
    rows.push_back({type, name, keyword, eq == std::string::npos ? std::string() : trim(items[i].substr(eq + 1))});
  }
  return stored(db, db.setKeywords(rows), error);
}

int displayStanzas(vndb::VnDatabase& db, const std::string& text, std::vector<std::string>& results,
                   std::string* error) {
  StanzaName n;
  if (!splitStanza(text, true, n, error)) return -5;
  std::vector<KeywordRow> rows;
  if (!n.sub.empty()) {
    Substanza s;
    if (int rc = findSubstanza(db, n, s, error)) return rc;
    if (!s.listed_here || s.rows.empty()) return notASubstanza(n, s, error);
    rows = std::move(s.rows);
  } else {
    if (int rc = stanzaRows(db, n.type, n.name, rows, error)) return rc;
    // Only a named stanza can be missing; asking for a whole type that has none answers 0 with no
    // lines.
    if (rows.empty() && !n.name.empty()) {
      if (error) *error = "there is no " + n.type + " stanza " + n.name;
      return -4;
    }
  }
  std::string current;
  for (const KeywordRow& r : rows) {
    // The rows all have one type here, so a change of name is enough to start a new stanza.
    if (r.stanza_name != current) {
      results.push_back(r.stanza_name + ": type = " + r.stanza_type);
      current = r.stanza_name;
    }
    if (strcasecmp(r.keyword.c_str(), "type") != 0) results.push_back("   " + r.keyword + " = " + r.value);
  }
  return 0;
}

int addStanza(vndb::VnDatabase& db, const std::string& text, std::string* error) {
  StanzaName n;
  if (!splitStanza(text, false, n, error)) return -5;
  if (!n.sub.empty()) {
    // The parent lists the substanza; a stanza of that name that is there
    // already (another machine's adapter) is shared, else an empty one is
    // made.
    Substanza s;
    if (int rc = findSubstanza(db, n, s, error)) return rc;
    if (s.listed_here) {
      if (error) *error = "the " + std::string(s.kind->type) + " stanza " + n.sub + " is already a substanza of the " +
                          n.type + " stanza " + n.name;
      return -4;
    }
    // The list is stored as one value, so it is written again in full: with en0 listed, adding en1
    // stores "en0 en1".
    s.listed.push_back(n.sub);
    std::vector<KeywordRow> rows = {{n.type, n.name, s.list_keyword, joinWords(s.listed)}};
    if (s.rows.empty()) rows.push_back({s.kind->type, n.sub, "type", s.kind->type});
    return stored(db, db.setKeywords(rows), error);
  }
  std::vector<KeywordRow> have;
  if (int rc = stanzaRows(db, n.type, n.name, have, error)) return rc;
  if (!have.empty()) {
    if (error) *error = "the " + n.type + " stanza " + n.name + " is already there";
    return -4;
  }
  // The type row alone is what makes the new, empty stanza exist.
  return stored(db, db.setKeyword({n.type, n.name, "type", n.type}), error);
}

int removeStanza(vndb::VnDatabase& db, const std::string& text, std::string* error) {
  StanzaName n;
  if (!splitStanza(text, false, n, error)) return -5;
  if (!n.sub.empty()) {
    // The parent no longer lists it; the substanza itself goes when no
    // other stanza lists it.
    Substanza s;
    if (int rc = findSubstanza(db, n, s, error)) return rc;
    if (!s.listed_here) return notASubstanza(n, s, error);
    // Takes out every occurrence, so a name listed twice is gone after one removal.
    std::erase(s.listed, n.sub);
    std::vector<KeywordRow> rows, unset;
    // When the last name goes, the keyword is unset instead of being stored with an empty value.
    if (s.listed.empty()) unset.push_back({n.type, n.name, s.list_keyword, ""});
    else rows.push_back({n.type, n.name, s.list_keyword, joinWords(s.listed)});
    std::vector<std::pair<std::string, std::string>> drop;
    if (s.other_parents == 0) drop.emplace_back(s.kind->type, n.sub);
    // The shortened list and the dropped substanza go to the database in one call.
    return stored(db, db.editStanzas(rows, unset, drop), error);
  }
  std::vector<KeywordRow> have;
  if (int rc = stanzaRows(db, n.type, n.name, have, error)) return rc;
  if (have.empty()) {
    if (error) *error = "there is no " + n.type + " stanza " + n.name;
    return -4;
  }
  return stored(db, db.removeStanza(n.type, n.name), error);
}

int addStanzaFile(vndb::VnDatabase& db, const std::string& path, std::string* error) {
  std::vector<KeywordRow> rows;
  try {
    ConfigFile file;
    file.parse(path);
    // A global keyword in the file refuses the whole file before any stanza is looked at.
    if (!file.globals().empty()) {
      if (error) *error = path + ": a stanza file holds stanzas only";
      return -3;
    }
    for (const ConfigStanza& stanza : file.stanzas()) {
      std::vector<KeywordRow> have;
      // Each stanza is checked against the database, which stays unchanged until the call after
      // the loop; one name already there means that none of the file's stanzas is added.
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
