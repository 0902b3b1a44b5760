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
  HeldByte(int fd, off_t offset) : fd_(fd), offset_(offset) {}
  ~HeldByte() override { static_cast<void>(lock_byte(fd_, offset_, F_UNLCK)); }

 private:
  int fd_;
  off_t offset_;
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
  // A fork child leaves its parent's descriptor alone; it goes with the process.
  if (fd_ >= 0 && opened_in_ == process_generation()) ::close(fd_);
}

int ClaimFile::descriptor() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && opened_in_ != process_generation()) {
    // A child shares its parent's open file description, and with it the parent's locks: its
    // claims would not exclude the parent's.
    throw graph::CheckpointIoError(
        "vantorel: a SqliteCheckpointStore opened before fork() cannot claim threads in the "
        "child; open a new SqliteCheckpointStore in this process");
  }
  if (fd_ < 0) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("open", path_, errno);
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
