// Resume helpers: the one convention every resumable function of the library
// follows over a qvbcrt frame record. Internal C++ header (not exported).
//
// A resumable function may return 1537 (more data needed) from the middle of
// its work; its caller calls it again later with the same record and the
// function continues at the same point. The rules:
//
//  1. State that must survive a suspension lives in a struct owned at the
//     function's level (ResumeFrame::state), never in C++ locals: locals are
//     gone after a return. Load what you need from the struct at entry and
//     store it back once a unit of work is complete, so a suspension in the
//     middle of a unit redoes the unit from its start.
//  2. The level is raised on entry and lowered on EVERY return, including a
//     1537 suspension (the ResumeFrame destructor does it), so the index
//     stays within 0..7 however often the function is resumed.
//  3. On suspension the label is kept, so the next call resumes there.
//  4. On completion or failure the label and saved word are cleared and the
//     level's state struct is freed (unless handed on with disown()); the
//     deeper levels are reset as well, so a fresh start never meets a stale
//     inner label. An abandoned suspension is freed by qvbcrt_destroy.
//
// Shape of a resumable function:
//
//   struct ReadState { uint32_t i; uint8_t* rows; };
//   void destroyReadState(void* p) {        // frees what the struct owns
//     auto* s = static_cast<ReadState*>(p);
//     oslmem_free(s->rows);
//     oslmem_free(s);
//   }
//   DRESULT readAll(qvbcrt* crt, DTStream* in) {
//     qvb::ResumeFrame f(crt);
//     if (!f.ok()) return f.enterError();
//     ReadState* st = nullptr;
//     if (DRESULT r = f.state(&st, destroyReadState); r != QVB_OK) return f.finish(r);
//     QVB_RESUME_BEGIN(f);
//     QVB_AWAIT(f, readHeader(crt, in));       // a nested resumable call
//     for (st->i = 0; st->i < 4; ++st->i)
//       QVB_AWAIT(f, readRow(in, st, st->i));  // a call that may return 1537
//     QVB_RESUME_END(f);
//     return f.finish(QVB_OK);
//   }
//
// QVB_AWAIT stores a label (its source line), runs the call, and on any
// result other than -255 returns: 1537 as a suspension, anything else as a
// failure. A resumed call jumps straight back to the QVB_AWAIT it left from
// (a switch over the label): hence no C++ local with an initialiser may be
// declared between QVB_RESUME_BEGIN and QVB_RESUME_END outside a nested
// block (the compiler refuses the jump), which enforces rule 1. Two
// QVB_AWAITs on one source line are refused as duplicate case labels.
#ifndef QVBRESUME_H
#define QVBRESUME_H

#include "qvb/base/qvbcrt.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qvb {

class ResumeFrame {
 public:
  // Enters the next level. ok() is false when the record is null or all
  // levels are taken; the record is then untouched.
  explicit ResumeFrame(qvbcrt* crt) : crt_(crt) {
    if (!crt_ || crt_->level < -1 || crt_->level >= QVBCRT_LEVELS - 1) {
      crt_ = nullptr;
      err_ = crt ? QVB_E_WRONG_STATE : QVB_E_BAD_ARG;
      return;
    }
    level_ = ++crt_->level;
    if (crt_->labels[level_] == 0) resetFrom(level_);  // fresh start: nothing stale below
  }
  // Leaves the level: runs on every return.
  ~ResumeFrame() {
    if (crt_) crt_->level = level_ - 1;
  }
  ResumeFrame(const ResumeFrame&) = delete;
  ResumeFrame& operator=(const ResumeFrame&) = delete;

  bool ok() const { return crt_ != nullptr; }
  DRESULT enterError() const { return err_; }
  int32_t level() const { return level_; }
  int32_t label() const { return crt_->labels[level_]; }
  void setLabel(int32_t label) { crt_->labels[level_] = label; }
  bool resumed() const { return label() != 0; }
  uintptr_t& saved() { return crt_->saved[level_]; }

  // The level's state struct: on a fresh start a zeroed T owned at this
  // level (freed by `destroy`, which must free what T owns and T itself);
  // when resuming, the struct of the earlier call. 6 when memory is short.
  template <class T>
  DRESULT state(T** out, qvbcrt_destroyFn destroy = qvbcrt_genericDestroyer) {
    if (void* have = crt_->resources[level_]; have && resumed()) {
      *out = static_cast<T*>(have);
      return QVB_OK;
    }
    dropResource(level_);
    void* mem = nullptr;
    if (oslmem_allocReset(sizeof(T), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
    crt_->resources[level_] = mem;
    crt_->destroy[level_] = destroy;
    *out = static_cast<T*>(mem);
    return QVB_OK;
  }
  // Hands the level's resource on: it is no longer freed by the record.
  void* disown() {
    void* r = crt_->resources[level_];
    crt_->resources[level_] = nullptr;
    crt_->destroy[level_] = nullptr;
    return r;
  }

  // The return path of QVB_AWAIT: a suspension keeps the label, anything
  // else ends the function.
  DRESULT stop(DRESULT r) { return r == QVB_E_STREAM_MORE_DATA ? suspend(r) : finish(r); }
  DRESULT suspend(DRESULT r) { return r; }
  // Completion (-255, -254) or failure: clears this level and the ones below.
  DRESULT finish(DRESULT r) {
    resetFrom(level_);
    return r;
  }

 private:
  void dropResource(int32_t level) {
    void* res = crt_->resources[level];
    qvbcrt_destroyFn destroy = crt_->destroy[level];
    crt_->resources[level] = nullptr;
    crt_->destroy[level] = nullptr;
    if (res && destroy) destroy(res);
  }
  void resetFrom(int32_t level) {
    for (int32_t l = QVBCRT_LEVELS - 1; l >= level; --l) {
      dropResource(l);
      crt_->labels[l] = 0;
      crt_->saved[l] = 0;
    }
  }

  qvbcrt* crt_;
  int32_t level_ = -1;
  DRESULT err_ = QVB_OK;
};

}  // namespace qvb

#define QVB_RESUME_BEGIN(frame) \
  switch ((frame).label()) {    \
    case 0:

#define QVB_AWAIT(frame, call)                                    \
  do {                                                            \
    (frame).setLabel(__LINE__);                                   \
    [[fallthrough]];                                              \
    case __LINE__: {                                              \
      const DRESULT qvbAwaitResult_ = (call);                     \
      if (qvbAwaitResult_ != QVB_OK) return (frame).stop(qvbAwaitResult_); \
    }                                                             \
  } while (0)

// Ends the resumable section; an unknown label (a corrupted record) fails.
#define QVB_RESUME_END(frame)                    \
    break;                                       \
    default:                                     \
      return (frame).finish(QVB_E_WRONG_STATE);  \
  }

#endif
