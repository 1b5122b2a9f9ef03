// VnrConfig: the cluster configuration held in the configuration database.
// Input:  an open configuration database; configuration files to load;
//         keyword changes and displays for machines ("default": the
//         cluster-wide keywords).
// Action: loadFiles() parses the files (every one must parse) and replaces
//         the database's configuration with their keywords and stanzas in
//         one transaction; configText() rebuilds the configuration file's
//         text from the rows, which the configuration file reader reads as
//         it reads a file; changeKeywords() and displayKeywords() are the
//         command's keyword operations.
// Caveat: the rows refuse line breaks and "#", so no value can add a line
//         or a stanza to the rebuilt text.  Answers 0 or a negative code
//         (-2: a database operation failed; -3: configuration errors) with
//         the reason in `error`.
#pragma once

#include <string>
#include <vector>

#include "lib/store/VnDatabase.h"

class ConfigFile;

namespace vnrcfg {

// Stanza type and name of the cluster-wide keywords.
inline const char* const kClusterType = "cluster";

int loadFiles(vndb::VnDatabase& db, const std::vector<std::string>& files, std::string* error);
int configText(vndb::VnDatabase& db, std::string& text, std::string* error);
// Parses the configuration held in the database `dsn` (the master file's
// VarnDB) into `file`; throws VnError naming `master_file` when the database
// cannot be read or its text does not parse.
// items: "keyword=value" texts; hosts: machine names or "default".
int changeKeywords(vndb::VnDatabase& db, const std::vector<std::string>& items,
                   const std::vector<std::string>& hosts, std::string* error);
// Appends "host:keyword=value" per host and keyword; "NULL" for a value not
// set; a machine without its own value shows the default's as "#default#v".
int displayKeywords(vndb::VnDatabase& db, const std::vector<std::string>& keywords,
                    const std::vector<std::string>& hosts, std::vector<std::string>& results,
                    std::string* error);

// Stanza operations.  A stanza is named "type=name" ("class=small"), a
// substanza "type=name:sub": an adapter of a machine
// ("machine=node1:eth0"), the adapter stanza `sub` that the machine's
// adapter_stanzas lists.  Adding one lists it (and makes an empty adapter
// stanza when there is none of that name); removing one takes it off the
// list (and removes the adapter stanza when no other machine lists it);
// changing and showing one work on its adapter stanza.  -4: the stanza
// named is missing (or, to add, already there); -5: a stanza text that
// names none, or a substanza of a type that has none.
// changeStanza: items[0] names the stanza, the rest are "keyword=value".
int changeStanza(vndb::VnDatabase& db, const std::vector<std::string>& items, std::string* error);
// Appends the stanza's lines (name: "type" alone lists every stanza of the
// type): "name: type = type", then "   keyword = value" per keyword.
int displayStanzas(vndb::VnDatabase& db, const std::string& name, std::vector<std::string>& results,
                   std::string* error);
int addStanza(vndb::VnDatabase& db, const std::string& name, std::string* error);
int removeStanza(vndb::VnDatabase& db, const std::string& name, std::string* error);
// Adds every stanza of the stanza file `path` (all or none); a stanza that
// is already there is refused (-4), a file that does not parse is -3.
int addStanzaFile(vndb::VnDatabase& db, const std::string& path, std::string* error);

void parseDatabase(const std::string& dsn, const std::string& master_file, ::ConfigFile& file);

}  // namespace vnrcfg
