// LocalMailer: delivers a mail on this machine.
// Input:  the message of Mailer; the delivery settings: the mail program
//         (a sendmail interface) or, without one, the mail folder (by
//         default "mail" beside the program's log file).
// Action: with a program: runs it with an explicit argument vector
//         (program -oi -- recipient...), no shell, the message (To and
//         Subject headers, a blank line, the body) on its standard input,
//         and waits for it (at most 60 seconds).  Without one: writes the
//         message as one new file in the folder, under a unique name
//         ("mail.<time>.<pid>.<n>"), complete before it appears there.
// Caveat: recipients that fail Mailer::validRecipient are left out and
//         logged; a mail without any valid recipient is not sent.  With
//         neither a program nor a folder the mail is written to the log.
#pragma once

#include <string>

#include "lib/process/Mailer.h"

class LocalMailer : public Mailer {
 public:
  int send() override;

  // Delivery settings (process-wide).  An empty program means "use the
  // folder"; an empty folder means "mail" beside the log file.
  static void setMailProgram(const char* path);
  static void setMailFolder(const char* dir);
  static std::string mailProgram();
  static std::string mailFolder();

  // The text handed to the program or written to the file.
  std::string message() const;

  // The file the last send() wrote (folder delivery), for tests and logs.
  const std::string& deliveredFile() const { return file_; }

 private:
  int sendProgram(const std::string& program);
  int sendFolder(const std::string& folder);
  std::string file_;
};
