// Files the program reads and shares with other processes of the same user, held to two rules:
// a file read is a regular file of a bounded size, checked on the opened handle (a FIFO, a device
// or a folder in its place never blocks the reader nor fills its memory), and a file that several
// processes rewrite is rewritten by one owner at a time, under a lock.
// Paths cross this boundary as UTF-8 text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace os {

enum class TReadStatus {
  Read,        // Text holds the whole file
  Missing,     // nothing of that name (a dangling link included)
  Refused,     // not a regular file, or larger than the bound: Error says which
  Unreadable,  // it could not be opened or read: Error says why
};

struct TFileText {
  TReadStatus Status = TReadStatus::Missing;
  std::string Text;
  std::string Error;  // one line naming the file and why it was not read; empty when read
  bool Ok() const { return Status == TReadStatus::Read; }
};

// The whole of a regular file of at most maxBytes bytes (links followed). The file is opened so
// that the open itself cannot wait (a FIFO without a writer), then its kind and size are taken
// from the opened handle; a file that grows past the bound while being read is refused as well.
TFileText ReadRegularFile(const std::string& utf8Path, std::size_t maxBytes);

// The size as people read it in messages: "64 KiB", "32 MiB", "1000 bytes".
std::string SizeText(std::size_t bytes);

// An advisory lock on a file of its own (created when missing, owner-only, never removed), held
// for as long as the object lives: other processes of the user that lock the same file wait or give
// up. The lock belongs to the object, so two objects of one process exclude each other too. The
// file only carries the lock: what it guards lies in other files, which may be replaced by a
// rename while it is held.
class TFileLock {
public:
  // Tries to take the lock for up to `wait` (zero: once). Error() says why when it was not taken.
  TFileLock(const std::string& utf8Path, std::chrono::milliseconds wait);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  bool Held() const { return FHeld; }
  bool Busy() const { return FBusy; }  // not taken because another owner held it throughout
  const std::string& Error() const { return FError; }

private:
  bool FHeld = false, FBusy = false;
  std::string FError;
#ifdef _WIN32
  void* FHandle = nullptr;
#else
  int FFd = -1;
#endif
};

// Replaces the file whole: the text goes to a temporary file of this process beside it (owner-only),
// is flushed to the disk and renamed over the file, so the file is always either the old text or
// the new one. False, with `error` saying why, when any step fails; the file is then unchanged.
bool WriteFileAtomically(const std::string& utf8Path, const std::string& text, std::string& error);

// A file that several processes of the user read and rewrite, for one owner's read-modify-write:
// the lock is taken on "<file>.lock" beside it (a rename over the file would leave a lock on the
// file itself behind), the file is read as a bounded regular file and written back atomically.
// The folder must exist.
class TLockedFile {
public:
  TLockedFile(std::string utf8Path, std::size_t maxBytes, std::chrono::milliseconds wait);
  bool Held() const { return FLock.Held(); }
  bool Busy() const { return FLock.Busy(); }
  const std::string& Error() const { return FLock.Error(); }  // why it is not held

  TFileText Read() const { return ReadRegularFile(FPath, FMaxBytes); }
  // Only while held; a text longer than the bound is not written.
  bool Write(const std::string& text, std::string& error) const;
  // Removes the file (not its lock file); true when it is gone.
  bool Remove(std::string& error) const;

private:
  std::string FPath;
  std::size_t FMaxBytes;
  TFileLock FLock;
};

}  // namespace os
