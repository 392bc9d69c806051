// The stream front end: the request/lock/release protocol, gathering across
// chunk pieces, lazy seeks and origins, typed reads, the sticky status, the
// buffered write and the copy, including the hostile cases (wrapping skips,
// mismatched open requests, failing sources, kinds that take nothing).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream_test_util.h"
#include "support/alloc_sweep.h"

using namespace sttest;

namespace {

// A new chunk stream holds no data. Bytes arrive through add, and until dtstream_endData is called
// a read that runs out answers QVB_E_STREAM_MORE_DATA rather than QVB_E_STREAM_END.
Stream chunkStream() {
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createChunkStream(&s), QVB_OK);
  return Stream(s);
}

// Hands n bytes of v, starting at from, to the stream as one piece. The range is not checked, so
// from + n must lie within v. The DTBuffer is a local that is gone on return; the const_cast is
// there because its pointer is not const.
DRESULT add(DTStream* s, const std::vector<uint8_t>& v, size_t from, size_t n) {
  DTBuffer piece{uint32_t(n), const_cast<uint8_t*>(v.data() + from)};
  return dtstream_addChunk(s, &piece);
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

// ---- protocol ----

TEST(StreamProtocol, PartialReleaseHandsOutTheRestAgain) {
  auto data = pattern(100);
  DTBuffer b{100, data.data()};
  auto s = bufferStream(&b, 100);
  // The third argument of readN is how much of the lock to release. Ten bytes are seen and four
  // consumed, so the position is 4 and bytes 4 to 9 are handed out again.
  auto a = readN(s.get(), 10, 4);
  EXPECT_EQ(a.r, QVB_OK);
  EXPECT_EQ(tellOf(s.get()), 4u);
  auto c = readN(s.get(), 6);
  EXPECT_EQ(c.bytes, slice(data, 4, 6));
}

TEST(StreamProtocol, StateErrors) {
  auto data = pattern(100);
  DTBuffer b{100, data.data()};
  auto s = bufferStream(&b, 100);
  const uint8_t* p;
  uint32_t len;
  EXPECT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_E_STREAM_NO_REQUEST);
  dtstream_readRequest(s.get(), 4);
  EXPECT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_OK);
  EXPECT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_E_STREAM_LOCKED);
  uint32_t n;
  // While a read lock is held, the remaining size, a new origin and a write lock are all refused.
  // None of these refusals sticks: the release and the tell below work without an abort.
  EXPECT_EQ(dtstream_getRemainingChunkSize(s.get(), &n), QVB_E_WRONG_STATE);
  EXPECT_EQ(dtstream_pushOrigin(s.get()), QVB_E_WRONG_STATE);
  uint8_t* w;
  EXPECT_EQ(dtstream_writeLock(s.get(), 4, &w, &len), QVB_E_WRONG_STATE);
  dtstream_readRelease(s.get(), 99);  // clamped to the 4 locked bytes
  EXPECT_EQ(tellOf(s.get()), 4u);

  // A read request while a write is locked: status 8.
  ASSERT_EQ(dtstream_writeLock(s.get(), 4, &w, &len), QVB_OK);
  // The request's error is looked up in the status, where it stays until the abort clears it.
  dtstream_readRequest(s.get(), 1);
  EXPECT_EQ(s->status, QVB_E_WRONG_STATE);
  dtstream_abort(s.get());
  EXPECT_EQ(s->status, QVB_OK);
}

TEST(StreamProtocol, RepeatedRequestWithOtherLengthIsStickyUntilAbort) {
  auto data = pattern(100);
  DTBuffer b{100, data.data()};
  auto s = bufferStream(&b);
  dtstream_readRequest(s.get(), 10);
  // The first request is still open, so a second one with another length is a contradiction. It is
  // held in the status, and both locks and the tell return it until the abort. The abort also
  // drops the request, and the position is still 0.
  dtstream_readRequest(s.get(), 12);
  const uint8_t* p;
  uint32_t len;
  EXPECT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_E_STREAM_REQUEST_SIZE);
  EXPECT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_E_STREAM_REQUEST_SIZE);
  uint32_t pos;
  EXPECT_EQ(dtstream_tell(s.get(), &pos), QVB_E_STREAM_REQUEST_SIZE);
  dtstream_abort(s.get());
  EXPECT_EQ(readN(s.get(), 10).bytes, slice(data, 0, 10));
}

TEST(StreamProtocol, TypedReadsAndReadBytesRefuseAnOpenRequestOfAnotherLength) {
  auto data = pattern(8);
  DTBuffer b{8, data.data()};
  auto s = bufferStream(&b);
  dtstream_readRequest(s.get(), 1);
  uint32_t v32;
  uint16_t v16;
  // Here the mismatch is refused by the call itself and does not enter the status. The open
  // one-byte request survives, which is why dtstream_readUInt8 can be served from it further down.
  EXPECT_EQ(dtstream_readUInt32(s.get(), &v32), QVB_E_STREAM_REQUEST_SIZE);
  EXPECT_EQ(dtstream_readUInt16(s.get(), &v16), QVB_E_STREAM_REQUEST_SIZE);
  uint8_t dst[4];
  // Starts at 7 so that the 0 expected below proves the count is written on failure too.
  uint32_t count = 7;
  EXPECT_EQ(dtstream_readBytes(s.get(), dst, 4, &count), QVB_E_STREAM_REQUEST_SIZE);
  EXPECT_EQ(count, 0u);
  uint8_t v8;
  EXPECT_EQ(dtstream_readUInt8(s.get(), &v8), QVB_OK);  // same length: served
  EXPECT_EQ(v8, data[0]);
  uint8_t big[16];
  // One of the eight bytes has been consumed, so a request for 16 delivers the other 7 with the
  // end code. The count says how much of big is valid.
  EXPECT_EQ(dtstream_readBytes(s.get(), big, 16, &count), QVB_E_STREAM_END);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(std::memcmp(big, data.data() + 1, 7), 0);
}

TEST(StreamProtocol, ByteOrderAndSignedReads) {
  std::vector<uint8_t> data = {0x12, 0x34, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0xFE,
                               0x80};
  DTBuffer b{uint32_t(data.size()), data.data()};
  auto s = bufferStream(&b);
  uint16_t v16;
  uint32_t v32;
  int16_t i16;
  int8_t i8;
  // Order 0 takes the high byte first, so 12 34 reads as 0x1234. Order 1 takes the low byte first,
  // so the same two bytes read as 0x3412. The order can be changed between reads.
  dtstream_setByteOrder(s.get(), 0);
  ASSERT_EQ(dtstream_readUInt16(s.get(), &v16), QVB_OK);
  EXPECT_EQ(v16, 0x1234);
  dtstream_setByteOrder(s.get(), 1);
  ASSERT_EQ(dtstream_readUInt16(s.get(), &v16), QVB_OK);
  EXPECT_EQ(v16, 0x3412);
  ASSERT_EQ(dtstream_readUInt32(s.get(), &v32), QVB_OK);
  EXPECT_EQ(v32, 0x04030201u);
  ASSERT_EQ(dtstream_readInt16(s.get(), &i16), QVB_OK);
  // The bytes FE FF give 0xFFFE in low-byte-first order, which is -2 as a signed 16-bit value.
  EXPECT_EQ(i16, -2);
  ASSERT_EQ(dtstream_readInt8(s.get(), &i8), QVB_OK);
  EXPECT_EQ(i8, -2);
  // One byte left: a 32-bit read ends with 1539 and leaves it locked.
  EXPECT_EQ(dtstream_readUInt32(s.get(), &v32), QVB_E_STREAM_END);
  dtstream_abort(s.get());
  ASSERT_EQ(dtstream_readInt8(s.get(), &i8), QVB_OK);
  EXPECT_EQ(i8, -128);
}

// ---- gathering over a chunk stream ----

TEST(StreamGathering, RequestAcrossPiecesCompletesFromTheBuffer) {
  auto data = pattern(7);
  auto s = chunkStream();
  const uint8_t* p;
  uint32_t len;
  // The request is made once and stays open over all three locks; each lock tries again with
  // whatever has arrived by then.
  dtstream_readRequest(s.get(), 5);
  EXPECT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_E_STREAM_MORE_DATA);  // empty
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(add(s.get(), data, 0, 3), QVB_OK);
  EXPECT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_E_STREAM_MORE_DATA);
  // Three of the five bytes are there, but an incomplete lock reports a length of 0 instead of a
  // partial piece.
  EXPECT_EQ(len, 0u);
  // This piece is accepted because the open request has already taken in the first one. The
  // refusal below happens when a piece still has unread bytes.
  ASSERT_EQ(add(s.get(), data, 3, 4), QVB_OK);
  ASSERT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_OK);
  ASSERT_EQ(len, 5u);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 5), slice(data, 0, 5));
  // Bytes gathered for a lock do not count as consumed. The position moves at the release.
  EXPECT_EQ(tellOf(s.get()), 0u);
  dtstream_readRelease(s.get(), 5);
  EXPECT_EQ(tellOf(s.get()), 5u);
  EXPECT_EQ(add(s.get(), data, 0, 1), QVB_E_STREAM_REFUSED);  // 2 bytes unread
  ASSERT_EQ(dtstream_endData(s.get()), QVB_OK);
  // Seven bytes minus the five released leaves two. After dtstream_endData the short request gives
  // them out with the end code instead of waiting for more.
  auto rest = readN(s.get(), 5);
  EXPECT_EQ(rest.r, QVB_E_STREAM_END);
  EXPECT_EQ(rest.bytes, slice(data, 5, 2));
}

// A partial release leaves the read index inside the buffer; a larger
// request must compact before it grows, or the appended piece lands past
// the block (ASan sees it).
TEST(StreamGathering, PartialReleaseThenLargerRequestAcrossPieces) {
  auto data = pattern(39);
  auto s = chunkStream();
  ASSERT_EQ(add(s.get(), data, 0, 3), QVB_OK);
  EXPECT_EQ(readN(s.get(), 10).r, QVB_E_STREAM_MORE_DATA);
  ASSERT_EQ(add(s.get(), data, 3, 36), QVB_OK);
  // The lock joins 3 gathered bytes with 7 from the new piece. Releasing 2 leaves 8 bytes in the
  // internal buffer, starting at index 2.
  auto first = readN(s.get(), 10, 2);
  ASSERT_EQ(first.r, QVB_OK);
  EXPECT_EQ(first.bytes, slice(data, 0, 10));
  EXPECT_EQ(tellOf(s.get()), 2u);
  // The 8 bytes left over plus 22 from the piece make 30. Releasing 5 puts the position at 7 with
  // 25 bytes still gathered.
  auto second = readN(s.get(), 30, 5);
  ASSERT_EQ(second.r, QVB_OK);
  EXPECT_EQ(second.bytes, slice(data, 2, 30));
  EXPECT_EQ(tellOf(s.get()), 7u);
  // The 25 gathered bytes and the last 7 of the piece make 32, which uses up all 39 bytes.
  auto third = readN(s.get(), 32);
  EXPECT_EQ(third.bytes, slice(data, 7, 32));
}

TEST(StreamGathering, EndDataWithFewerBytesAndEmptyStreams) {
  auto data = pattern(3);
  {
    auto s = chunkStream();
    ASSERT_EQ(add(s.get(), data, 0, 3), QVB_OK);
    ASSERT_EQ(dtstream_endData(s.get()), QVB_OK);
    auto r = readN(s.get(), 5);
    EXPECT_EQ(r.r, QVB_E_STREAM_END);
    EXPECT_EQ(r.bytes, data);
  }
  {
    auto s = chunkStream();
    EXPECT_EQ(readN(s.get(), 1).r, QVB_E_STREAM_MORE_DATA);
    dtstream_abort(s.get());
    // The same empty stream changes its answer from "more data" to "end" once the data has been
    // declared complete.
    ASSERT_EQ(dtstream_endData(s.get()), QVB_OK);
    auto r = readN(s.get(), 1);
    EXPECT_EQ(r.r, QVB_E_STREAM_END);
    EXPECT_TRUE(r.bytes.empty());
  }
}

// ---- skip, seek, origins ----

TEST(StreamPositions, HugeSkipSaturatesInsteadOfWrapping) {
  auto data = pattern(64);
  DTBuffer b{64, data.data()};
  auto s = bufferStream(&b);
  EXPECT_EQ(readN(s.get(), 16).r, QVB_OK);
  // From position 16 this distance adds up to exactly 2^32. In wrapping 32-bit arithmetic the
  // position would become 0 and the read below would succeed with the first bytes of the buffer.
  EXPECT_EQ(dtstream_skip(s.get(), 0xFFFFFFF0u), QVB_OK);
  EXPECT_EQ(tellOf(s.get()), 0xFFFFFFFFu);
  auto r = readN(s.get(), 4);
  EXPECT_EQ(r.r, QVB_E_STREAM_END);
  EXPECT_TRUE(r.bytes.empty());

  // The same on a chunk stream (served by the kind's own skip).
  auto c = chunkStream();
  ASSERT_EQ(add(c.get(), data, 0, 64), QVB_OK);
  EXPECT_EQ(readN(c.get(), 16).r, QVB_OK);
  dtstream_skip(c.get(), 0xFFFFFFF0u);
  EXPECT_EQ(tellOf(c.get()), 0xFFFFFFFFu);
  uint32_t n = 99;
  EXPECT_EQ(dtstream_getRemainingChunkSize(c.get(), &n), QVB_OK);
  EXPECT_EQ(n, 0u);
  // The skip used up the piece, but the data was not declared complete, so the answer is "more
  // data" and not "end".
  EXPECT_EQ(readN(c.get(), 4).r, QVB_E_STREAM_MORE_DATA);
  dtstream_abort(c.get());
  // Origin plus a large relative seek saturates too.
  auto o = bufferStream(&b);
  dtstream_seek(o.get(), 40);
  ASSERT_EQ(dtstream_pushOrigin(o.get()), QVB_OK);
  // 40 + 0xFFFFFFF0 would wrap to 24, which lies inside the 64-byte buffer, so a wrapped sum would
  // show up as a successful read.
  dtstream_seek(o.get(), 0xFFFFFFF0u);
  EXPECT_EQ(readN(o.get(), 4).r, QVB_E_STREAM_END);
}

TEST(StreamPositions, SkipOnChunkStreamRunsAheadOfThePieces) {
  auto data = pattern(24);
  auto s = chunkStream();
  ASSERT_EQ(add(s.get(), data, 0, 4), QVB_OK);
  // Four of the ten bytes are available; the other six are owed by the next piece. That piece
  // begins at byte 4, so reading resumes at byte 10.
  dtstream_skip(s.get(), 10);
  ASSERT_EQ(add(s.get(), data, 4, 20), QVB_OK);
  auto r = readN(s.get(), 3);
  EXPECT_EQ(r.bytes, slice(data, 10, 3));  // the new piece's seventh byte on
}

// Seeks and tells count from the innermost origin. A push makes the current position the new
// origin, including a seek that is still pending. A pop leaves the absolute position alone and
// changes just the base it is reported against.
TEST(StreamPositions, LazySeeksAndNestedOrigins) {
  auto data = pattern(200);
  DTBuffer b{200, data.data()};
  auto s = bufferStream(&b);
  dtstream_seek(s.get(), 100);
  EXPECT_EQ(tellOf(s.get()), 100u);
  // Replaces the pending seek to 100, which no read has carried out, so the push below takes 40 as
  // its origin.
  dtstream_seek(s.get(), 40);
  ASSERT_EQ(dtstream_pushOrigin(s.get()), QVB_OK);
  EXPECT_EQ(tellOf(s.get()), 0u);
  EXPECT_EQ(readN(s.get(), 2).bytes, slice(data, 40, 2));
  ASSERT_EQ(dtstream_pushOrigin(s.get()), QVB_OK);  // at 42 absolute
  dtstream_seek(s.get(), 8);
  EXPECT_EQ(readN(s.get(), 1).bytes, slice(data, 50, 1));
  dtstream_seek(s.get(), 10);  // 52 absolute, pending across the pop
  ASSERT_EQ(dtstream_popOrigin(s.get()), QVB_OK);
  // Absolute 52 is 12 from the outer origin at 40, and 52 again once that origin is gone. The
  // third pop finds no origin left and is refused.
  EXPECT_EQ(tellOf(s.get()), 12u);
  ASSERT_EQ(dtstream_popOrigin(s.get()), QVB_OK);
  EXPECT_EQ(tellOf(s.get()), 52u);
  EXPECT_EQ(dtstream_popOrigin(s.get()), QVB_E_WRONG_STATE);

  // seek(10) then pop gives 50 when the origin was 40.
  auto t = bufferStream(&b);
  dtstream_seek(t.get(), 40);
  ASSERT_EQ(dtstream_pushOrigin(t.get()), QVB_OK);
  dtstream_seek(t.get(), 10);
  ASSERT_EQ(dtstream_popOrigin(t.get()), QVB_OK);
  EXPECT_EQ(tellOf(t.get()), 50u);
  EXPECT_EQ(readN(t.get(), 1).bytes, slice(data, 50, 1));
}

TEST(StreamPositions, SeekAndSkipRules) {
  auto data = pattern(32);
  auto c = chunkStream();
  EXPECT_EQ(dtstream_canSeek(c.get()), 0);
  // A kind that cannot seek refuses at once, and the error is also kept in the status.
  EXPECT_EQ(dtstream_seek(c.get(), 3), QVB_E_NOT_AVAILABLE);
  EXPECT_EQ(c->status, QVB_E_NOT_AVAILABLE);
  dtstream_abort(c.get());
  DTBuffer b{32, data.data()};
  auto s = bufferStream(&b);
  EXPECT_EQ(dtstream_canSeek(s.get()), 1);
  dtstream_readRequest(s.get(), 4);
  EXPECT_EQ(dtstream_skip(s.get(), 2), QVB_E_NOT_AVAILABLE);
  dtstream_abort(s.get());
  // A status error makes seeks and skips no-ops until abort.
  dtstream_readRequest(s.get(), 4);
  dtstream_readRequest(s.get(), 5);
  dtstream_seek(s.get(), 20);
  dtstream_abort(s.get());
  // Had the seek been remembered, the position would be 20 after the abort.
  EXPECT_EQ(tellOf(s.get()), 0u);
}

// ---- a scripted kind, for failures no real kind produces ----

struct Scripted {
  std::vector<uint8_t> data;
  // pos already counts the bytes of the current lock. locked remembers their number so that the
  // release can take back the part that was not consumed.
  uint32_t pos = 0, requested = 0, locked = 0;
  uint32_t failAt = UINT32_MAX;    // readLock answers `failCode` from this position
  DRESULT failCode = QVB_E_FILE_READ;
  uint32_t windowAfter = UINT32_MAX;  // writeLock hands out 0 bytes once this many were taken
  std::vector<uint8_t> written;
  // Each write lock hands out this same array, so its contents must be committed before the next
  // lock is filled.
  uint8_t window[7] = {};
};

Scripted* sc(void* impl) { return static_cast<Scripted*>(impl); }

// Initialised by position, so the entries must keep the order of the members of DTStreamOps. Null
// marks an operation this kind lacks; StreamCreate.TableValidation relies on that for cloning,
// fillBuffer and destroy. The lambdas capture nothing, which is what lets them convert to plain
// function pointers.
constexpr DTStreamOps kScripted = {
    [](void* i, uint32_t n) -> DRESULT { sc(i)->requested = n; return QVB_OK; },
    [](void* i, const uint8_t** d, uint32_t* l) -> DRESULT {
      auto* c = sc(i);
      // Checked at the start of a lock, so a lock that begins below failAt is served in full even
      // if it runs past it.
      if (c->pos >= c->failAt) return c->failCode;
      uint32_t n = std::min<uint32_t>(c->requested, uint32_t(c->data.size()) - c->pos);
      *d = c->data.data() + c->pos;
      *l = n;
      // Moves past the whole lock at once. If 8 bytes are locked and 3 consumed, the release
      // subtracts 5.
      c->pos += n;
      c->locked = n;
      return n < c->requested ? QVB_E_STREAM_END : QVB_OK;
    },
    [](void* i, uint32_t consumed) { auto* c = sc(i); c->pos -= c->locked - consumed; c->locked = 0; },
    [](void* i, uint32_t n) -> DRESULT { sc(i)->pos += n; return QVB_OK; },
    nullptr,
    [](void* i, uint32_t* p) -> DRESULT { *p = sc(i)->pos; return QVB_OK; },
    [](void* i, uint32_t n, uint8_t** d, uint32_t* l) -> DRESULT {
      // A lock is capped at the 7 bytes of the window. Once windowAfter bytes are written it still
      // returns QVB_OK, but with a length of 0.
      auto* c = sc(i);
      *l = c->written.size() >= c->windowAfter ? 0 : std::min<uint32_t>(n, sizeof c->window);
      *d = c->window;
      return QVB_OK;
    },
    [](void* i, uint32_t w) { auto* c = sc(i); c->written.insert(c->written.end(), c->window, c->window + w); },
    [](void*) -> DRESULT { return QVB_OK; },
    [](void*) -> DRESULT { return QVB_OK; },
    nullptr,
    [](void*, uint32_t* n) { *n = 0; },
    nullptr,
    nullptr,
};

// A buffered write (request larger than the kind's 7-byte window) is
// written out window by window; a kind that stops taking bytes ends it with
// 2308 instead of a spin, and the failure stays in the status.
TEST(StreamWrite, BufferedWriteAndAKindThatTakesNothing) {
  auto data = pattern(50);
  Scripted k;
  DTStream* raw = nullptr;
  ASSERT_EQ(dtstream_create(&kScripted, &k, &raw), QVB_OK);
  Stream s(raw);
  uint8_t* w;
  uint32_t len;
  // The kind offers 7 bytes at a time, so the front end lends out a buffer of its own for the 30.
  // The release then passes them on as four full windows and one of 2 bytes.
  ASSERT_EQ(dtstream_writeLock(s.get(), 30, &w, &len), QVB_OK);
  ASSERT_EQ(len, 30u);
  std::memcpy(w, data.data(), 30);
  dtstream_writeRespond(s.get(), 30);
  ASSERT_EQ(dtstream_writeRelease(s.get()), QVB_OK);
  EXPECT_EQ(k.written, slice(data, 0, 30));

  // 30 bytes are already written. The next two windows bring that to 37 and 44, and the third lock
  // then gives nothing, so 14 of the 20 bytes are taken before the release fails.
  k.windowAfter = 40;
  ASSERT_EQ(dtstream_writeLock(s.get(), 20, &w, &len), QVB_OK);
  std::memcpy(w, data.data() + 30, 20);
  dtstream_writeRespond(s.get(), 20);
  EXPECT_EQ(dtstream_writeRelease(s.get()), QVB_E_FILE_WRITE);
  // The kind's own flush would return QVB_OK; the code seen here is the stored failure of the
  // release.
  EXPECT_EQ(dtstream_writeFlush(s.get()), QVB_E_FILE_WRITE);

  // Responding more than was locked: status 3.
  dtstream_abort(s.get());
  Scripted k2;
  ASSERT_EQ(dtstream_create(&kScripted, &k2, &raw), QVB_OK);
  Stream t(raw);
  ASSERT_EQ(dtstream_writeLock(t.get(), 5, &w, &len), QVB_OK);
  // Six bytes would fit the kind's 7-byte window, so the limit has to be the 5 bytes that were
  // locked. The release is where the error comes out.
  dtstream_writeRespond(t.get(), 6);
  EXPECT_EQ(dtstream_writeRelease(t.get()), QVB_E_BAD_ARG);
}

// The copy returns the source's error (a short copy is never a success)
// and copies the bytes before it.
TEST(StreamCopy, SourceErrorsAreReported) {
  auto data = pattern(100);
  for (DRESULT code : {QVB_E_FILE_READ, QVB_E_FILE_SEEK, QVB_E_NO_MEMORY}) {
    Scripted k;
    k.data = data;
    // With blocks of 8, five locks succeed and bring the position to 40, and the sixth fails.
    // Exactly 40 bytes must therefore reach the destination.
    k.failAt = 40;
    k.failCode = code;
    DTStream* raw = nullptr;
    ASSERT_EQ(dtstream_create(&kScripted, &k, &raw), QVB_OK);
    Stream src(raw);
    OwnedBuffer out;
    auto dst = bufferStream(&out.b);
    EXPECT_EQ(dtstream_copy(src.get(), dst.get(), 0, 8), code);
    EXPECT_EQ(tellOf(dst.get()), 40u);
    EXPECT_EQ(std::vector<uint8_t>(out.b.data, out.b.data + 40), slice(data, 0, 40));
  }
  // A chunk source that runs dry answers 1537, not success.
  auto c = chunkStream();
  add(c.get(), data, 0, 10);
  OwnedBuffer out;
  auto dst = bufferStream(&out.b);
  // dtstream_endData was not called, so running out after 10 bytes cannot be taken for the end of
  // the source.
  EXPECT_EQ(dtstream_copy(c.get(), dst.get(), 0, 4), QVB_E_STREAM_MORE_DATA);
}

TEST(StreamCopy, CountAndEndOfSource) {
  auto data = pattern(40000);
  struct Case {
    uint32_t count, block;
    DRESULT result;
    uint32_t copied;
  };
  // A count of 0 means up to the end of the source, so reaching the end is a success. Any other
  // count is exact: if the source ends first, the available bytes are copied and the end code is
  // returned. For 40,001 with blocks of 333, that is 120 full blocks and a last one of 40 bytes.
  const Case cases[] = {
      {0, 0, QVB_OK, 40000},        {50000, 0, QVB_E_STREAM_END, 40000},
      {1000, 0, QVB_OK, 1000},      {0, 4096, QVB_OK, 40000},
      {40000, 4096, QVB_OK, 40000}, {40001, 333, QVB_E_STREAM_END, 40000},
  };
  for (const auto& c : cases) {
    DTBuffer in{40000, data.data()};
    auto src = bufferStream(&in, 40000);
    OwnedBuffer out;
    auto dst = bufferStream(&out.b);
    EXPECT_EQ(dtstream_copy(src.get(), dst.get(), c.count, c.block), c.result) << c.count << "/" << c.block;
    ASSERT_EQ(tellOf(dst.get()), c.copied);
    EXPECT_EQ(std::memcmp(out.b.data, data.data(), c.copied), 0);
  }
  // A destination that can take nothing: 5.
  DTBuffer in{40000, data.data()};
  auto src = bufferStream(&in, 40000);
  std::vector<uint8_t> tiny(4);
  DTBuffer full{4, tiny.data()};
  auto dst = bufferStream(&full, 4);
  uint8_t* w;
  uint32_t len;
  // Fills the fixed four-byte buffer completely, so that both copies below start with no room
  // left.
  ASSERT_EQ(dtstream_writeLock(dst.get(), 4, &w, &len), QVB_OK);
  dtstream_writeRespond(dst.get(), 4);
  ASSERT_EQ(dtstream_writeRelease(dst.get()), QVB_OK);
  // With a block of 0 the copy itself finds that the destination has no room, which gives a
  // different code from the refused write lock in the fixed-block case below.
  EXPECT_EQ(dtstream_copy(src.get(), dst.get(), 0, 0), QVB_E_NOT_READY);
  // With a fixed block the buffer's limit answers for itself.
  EXPECT_EQ(dtstream_copy(src.get(), dst.get(), 0, 16), QVB_E_STREAM_REFUSED);
}

TEST(StreamCreate, TableValidation) {
  DTStream* s = reinterpret_cast<DTStream*>(1);
  EXPECT_EQ(dtstream_create(nullptr, nullptr, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(s, nullptr);
  // Each case damages one aspect of a copy of the working table. The read operations must be
  // present together, and so must the write operations; a table needs at least one of the two
  // groups, and skip, tell and remainingSize in any case.
  struct Case {
    const char* what;
    void (*edit)(DTStreamOps&);
  };
  const Case cases[] = {
      {"read group incomplete", [](DTStreamOps& o) { o.readRelease = nullptr; }},
      {"lock without request", [](DTStreamOps& o) { o.readRequest = nullptr; }},
      {"write group incomplete", [](DTStreamOps& o) { o.flush = nullptr; }},
      {"commit without lock", [](DTStreamOps& o) { o.writeLock = nullptr; }},
      {"no group", [](DTStreamOps& o) {
         o.readRequest = nullptr; o.readLock = nullptr; o.readRelease = nullptr;
         o.writeLock = nullptr; o.writeRelease = nullptr; o.writeCommit = nullptr; o.flush = nullptr;
       }},
      {"no skip", [](DTStreamOps& o) { o.skip = nullptr; }},
      {"no tell", [](DTStreamOps& o) { o.tell = nullptr; }},
      {"no remainingSize", [](DTStreamOps& o) { o.remainingSize = nullptr; }},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so an earlier edit cannot be the reason for the refusal.
    DTStreamOps o = kScripted;
    c.edit(o);
    EXPECT_EQ(dtstream_create(&o, nullptr, &s), QVB_E_BAD_ARG) << c.what;
  }
  Scripted k;
  ASSERT_EQ(dtstream_create(&kScripted, &k, &s), QVB_OK);
  // Starts at 1 so that reading back 0 shows the initial value of the auxiliary word and not the
  // test's own.
  uintptr_t word = 1;
  EXPECT_EQ(dtstream_auxData(s, &word), QVB_OK);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(dtstream_setAuxData(s, uintptr_t(&k)), QVB_OK);
  EXPECT_EQ(dtstream_auxData(s, &word), QVB_OK);
  EXPECT_EQ(word, uintptr_t(&k));
  DTStream* clone = nullptr;
  EXPECT_EQ(dtstream_clone(s, &clone), QVB_E_NOT_IMPLEMENTED);
  DTBuffer target{0, nullptr};
  // fillBuffer returns a byte count, so 0 alone does not tell a failure from an empty stream; the
  // status does.
  EXPECT_EQ(dtstream_fillBuffer(s, &target), 0u);  // no fillBuffer: 0, code in the status
  EXPECT_EQ(s->status, QVB_E_NOT_IMPLEMENTED);
  dtstream_abort(s);
  EXPECT_EQ(dtstream_fillBuffer(s, nullptr), 0u);
  EXPECT_EQ(s->status, QVB_E_BAD_ARG);
  dtstream_destroy(s);  // a kind without destroy: only the front end's memory
}

TEST(StreamCreate, AllocationFailures) {
  auto data = pattern(16);
  qvtest::allocFailSweep([&] {
    DTBuffer b{16, data.data()};
    DTStream* s = nullptr;
    DRESULT r = dtstream_createBufferStream(&b, 0, &s);
    if (r != QVB_OK) return r;
    DTStream* clone = nullptr;
    // A failed clone falls through to the two destroy calls, so the original is released in either
    // case and the sweep still gets the clone's code.
    r = dtstream_clone(s, &clone);
    dtstream_destroy(clone);
    dtstream_destroy(s);
    return r;
  });
  qvtest::allocFailSweep([&] {
    DTStream* s = nullptr;
    DRESULT r = dtstream_createChunkStream(&s);
    if (r != QVB_OK) return r;
    // Gathering needs the internal buffer: a failure there is reported by
    // the lock, and the same lock succeeds later.
    add(s, data, 0, 3);
    r = readN(s, 8).r;
    // An allocation failure is returned unchanged so that the sweep can see it, but the stream
    // must be destroyed first.
    if (r == QVB_E_NO_MEMORY) {
      dtstream_destroy(s);
      return r;
    }
    dtstream_destroy(s);
    // Three of eight bytes are present, so "more data" is the answer when no allocation failed. It
    // is turned into QVB_OK so that the sweep counts the run as a success.
    return r == QVB_E_STREAM_MORE_DATA ? QVB_OK : r;
  });
}

}  // namespace
