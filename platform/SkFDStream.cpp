// The descriptor stream stand-in. The length is taken from fstat for a
// regular file only, less the current offset, so that a stream opened on a
// descriptor that was partly read reports what is left to read.
#include "platform/SkFDStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

SkFDStream::SkFDStream(int fd, bool closeWhenDone) : fd_(fd), closeWhenDone_(closeWhenDone) {}

SkFDStream::~SkFDStream() {
  if (closeWhenDone_ && fd_ >= 0) ::close(fd_);
}

std::size_t SkFDStream::read(void* buffer, std::size_t size) {
  if (fd_ < 0) return 0;
  if (!buffer && size == 0) {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || at >= st.st_size) return 0;
    const std::uint64_t left = static_cast<std::uint64_t>(st.st_size - at);
    return left > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(left);
  }
  if (!buffer) return 0;  // skipping is not used by the glue
  std::size_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < size) {
    const ssize_t n = ::read(fd_, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}
