#include "sqlite_thread_claims.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/core/per_process.hpp"
#include "vantorel/core/sha256.hpp"

namespace vantorel::sqlite {

namespace {

// The byte that stands for `thread_id`: within the range every off_t reaches.
off_t offset_of(const std::string& thread_id) {
  const auto digest = detail::sha256({"vantorel thread claim", thread_id});
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return static_cast<off_t>(value >> 2);
}

// F_OFD_SETLK on one byte: never waits.
int lock_byte(int fd, off_t offset, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  int result;
  do {
    result = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result;
}

class HeldByte final : public graph::ProcessClaim {
 public:
  HeldByte(int fd, off_t offset) : fd_(fd), offset_(offset), taken_in_(process_generation()) {}
  ~HeldByte() override {
    // In a fork child the descriptor was closed as it started; its number may name another file.
    if (taken_in_ == process_generation()) static_cast<void>(lock_byte(fd_, offset_, F_UNLCK));
  }

 private:
  int fd_;
  off_t offset_;
  std::uint64_t taken_in_;
};

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw graph::CheckpointIoError("vantorel: cannot " + what + " '" + path +
                                 "', the file beside the SQLite database that tells which "
                                 "threads are being run (" + std::strerror(error) +
                                 "); let this process create and write files in that folder");
}

}  // namespace

ClaimFile::ClaimFile(std::string database)
    : path_(database.empty() ? std::string() : std::move(database) + "-claims") {}

ClaimFile::~ClaimFile() {
  // A fork child's copy of its parent's descriptor was closed as the child started.
  if (fd_ >= 0 && opened_in_ == process_generation()) {
    keep_across_fork(fd_);
    ::close(fd_);
  }
}

int ClaimFile::descriptor() {
  std::lock_guard lock(mutex_);
  // A fork child opens the file anew: its parent's open file description carries the parent's
  // locks, which the child's claims must exclude, not share. The inherited copy was closed as
  // the child started, so a parent killed while its child lives leaves no lock behind.
  if (fd_ < 0 || opened_in_ != process_generation()) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("open", path_, errno);
    try {
      close_in_fork_child(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    fd_ = fd;
    opened_in_ = process_generation();
  }
  return fd_;
}

std::unique_ptr<graph::ProcessClaim> ClaimFile::claim(const std::string& thread_id) {
  if (path_.empty()) return std::make_unique<graph::ProcessClaim>();
  const int fd = descriptor();
  const off_t offset = offset_of(thread_id);
  if (lock_byte(fd, offset, F_WRLCK) != 0) {
    if (errno == EAGAIN || errno == EACCES) return nullptr;
    fail("lock", path_, errno);
  }
  return std::make_unique<HeldByte>(fd, offset);
}

}  // namespace vantorel::sqlite
