// The bit writer: stuffing, padding, window trades (including short windows
// from the stream), and the byte-exact re-emission of real entropy data,
// byte by byte and through output_copyBits at random phases and lengths,
// into a buffer stream, a 32 KiB file stream and a stream of short windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bits_test_util.h"
#include "qvb/base/bitstream/outputbitstream.h"
#include "qvb/base/bitstream/outputbitstream_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using bitstest::pullBit;
using bitstest::Reference;

// A write-only stream kind that grants windows of scripted lengths (the
// last length repeats), answering 1539 when a window is short. Each window
// is its own exact heap block, so ASan sees any write past it.
struct WindowKind {
  std::vector<std::uint32_t> lengths;
  std::size_t next = 0;
  std::unique_ptr<std::uint8_t[]> window;
  std::vector<std::uint8_t> out;
  std::uint32_t locks = 0;
  std::uint32_t busyAt = 0;  // this lock (1-based) answers 1537 without a window

  explicit WindowKind(std::vector<std::uint32_t> l) : lengths(std::move(l)) {}

  static WindowKind* self(void* impl) { return static_cast<WindowKind*>(impl); }
  static DRESULT writeLock(void* impl, std::uint32_t n, std::uint8_t** data, std::uint32_t* len) {
    WindowKind* k = self(impl);
    std::uint32_t l = k->lengths[k->next < k->lengths.size() ? k->next : k->lengths.size() - 1];
    ++k->locks;
    if (k->locks == k->busyAt) {
      *data = nullptr;
      *len = 0;
      return QVB_E_STREAM_MORE_DATA;
    }
    ++k->next;
    if (l > n) l = n;
    k->window.reset(new std::uint8_t[l ? l : 1]);
    *data = l ? k->window.get() : nullptr;
    *len = l;
    return l < n ? QVB_E_STREAM_END : QVB_OK;
  }
  static void writeRelease(void* impl, std::uint32_t written) {
    WindowKind* k = self(impl);
    k->out.insert(k->out.end(), k->window.get(), k->window.get() + written);
  }
  static DRESULT ok(void*) { return QVB_OK; }
  static DRESULT skip(void*, std::uint32_t) { return QVB_OK; }
  static DRESULT tell(void* impl, std::uint32_t* p) {
    *p = std::uint32_t(self(impl)->out.size());
    return QVB_OK;
  }
  static void remaining(void*, std::uint32_t* n) { *n = 0; }

  DTStream* open() {
    DTStreamOps ops{};
    ops.writeLock = writeLock;
    ops.writeRelease = writeRelease;
    ops.writeCommit = ok;
    ops.flush = ok;
    ops.skip = skip;
    ops.tell = tell;
    ops.remainingSize = remaining;
    DTStream* s = nullptr;
    EXPECT_EQ(dtstream_create(&ops, this, &s), QVB_OK);
    return s;
  }
};

struct StreamPtr {
  DTStream* s = nullptr;
  ~StreamPtr() { dtstream_destroy(s); }
};

TEST(OutputBitstream, StuffingPaddingAndOffsets) {
  WindowKind k({10240});
  StreamPtr sp{k.open()};
  output_bitstream w{};
  ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
  EXPECT_EQ(w.windowLength, 10240u);
  EXPECT_EQ(w.lockSize, 10240u);
  for (std::uint32_t b : {0x12u, 0xFFu, 0x34u}) output_flush_byte(&w, b);
  EXPECT_EQ(w.index, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(w.window, w.window + 4),
            (std::vector<std::uint8_t>{0x12, 0xFF, 0x00, 0x34}));
  w.accumulator = 0x5;  // pending bits 101
  w.pending = 3;
  EXPECT_EQ(output_get_bitoffset(&w), 4u * 8 + 3);
  output_flush(&w);
  EXPECT_EQ(w.window[4], 0xA0);
  EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
  EXPECT_EQ(k.out, (std::vector<std::uint8_t>{0x12, 0xFF, 0x00, 0x34, 0xA0}));
}

TEST(OutputBitstream, WindowTradesAndShortWindows) {
  // a 10,240-byte window is traded once the index passes 8,192
  {
    WindowKind k({10240});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
    for (int i = 0; i < 8192; ++i) output_flush_byte(&w, 0x11);
    EXPECT_EQ(output_check_buffer(&w), QVB_OK);
    EXPECT_EQ(w.index, 8192u);
    output_flush_byte(&w, 0x22);
    EXPECT_EQ(output_check_buffer(&w), QVB_OK);
    EXPECT_EQ(w.index, 0u);
    EXPECT_EQ(k.out.size(), 8193u);
    EXPECT_EQ(k.locks, 2u);
  }
  // the stream gives a shorter second window: its length is taken over, so
  // writing to the 2,048-byte margin stays inside it (ASan)
  {
    WindowKind k({10240, 3000});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
    for (int i = 0; i < 9000; ++i) output_flush_byte(&w, 0x33);
    ASSERT_EQ(output_check_buffer(&w), QVB_OK);
    EXPECT_EQ(w.windowLength, 3000u);
    for (int i = 0; i < 900; ++i) output_flush_byte(&w, 0xFF);  // 1,800 bytes
    ASSERT_EQ(output_check_buffer(&w), QVB_OK);
    EXPECT_EQ(w.index, 0u);
    EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
    EXPECT_EQ(k.out.size(), 9000u + 1800u);
  }
  // windows under 2,048 bytes: 1539, at init and at a trade
  {
    WindowKind k({1000});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    EXPECT_EQ(init_output_bitstream(&w, sp.s), QVB_E_STREAM_END);
    EXPECT_EQ(init_output_bitstream2(&w, sp.s, 16384), QVB_E_STREAM_END);
    // the refused windows were handed back: the stream takes a new lock
    std::uint8_t* p = nullptr;
    std::uint32_t len = 0;
    EXPECT_EQ(dtstream_writeLock(sp.s, 10, &p, &len), QVB_OK);
  }
  {
    WindowKind k({10240, 1000});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
    w.index = 9000;
    EXPECT_EQ(output_check_buffer(&w), QVB_E_STREAM_END);
    EXPECT_EQ(w.windowLength, 1000u);
    EXPECT_EQ(output_check_buffer(&w), QVB_E_STREAM_END);
    EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
  }
  {
    WindowKind k({4096});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    ASSERT_EQ(init_output_bitstream2(&w, sp.s, 4096), QVB_OK);
    EXPECT_EQ(w.lockSize, 4096u);
    EXPECT_EQ(w.windowLength, 4096u);
  }
}

// The expected output: the reference's data bytes stuffed again, markers
// put back where the input had them.
std::vector<std::uint8_t> restuff(const Reference& ref, std::size_t dataBytes) {
  std::vector<std::uint8_t> v;
  for (std::size_t k = 0; k < dataBytes; ++k) {
    v.push_back(ref.bytes[k]);
    if (ref.bytes[k] == 0xFF) v.push_back(ref.marker[k]);
  }
  return v;
}

enum class Sink { kBuffer, kFile, kShortWindows };

// Runs `emit` against a writer over the chosen stream kind and returns the
// bytes the stream received.
template <class Emit>
std::vector<std::uint8_t> writeThrough(Sink sink, std::uint32_t lockSize, Emit&& emit) {
  output_bitstream w{};
  if (sink == Sink::kShortWindows) {
    WindowKind k({lockSize, 2048, 5000, 2100});
    StreamPtr sp{k.open()};
    EXPECT_EQ(init_output_bitstream2(&w, sp.s, lockSize), QVB_OK);
    emit(w);
    EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
    return k.out;
  }
  if (sink == Sink::kBuffer) {
    DTBuffer buf{0, nullptr};
    StreamPtr sp;
    EXPECT_EQ(dtstream_createBufferStream(&buf, 0, &sp.s), QVB_OK);
    EXPECT_EQ(init_output_bitstream2(&w, sp.s, lockSize), QVB_OK);
    emit(w);
    EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
    std::uint32_t end = 0;
    dtstream_tell(sp.s, &end);
    std::vector<std::uint8_t> out(buf.data, buf.data + end);
    dtstream_destroy(sp.s);
    sp.s = nullptr;
    oslmem_free(buf.data);
    return out;
  }
  const std::string path = qvtest::scratchPath("bitwriter.bin");
  StreamPtr sp;
  EXPECT_EQ(dtstream_createFileStreamEx(path.c_str(), 18, 32768, &sp.s), QVB_OK);
  EXPECT_EQ(init_output_bitstream2(&w, sp.s, lockSize), QVB_OK);
  emit(w);
  EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
  EXPECT_EQ(dtstream_writeFlush(sp.s), QVB_OK);
  dtstream_destroy(sp.s);
  sp.s = nullptr;
  auto out = qvtest::readFile(path);
  std::remove(path.c_str());
  return out;
}

// Room beyond the usual margin (an encoder asks for its worst MCU): the
// window is traded only when fewer bytes are left, and a window that
// cannot hold the room answers 1539 with nothing written.
TEST(OutputBitstream, EnsureRoomTradesOnlyWhenShortOfIt) {
  {
    WindowKind k({10240});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
    for (int i = 0; i < 10240 - 4180; ++i) output_flush_byte(&w, 0x11);
    ASSERT_EQ(output_ensure_room(&w, 4180), QVB_OK);  // exactly the room left: kept
    EXPECT_EQ(w.index, 10240u - 4180u);
    EXPECT_EQ(k.locks, 1u);
    for (int i = 0; i < 2090; ++i) output_flush_byte(&w, 0xFF);  // fills it to the end (ASan)
    EXPECT_EQ(w.index, 10240u);
    EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
    EXPECT_EQ(k.out.size(), 10240u);
  }
  {
    WindowKind k({10240});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
    for (int i = 0; i < 10240 - 4179; ++i) output_flush_byte(&w, 0x11);
    ASSERT_EQ(output_check_buffer(&w), QVB_OK);  // the usual margin is still there
    EXPECT_EQ(k.locks, 1u);
    ASSERT_EQ(output_ensure_room(&w, 4180), QVB_OK);  // one byte short: traded
    EXPECT_EQ(k.locks, 2u);
    EXPECT_EQ(w.index, 0u);
    EXPECT_EQ(k.out.size(), 10240u - 4179u);
  }
  {
    WindowKind k({10240, 4000});
    StreamPtr sp{k.open()};
    output_bitstream w{};
    ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
    w.index = 7000;
    EXPECT_EQ(output_ensure_room(&w, 4180), QVB_E_STREAM_END);  // new window too short
    EXPECT_EQ(w.windowLength, 4000u);
    EXPECT_EQ(w.index, 0u);
    EXPECT_EQ(output_ensure_room(&w, 4180), QVB_E_STREAM_END);  // and stays refused
    EXPECT_EQ(output_check_buffer(&w), QVB_OK);  // while the usual margin fits
    EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
    EXPECT_EQ(k.out.size(), 7000u);
  }
}

TEST(OutputBitstream, ReemitsEntropyDataByteForByte) {
  int files = 0;
  for (const auto& name : bitstest::entropyFixtures()) {
    const auto jpeg = qvtest::readFile(qvtest::fixturePath(name));
    std::size_t segStart = 0, segEnd = 0;
    const auto seg = bitstest::entropySegment(jpeg, &segStart, &segEnd);
    if (seg.empty()) continue;
    ++files;
    SCOPED_TRACE(name);
    const Reference ref(seg, 8);
    const std::size_t dataBytes = ref.bytes.size() - 8;
    const auto want = restuff(ref, dataBytes);
    // the restuffed reference is the file's own segment, spliced back whole
    ASSERT_EQ(want, seg);
    for (Sink sink : {Sink::kBuffer, Sink::kFile, Sink::kShortWindows}) {
      SCOPED_TRACE(int(sink));
      // byte by byte: the bytes the reader delivers, markers written as an
      // encoder with restarts would write them
      const auto out = writeThrough(sink, 10240, [&](output_bitstream& w) {
        inputStream r;
        inputStreamInit(&r, 1);
        inputStreamSetBuffer(&r, seg.data(), std::uint32_t(seg.size()));
        for (std::size_t k = 0; k < dataBytes; ++k) {
          if (k % 1000 == 0) ASSERT_EQ(output_check_buffer(&w), QVB_OK);
          std::uint32_t b = 0;
          for (int i = 0; i < 8; ++i) b = (b << 1) | std::uint32_t(pullBit(&r, seg.size()));
          if (b == 0xFF && ref.marker[k]) {
            w.window[w.index++] = 0xFF;
            w.window[w.index++] = ref.marker[k];
          } else {
            output_flush_byte(&w, b);
          }
        }
        output_flush(&w);
      });
      ASSERT_EQ(out, want);
      // spliced into the file's headers, it is the file again
      ASSERT_EQ(out.size(), segEnd - segStart);
      EXPECT_EQ(std::memcmp(out.data(), jpeg.data() + segStart, out.size()), 0);
    }
  }
  if (files == 0) QV_MISSING_ORACLE("no JPEG fixtures");
}

// output_copyBits in pieces of random lengths (small and long) from a
// reader at any bit phase into a writer at any phase equals the same bits
// put one at a time: the unstuffed data restuffed (markers become stuffing).
TEST(OutputBitstream, CopyBitsAtRandomPhasesAndLengths) {
  int files = 0;
  std::mt19937 rng(31);
  for (const auto& name : bitstest::entropyFixtures()) {
    const auto seg = bitstest::entropySegment(qvtest::readFile(qvtest::fixturePath(name)));
    if (seg.empty()) continue;
    ++files;
    SCOPED_TRACE(name);
    const Reference ref(seg, 8);
    const std::size_t dataBytes = ref.bytes.size() - 8;
    std::vector<std::uint8_t> want;
    for (std::size_t k = 0; k < dataBytes; ++k) {
      want.push_back(ref.bytes[k]);
      if (ref.bytes[k] == 0xFF) want.push_back(0);
    }
    const std::uint32_t totalBits = std::uint32_t(dataBytes * 8);
    for (Sink sink : {Sink::kBuffer, Sink::kShortWindows}) {
      for (std::uint32_t maxPiece : {12u, 3000u, 200000u}) {
        SCOPED_TRACE(testing::Message() << int(sink) << " " << maxPiece);
        const auto out = writeThrough(sink, 4096, [&](output_bitstream& w) {
          inputStream r;
          inputStreamInit(&r, 1);
          inputStreamSetBuffer(&r, seg.data(), std::uint32_t(seg.size()));
          std::uint32_t done = 0;
          while (done < totalBits) {
            ASSERT_EQ(output_check_buffer(&w), QVB_OK);
            std::uint32_t n = rng() % 3 == 0 ? rng() % 9 : rng() % maxPiece;
            if (n > totalBits - done) n = totalBits - done;
            ASSERT_EQ(output_copyBits(&w, &r, n), QVB_OK);
            done += n;
            ASSERT_EQ(output_get_bitoffset(&w) % 8, done % 8);
            ASSERT_EQ(inputStreamGetBitOffset(&r), ref.rawBit(done)) << done;
          }
        });
        ASSERT_EQ(out.size(), want.size());
        ASSERT_EQ(out, want);
      }
    }
  }
  if (files == 0) QV_MISSING_ORACLE("no JPEG fixtures");
}

TEST(OutputBitstream, CopyBitsPastTheReadersDataLoadsZeros) {
  const std::vector<std::uint8_t> src = {0xAB, 0xFF, 0x00, 0xCD};
  std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[src.size()]);
  std::memcpy(mem.get(), src.data(), src.size());
  inputStream r;
  inputStreamInit(&r, 1);
  inputStreamSetBuffer(&r, mem.get(), std::uint32_t(src.size()));
  WindowKind k({10240});
  StreamPtr sp{k.open()};
  output_bitstream w{};
  ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
  ASSERT_EQ(output_copyBits(&w, &r, 4), QVB_OK);
  ASSERT_EQ(output_copyBits(&w, &r, 4 + 8 * 6), QVB_OK);
  EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
  EXPECT_EQ(k.out, (std::vector<std::uint8_t>{0xAB, 0xFF, 0x00, 0xCD, 0, 0, 0, 0}));
}

}  // namespace

namespace {

// A trade whose new lock answers 1537 leaves the writer without a window;
// calling again must lock again, not report the end of the stream.
TEST(OutputBitstream, TradeRepeatedAfterMoreDataLocksAgain) {
  WindowKind k({10240});
  k.busyAt = 2;
  StreamPtr sp{k.open()};
  output_bitstream w{};
  ASSERT_EQ(init_output_bitstream(&w, sp.s), QVB_OK);
  for (int i = 0; i < 9000; ++i) output_flush_byte(&w, 0x44);
  EXPECT_EQ(output_check_buffer(&w), QVB_E_STREAM_MORE_DATA);
  EXPECT_EQ(w.window, nullptr);
  ASSERT_EQ(output_check_buffer(&w), QVB_OK);
  EXPECT_EQ(w.index, 0u);
  output_flush_byte(&w, 0x55);
  EXPECT_EQ(close_output_bitstream(&w), QVB_OK);
  ASSERT_EQ(k.out.size(), 9001u);
  EXPECT_EQ(k.out.back(), 0x55);
  EXPECT_EQ(k.locks, 3u);
}

}  // namespace
