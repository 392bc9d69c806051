// Internal room guarantee of the bit writer (not exported): for coders
// whose unit of output may exceed the 2,048-byte margin of
// output_check_buffer.
#ifndef OUTPUTBITSTREAM_INTERNAL_H
#define OUTPUTBITSTREAM_INTERNAL_H

#include "qvb/base/bitstream/outputbitstream.h"

// Makes sure at least `room` bytes can be written at the byte index without
// a bound check, trading the window (respond, release, lock again) only
// when fewer are left. -255; 1539 when the window held, or the one just
// locked, is shorter than `room` (nothing is written either way); failures
// of the stream's release and lock. output_check_buffer is this with the
// 2,048-byte margin.
DRESULT output_ensure_room(output_bitstream* writer, uint32_t room);

#endif
