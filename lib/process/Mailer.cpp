// Mailer: the message being written.
#include "lib/process/Mailer.h"

#include "lib/process/ClusterMailer.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "lib/log/dprintfx.h"

// Builds a mail's recipients, subject and body for a subclass to send. initialize() clears the
// previous message and sorts the recipients with validRecipient(), then append_line() adds to the
// body. The cluster variant runs the same steps but also keeps the texts as they were given.
bool Mailer::validRecipient(const std::string& r) {
  if (r.empty() || r.size() > 320 || r[0] == '-' || r[0] == '@' || r.back() == '@') return false;
  int ats = 0;
  for (unsigned char c : r) {
    if (c == '@') {
      ++ats;
      continue;
    }
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-' || c == '%')) return false;
  }
  return ats <= 1;
}

std::string Mailer::headerFault(const std::string& to, const std::string& host, std::string& subject) {
  auto broken = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  // Only one is dropped: "Problem\n" passes, while "Problem\n\n" still holds a line end and is
  // refused below.
  if (!subject.empty() && subject.back() == '\n') subject.pop_back();
  if (broken(to)) return "the user holds a line end";
  if (broken(host)) return "the submit host holds a line end";
  if (broken(subject)) return "the subject holds a line end";
  return "";
}

void Mailer::initialize(const char* to, const char* host, const char* subject) {
  to_.clear();
  refused_.clear();
  body_.clear();
  subject_.clear();
  sent = 0;
  std::string h = host ? host : "";
  std::string t = to ? to : "";
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ',')) ++i;
    size_t s = i;
    while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i])) && t[i] != ',') ++i;
    // Nothing but separators was left, as after the comma in "ann,".
    if (i == s) continue;
    std::string r = t.substr(s, i - s);
    // Added before the check, so the length and character rules cover the host too: "ann" with
    // host "n1" is checked as "ann@n1".
    if (!h.empty() && r.find('@') == std::string::npos) r += "@" + h;
    if (validRecipient(r)) {
      to_.push_back(r);
    } else {
      refused_.push_back(r);
      dprintfx(D_ALWAYS, "%s: mail recipient \"%s\" refused.\n", dprintf_command(), r.c_str());
    }
  }
  // The subject is one header line: line ends and other control characters
  // cannot start new headers.
  for (char c : std::string(subject ? subject : "")) {
    if (c == '\n' || c == '\r') continue;
    // A tab becomes a blank, while line ends vanish: "A\tB\r\nC" gives "A BC".
    subject_ += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  while (!subject_.empty() && subject_.back() == ' ') subject_.pop_back();
}

void Mailer::append_line(const char* fmt, ...) {
  if (!fmt) return;
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  // n excludes the closing null, so 511 characters fit and 512 take the second pass; a negative n
  // adds nothing.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    body_.append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    big.resize(static_cast<size_t>(n));
    body_ += big;
  }
  va_end(again);
  va_end(ap);
}

void ClusterMailer::initialize(const char* to, const char* host, const char* subject) {
  Mailer::initialize(to, host, subject);
  to_line_ = to ? to : "";
  host_ = host ? host : "";
  // Must follow the base call, which sets subject_ to the cleaned text; here the subject as given
  // replaces it, line ends included.
  subject_ = subject ? subject : "";
}
