// SpoolRecordFile: one spool file of the resource manager that holds a
// single XDR record ("keys", "scheduler_registrations").
// Input:  the spool directory and the file name; the name of the owning
//         class for the lock traces ("JobKeySetManager", ...).
// Action: open() opens the file for reading and writing (creating it with
//         mode 0660 when missing) and takes an fcntl write lock on the whole
//         file, 5 tries 1 second apart; reader() is a record stream over the
//         file from offset 0; save() writes a new record to "<name>.new",
//         syncs it, renames it over the file and syncs the directory, so a
//         crash at any moment leaves the old content or the new one whole;
//         close() unlocks and closes.
// Caveat: the lock belongs to the file's inode: a save replaces the inode,
//         so open() checks after locking that the locked inode is still the
//         file's (another process may have renamed a new one in between) and
//         tries again when it is not.  One operation at a time: the caller
//         serialises use of one object.
#pragma once

#include <functional>
#include <memory>
#include <string>

class VnStream;

namespace resmgr {

class SpoolRecordFile {
 public:
  static constexpr int kLockTries = 5;

  explicit SpoolRecordFile(const char* owner);
  ~SpoolRecordFile();
  SpoolRecordFile(const SpoolRecordFile&) = delete;
  SpoolRecordFile& operator=(const SpoolRecordFile&) = delete;

  void setPath(const std::string& directory, const std::string& name);
  std::string path() const { return directory_ + "/" + name_; }

  // Opens and locks the file; true when it is held.  `created` tells whether
  // the file had to be made.  Logs "Error opening file %s\n" and the lock
  // traces of the owner.
  bool open(bool& created);
  bool isOpen() const { return fd_ >= 0; }
  // A decoding record stream over the held file, positioned at offset 0.
  VnStream* reader();
  // Writes one record through `body` (which routes the values on the
  // encoding stream it gets) and puts it in place of the file's content.
  // False, with the file unchanged and an always-written line, when any
  // step failed.
  bool save(const std::function<bool(VnStream&)>& body);
  void close();

 private:
  std::string owner_;
  std::string directory_ = "/tmp/spool";
  std::string name_;
  int fd_ = -1;
  std::unique_ptr<VnStream> stream_;
};

}  // namespace resmgr
