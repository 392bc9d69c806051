// Stand-in for Skia's stream over an open file descriptor, as the glue's
// call sites use it: constructed on a descriptor with closing on or off,
// asked for its total length by a read of zero bytes into no buffer, then
// read in pieces.
//
// What is hard: a descriptor may be a pipe or a socket, which has no length
// (the length read answers 0) and may deliver fewer bytes than asked; a
// read interrupted by a signal is retried, and a failing read answers 0, as
// the end of the data does, so that the caller never sees a negative count.
#ifndef QV_PLATFORM_SKFDSTREAM_H
#define QV_PLATFORM_SKFDSTREAM_H

#include <cstddef>

#include "platform/platform_api.h"

class QVP_API SkFDStream {
 public:
  // closeWhenDone: close the descriptor when the stream is destroyed.
  SkFDStream(int fd, bool closeWhenDone);
  ~SkFDStream();
  SkFDStream(const SkFDStream&) = delete;
  SkFDStream& operator=(const SkFDStream&) = delete;

  // False for a negative descriptor.
  bool isValid() const { return fd_ >= 0; }
  // read(nullptr, 0): the bytes from the current position to the end of a
  // regular file (0 for a pipe, a socket or an error); read(buffer, n)
  // reads up to n bytes, answering the bytes read, 0 at the end or on an
  // error. Skipping (a null buffer with a size) is not modelled: 0.
  std::size_t read(void* buffer, std::size_t size);

 private:
  int fd_;
  bool closeWhenDone_;
};

#endif
