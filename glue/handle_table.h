// Handles of the glue's own objects (picture records, iteration records,
// QuorvexBitmap objects) as Java ints.
//
// A Java int cannot hold a 64-bit pointer, and a raw address cannot tell a
// live object from a freed, foreign or mistyped one. So every object gets an
// id from one locked table: low bits the slot index + 1 (never 0), high bits
// the slot's generation, which changes each time the slot is freed. An id
// whose slot has moved on, holds another kind, or was never issued reads as
// no object. Ids stay positive.
#ifndef QV_GLUE_HANDLE_TABLE_H
#define QV_GLUE_HANDLE_TABLE_H

#include <array>
#include <cstdint>
#include <mutex>

namespace qv::glue {

enum class HandleKind : std::uint8_t { kNone = 0, kPicture = 1, kIteration = 2, kQuorvexBitmap = 3 };

template <unsigned IndexBits>
class HandleTableOf {
  static_assert(IndexBits >= 2 && IndexBits <= 24, "index field out of range");

 public:
  // Slots: the index field holds 1 .. 2^IndexBits - 1.
  static constexpr std::uint32_t kCapacity = (1u << IndexBits) - 1;
  static constexpr std::uint32_t kGenerationMask = (1u << (31 - IndexBits)) - 1;

  HandleTableOf() {
    for (std::uint32_t i = 0; i < kCapacity; ++i) free_[i] = kCapacity - 1 - i;
    freeCount_ = kCapacity;
  }
  HandleTableOf(const HandleTableOf&) = delete;
  HandleTableOf& operator=(const HandleTableOf&) = delete;

  // A new id for `object`, or 0 when the table is full or the object null.
  std::uint32_t add(void* object, HandleKind kind) {
    if (!object || kind == HandleKind::kNone) return 0;
    std::lock_guard<std::mutex> g(lock_);
    if (freeCount_ == 0) return 0;
    const std::uint32_t index = free_[--freeCount_];
    Slot& s = slots_[index];
    s.object = object;
    s.kind = kind;
    return idOf(index, s.generation);
  }

  // The object of a live id of this kind, or null.
  void* get(std::uint32_t id, HandleKind kind) const {
    std::lock_guard<std::mutex> g(lock_);
    const Slot* s = find(id, kind);
    return s ? s->object : nullptr;
  }

  // Forgets a live id and returns its object (null when it is not live or
  // of another kind); the id and every copy of it turn stale.
  void* remove(std::uint32_t id, HandleKind kind) {
    std::lock_guard<std::mutex> g(lock_);
    Slot* s = const_cast<Slot*>(find(id, kind));
    if (!s) return nullptr;
    void* object = s->object;
    s->object = nullptr;
    s->kind = HandleKind::kNone;
    s->generation = (s->generation + 1) & kGenerationMask;
    free_[freeCount_++] = static_cast<std::uint32_t>(s - slots_.data());
    return object;
  }

  std::uint32_t liveCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return kCapacity - freeCount_;
  }

 private:
  struct Slot {
    void* object = nullptr;
    std::uint32_t generation = 0;
    HandleKind kind = HandleKind::kNone;
  };

  static std::uint32_t idOf(std::uint32_t index, std::uint32_t generation) {
    return (generation << IndexBits) | (index + 1);
  }

  const Slot* find(std::uint32_t id, HandleKind kind) const {
    const std::uint32_t field = id & kCapacity;
    if (field == 0 || (id >> 31) != 0) return nullptr;
    const Slot& s = slots_[field - 1];
    if (s.kind != kind || s.kind == HandleKind::kNone || (id >> IndexBits) != s.generation) return nullptr;
    return &s;
  }

  mutable std::mutex lock_;
  std::array<Slot, kCapacity> slots_{};
  std::array<std::uint32_t, kCapacity> free_{};
  std::uint32_t freeCount_ = 0;
};

// The process-wide table: 16,383 live objects at a time.
using HandleTable = HandleTableOf<14>;
HandleTable& handles();

}  // namespace qv::glue

#endif
