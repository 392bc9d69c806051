// oslfile: stdio files behind a small handle. The only subtle piece is the
// mode string, built from the flag table below; the handle keeps a full copy
// of the path (not a truncated one) so that a clone opens the same file.
#include "qvf/osil/oslfile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile_testhook.h"
#include "qvf/osil/oslmem.h"

namespace {

qv::testhook::FileWriteHook gWriteHook = nullptr;

// At most three letters and the terminator.
struct ModeString {
  char text[4] = {};
};

constexpr ModeString modeFor(std::uint32_t flags) {
  ModeString m;
  int n = 0;
  const bool rd = flags & OSLFILE_READ;
  const bool wr = flags & OSLFILE_WRITE;
  if (rd && wr) {
    m.text[n++] = (flags & OSLFILE_KEEP) ? 'r' : 'w';
    m.text[n++] = '+';
  } else if (rd) {
    m.text[n++] = 'r';
  } else if (wr) {
    m.text[n++] = 'w';
  }
  const bool text = (flags & OSLFILE_TEXT) && !(flags & OSLFILE_BINARY);
  m.text[n++] = text ? 't' : 'b';
  return m;
}

constexpr bool sameMode(const ModeString& m, const char* s) {
  int i = 0;
  for (; s[i]; ++i)
    if (m.text[i] != s[i]) return false;
  return m.text[i] == 0;
}

static_assert(sameMode(modeFor(0x11), "rb"));
static_assert(sameMode(modeFor(0x22), "wt"));
static_assert(sameMode(modeFor(0x1011), "rb"));
static_assert(sameMode(modeFor(0x1012), "wb"));
static_assert(sameMode(modeFor(0x3), "w+b"));
static_assert(sameMode(modeFor(0x1003), "r+b"));

// glibc ignores 't'; other C libraries may reject it. Text and binary are
// the same on this platform, so the letter is dropped before fopen.
void platformMode(const ModeString& m, char out[4]) {
  int j = 0;
  for (int i = 0; m.text[i]; ++i)
    if (m.text[i] != 't') out[j++] = m.text[i];
  out[j] = 0;
}

DRESULT openInto(const char* path, std::uint32_t flags, oslfile** out) {
  if (!path || !out) return QVB_E_BAD_ARG;
  auto* h = static_cast<oslfile*>(oslmem_alloc(sizeof(oslfile)));
  if (!h) return QVB_E_NO_MEMORY;
  const std::size_t len = std::strlen(path);
  h->path = static_cast<char*>(oslmem_alloc(len + 1));
  if (!h->path) {
    oslmem_free(h);
    return QVB_E_NO_MEMORY;
  }
  std::memcpy(h->path, path, len + 1);
  h->flags = flags;
  char mode[4];
  platformMode(modeFor(flags), mode);
  h->fp = std::fopen(path, mode);
  if (!h->fp) {
    oslmem_free(h->path);
    oslmem_free(h);
    return QVB_E_FILE_OPEN;
  }
  *out = h;
  return QVB_OK;
}

}  // namespace

DRESULT oslfile_open(const char* path, uint32_t flags, oslfile** out) {
  return openInto(path, flags, out);
}

DRESULT oslfile_clone(const oslfile* handle, oslfile** out) {
  if (!handle || !out) return QVB_E_BAD_ARG;
  if ((handle->flags & OSLFILE_WRITE) && !(handle->flags & OSLFILE_KEEP))
    return QVB_E_NOT_IMPLEMENTED;
  return openInto(handle->path, handle->flags, out);
}

void oslfile_close(oslfile* handle) {
  if (!handle) return;
  if (handle->fp) std::fclose(handle->fp);
  oslmem_free(handle->path);
  oslmem_free(handle);
}

uint32_t oslfile_read(oslfile* handle, void* buffer, uint32_t n) {
  if (!handle || !handle->fp || !buffer) return 0;
  return static_cast<uint32_t>(std::fread(buffer, 1, n, handle->fp));
}

uint32_t oslfile_write(oslfile* handle, const void* buffer, uint32_t n) {
  if (!handle || !handle->fp || !buffer) return 0;
  if (gWriteHook) {
    const uint32_t allowed = gWriteHook(n);
    if (allowed < n) n = allowed;
  }
  return static_cast<uint32_t>(std::fwrite(buffer, 1, n, handle->fp));
}

DRESULT oslfile_seek(oslfile* handle, int32_t offset, int32_t origin) {
  if (!handle || !handle->fp) return QVB_E_BAD_ARG;
  int whence = SEEK_SET;
  if (origin == OSLFILE_SEEK_CURRENT) whence = SEEK_CUR;
  else if (origin == OSLFILE_SEEK_END) whence = SEEK_END;
  return ::fseeko(handle->fp, off_t(offset), whence) == 0 ? QVB_OK : QVB_E_FILE_SEEK;
}

DRESULT oslfile_pos(oslfile* handle, uint32_t* out) {
  if (!handle || !handle->fp || !out) return QVB_E_BAD_ARG;
  // 64-bit position (off_t is 64 bits on every target, see CMakeLists.txt);
  // one the 32-bit out-parameter cannot hold is refused, not wrapped.
  const off_t p = ::ftello(handle->fp);
  if (p < 0 || uint64_t(p) > UINT32_MAX) return QVB_E_FILE_SEEK;
  *out = static_cast<uint32_t>(p);
  return QVB_OK;
}

uint32_t oslfile_size(oslfile* handle) {
  if (!handle || !handle->fp) return 0;
  fpos_t saved;
  if (std::fgetpos(handle->fp, &saved) != 0) return 0;
  off_t size = 0;
  if (::fseeko(handle->fp, 0, SEEK_END) == 0) size = ::ftello(handle->fp);
  std::fsetpos(handle->fp, &saved);
  // A file of 4 GiB or more reads as UINT32_MAX, never as its size modulo
  // 4 GiB; the entries that take a path refuse such files before reading.
  if (size <= 0) return 0;
  return uint64_t(size) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

int32_t oslfile_eof(oslfile* handle) {
  if (!handle || !handle->fp) return 0;
  return std::feof(handle->fp) ? 1 : 0;
}

DRESULT oslfile_flush(oslfile* handle) {
  if (!handle || !handle->fp) return QVB_E_BAD_ARG;
  return std::fflush(handle->fp) == 0 ? QVB_OK : QVB_E_FILE_FLUSH;
}

DRESULT oslfile_remove(const char* path) {
  if (!path) return QVB_E_BAD_ARG;
  return std::remove(path) == 0 ? QVB_OK : QVB_E_FILE_DELETE;
}

namespace qv::testhook {

void setFileWriteHook(FileWriteHook hook) { gWriteHook = hook; }

}  // namespace qv::testhook
