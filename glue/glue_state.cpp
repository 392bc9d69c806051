// The glue's process-wide state. The exported configuration globals are
// written only here, under one lock so that they always agree with each
// other; the glue itself reads the atomic depth word.
#include "glue/glue_state.h"

#include <mutex>

#include "glue/quorvex_glue.h"

// These four start with the values of kDepth16, as g_depth starts at 16; change them together.
int32_t DEFAULT_SKIA_CONFIG = 4;
int32_t DEFAULT_DUVO_CONFIG = 0x21;
int32_t SCREEN_CACHE_ONE_PIXEL_SIZE = 2;
uint8_t GENABLE_32BIT_BITMAP_CONFIG = 0;

namespace qv::glue {

#ifdef QV_JAVA_FD_FIELD
const char* const kFdFieldName = QV_JAVA_FD_FIELD;
#else
const char* const kFdFieldName = "descriptor";
#endif

namespace {

constexpr DepthConfig kDepth16{16, 4, 0x21, 2, false};
constexpr DepthConfig kDepth32{32, 6, 0x1004, 4, true};

std::atomic<std::int32_t> g_depth{16};
// Taken by setDepth only; depthSnapshot reads g_depth without it.
std::mutex g_depthWriters;

// Width in the high half, height in the low: 320 x 480 packs to 0x014001E0.
constexpr std::uint32_t packBox(std::uint16_t w, std::uint16_t h) { return (std::uint32_t{w} << 16) | h; }
std::atomic<std::uint32_t> g_displayBox{packBox(320, 480)};

// Indexed by the value of CancelFlag, so a fourth flag needs a larger array.
std::atomic<std::uint8_t> g_cancel[3];

pthread_mutex_t g_workMutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<std::uint8_t>& cancelByte(CancelFlag f) { return g_cancel[static_cast<int>(f)]; }

}  // namespace

bool depthConfigOf(std::int32_t depth, DepthConfig* out) {
  if (depth != 16 && depth != 32) return false;
  *out = depth == 32 ? kDepth32 : kDepth16;
  return true;
}

DepthConfig depthSnapshot() {
  DepthConfig c;
  // The result can be ignored because g_depth holds only 16 or 32: setDepth turns other values
  // away before its store.
  depthConfigOf(g_depth.load(std::memory_order_acquire), &c);
  return c;
}

bool setDepth(std::int32_t depth) {
  DepthConfig c;
  if (!depthConfigOf(depth, &c)) return false;
  // Without the lock, two switches at once could interleave and leave g_depth at 32 beside the
  // globals of 16.
  std::lock_guard<std::mutex> guard(g_depthWriters);
  g_depth.store(depth, std::memory_order_release);
  std::atomic_ref<int32_t>(DEFAULT_SKIA_CONFIG).store(c.skiaConfig, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(DEFAULT_DUVO_CONFIG).store(c.duvoConfig, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(SCREEN_CACHE_ONE_PIXEL_SIZE).store(c.pixelBytes, std::memory_order_relaxed);
  std::atomic_ref<uint8_t>(GENABLE_32BIT_BITMAP_CONFIG).store(c.is32Bit ? 1 : 0, std::memory_order_relaxed);
  return true;
}

DisplayBox displayBox() {
  const std::uint32_t v = g_displayBox.load(std::memory_order_relaxed);
  // The signed casts turn a stored 40000 into -25536, which displayBoxUsable refuses.
  return {static_cast<std::int16_t>(v >> 16), static_cast<std::int16_t>(v & 0xFFFF)};
}

void setDisplayBox(jint width, jint height) {
  g_displayBox.store(packBox(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)),
                     std::memory_order_relaxed);
}

void requestCancel(CancelFlag f) { cancelByte(f).store(1, std::memory_order_relaxed); }
void clearCancel(CancelFlag f) { cancelByte(f).store(0, std::memory_order_relaxed); }
// One exchange reads and clears, so a request can't slip in between the two and be lost.
bool consumeCancel(CancelFlag f) { return cancelByte(f).exchange(0, std::memory_order_relaxed) != 0; }

pthread_mutex_t& workMutex() { return g_workMutex; }

JavaRefs& javaRefs() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static JavaRefs refs;
  return refs;
}

}  // namespace qv::glue
