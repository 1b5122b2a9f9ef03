// Mailer: one mail message being written: recipients, subject, body lines,
// then send().  LocalMailer delivers it on this machine.
// Input:  initialize(recipients separated by blanks, host, subject), then
//         append_line calls (printf-style; each text carries its own
//         newlines), then send().
// Action: the subclass delivers the mail; `sent` is set once it was.
// Caveat: one message per object; initialize again to reuse it.
#pragma once

#include <string>
#include <vector>

// The administrators' subjects.
#define MAIL_SUBJECT_PROBLEM "Varnock Problem\n"
#define MAIL_SUBJECT_RECOVERY "Varnock Recovery\n"
#define MAIL_SUBJECT_INFORMATION "Varnock Information\n"

class Mailer {
 public:
  Mailer() = default;
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;
  virtual ~Mailer() = default;

  // `to`: recipient names or addresses separated by blanks or commas;
  // `host`: when not empty, appended as "@host" to names without one;
  // `subject`: one line (line ends are dropped).
  virtual void initialize(const char* to, const char* host, const char* subject);
  virtual void append_line(const char* fmt, ...);
  // Answers 0 when the mail was delivered, -1 otherwise (logged).
  virtual int send() = 0;

  // What initialize kept: valid recipients, the cleaned subject, the body.
  const std::vector<std::string>& recipients() const { return to_; }
  const std::string& subject() const { return subject_; }
  const std::string& body() const { return body_; }

  // A recipient may be a user name or user@host made of letters, digits and
  // ". _ + - %"; it may not begin with "-" (it would be an option).
  static bool validRecipient(const std::string& r);

  // Empty when `to`, `host` and `subject` may go into mail headers as they
  // are (a mailer that passes them on unchecked, to be delivered
  // elsewhere), else why not.  A single line end that closes `subject` is
  // dropped first: the daemons' own subjects end in one.
  static std::string headerFault(const std::string& to, const std::string& host, std::string& subject);

  int sent = 0;

 protected:
  std::vector<std::string> to_;
  std::vector<std::string> refused_;
  std::string subject_;
  std::string body_;
};
