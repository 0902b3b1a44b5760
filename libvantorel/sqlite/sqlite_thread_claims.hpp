#pragma once
// Claims of a SQLite store's threads across processes: an open-file-description lock (Linux
// F_OFD_SETLK) on one byte of a file beside the database, "<database>-claims", at an offset drawn
// from the SHA-256 of the thread id. The kernel drops the lock when the process that holds it
// dies, so the claim lasts exactly as long as its claimant. Each store object opens the file
// itself (and again in a fork child, whose inherited copy is closed as it starts), so two store
// objects of one process exclude each other as two processes do, and a parent and its child too. Two
// thread ids whose digests share their first 62 bits would exclude each other too (a refusal
// while both run, never a lost write). Internal to the SQLite library.
//
// Thread-safety: claim() may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vantorel/checkpoint/thread_claim.hpp"

namespace vantorel::sqlite {

class ClaimFile {
 public:
  // `database` is the database's file name; empty (an in-memory database) claims nothing, since
  // no other process can open it. The file is opened at the first claim.
  explicit ClaimFile(std::string database);
  ~ClaimFile();
  ClaimFile(const ClaimFile&) = delete;
  ClaimFile& operator=(const ClaimFile&) = delete;

  // The claim of `thread_id`, or nullptr when another process (or store object) holds it.
  // Throws CheckpointIoError when the file cannot be opened or locked.
  std::unique_ptr<graph::ProcessClaim> claim(const std::string& thread_id);

 private:
  int descriptor();

  std::string path_;
  std::mutex mutex_;
  int fd_ = -1;                  // guarded by mutex_; this process's once opened_in_ is
  std::uint64_t opened_in_ = 0;  // guarded by mutex_
};

}  // namespace vantorel::sqlite
