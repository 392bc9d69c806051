// Safe file write: temporary file beside the destination, fsync, the
// destination's permissions, rename over it; removal on any failure.
//
// What is hard: the temporary must be created exclusively (never reuse or
// follow a file someone else put there) with no wider permissions than the
// destination has at any moment, so the bits are set right after the
// create, before a byte is written; a new destination gets what a plain
// create gives (0666 less the umask, which the exclusive open applies).
// A close can report a deferred write error, so it is checked before the
// rename. The folder is synced after the rename so that the new name
// survives a power cut; that last sync is best effort (some file systems
// refuse it) because the replacement has already happened.
#include "qvf/osil/oslsafewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::osl {

struct SafeWrite {
  oslfile* file;   // the temporary, open for writing
  char* tempPath;  // owned
  char* destPath;  // owned; symbolic links resolved
  char* folder;    // owned; the destination's folder, synced after the rename
};

namespace {

constexpr int kNameTries = 64;
constexpr std::size_t kNameKept = 64;
constexpr char kTempMark[] = ".qvtmp-";

char* copyString(const char* s, std::size_t extra = 0) {
  const std::size_t n = std::strlen(s);
  auto* c = static_cast<char*>(oslmem_alloc(n + 1 + extra));
  if (c) std::memcpy(c, s, n + 1);
  return c;
}

// The path the rename must replace: the target of a symbolic link (when it
// resolves), else the path as given.
char* resolveDestination(const char* dest) {
  struct stat st;
  if (lstat(dest, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(dest, nullptr)) {
      char* c = copyString(real);
      std::free(real);
      return c;
    }
  }
  return copyString(dest);
}

// Length of the folder part of a path, separator included (0: the current folder).
std::size_t folderLength(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::size_t(slash - path) + 1 : 0;
}

// "dir/" of a path as its own string ("." for a bare name).
char* folderOf(const char* path) {
  const std::size_t n = folderLength(path);
  char* folder = static_cast<char*>(oslmem_alloc(n + 2));
  if (!folder) return nullptr;
  if (n == 0) {
    folder[0] = '.';
    folder[1] = 0;
  } else {
    std::memcpy(folder, path, n);
    folder[n] = 0;
  }
  return folder;
}

void syncFolder(const char* folder) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Makes "<folder>/.<name>.qvtmp-<pid>-<n>" exclusively (a hidden name, so
// that no gallery scan meets a half-written picture; the destination's name
// cut to kNameKept bytes, so that a long one still leaves room); the fd, or
// -1 with *temp null (-2 when memory ran out).
int createTemporary(const char* dest, char** temp) {
  static unsigned counter = 0;
  *temp = nullptr;
  const std::size_t folder = folderLength(dest);
  std::size_t kept = std::strlen(dest + folder);
  if (kept > kNameKept) kept = kNameKept;
  // '.', the kept name, the mark, pid and counter (at most 10 + 1 + 10 digits).
  const std::size_t room = folder + 1 + kept + sizeof(kTempMark) + 24;
  auto* name = static_cast<char*>(oslmem_alloc(room));
  if (!name) return -2;
  std::memcpy(name, dest, folder);
  name[folder] = '.';
  std::memcpy(name + folder + 1, dest + folder, kept);
  const std::size_t base = folder + 1 + kept;
  for (int i = 0; i < kNameTries; ++i) {
    std::snprintf(name + base, room - base, "%s%u-%u", kTempMark, unsigned(getpid()), ++counter);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      *temp = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  oslmem_free(name);
  return -1;
}

// Wraps the temporary's descriptor as an oslfile handle (closed by
// oslfile_close like any other).
oslfile* wrapDescriptor(int fd, const char* path) {
  auto* h = static_cast<oslfile*>(oslmem_alloc(sizeof(oslfile)));
  if (!h) return nullptr;
  h->path = copyString(path);
  h->flags = OSLFILE_WRITE | OSLFILE_BINARY;
  h->fp = h->path ? fdopen(fd, "wb") : nullptr;
  if (!h->fp) {
    oslmem_free(h->path);
    oslmem_free(h);
    return nullptr;
  }
  return h;
}

void freeRecord(SafeWrite* w) {
  oslmem_free(w->tempPath);
  oslmem_free(w->destPath);
  oslmem_free(w->folder);
  oslmem_free(w);
}

}  // namespace

DRESULT safeWriteBegin(const char* dest, SafeWrite** out) {
  if (out) *out = nullptr;
  if (!dest || !out || !*dest) return QVB_E_BAD_ARG;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(SafeWrite), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* w = static_cast<SafeWrite*>(mem);
  w->destPath = resolveDestination(dest);
  w->folder = w->destPath ? folderOf(w->destPath) : nullptr;
  if (!w->folder) {
    freeRecord(w);
    return QVB_E_NO_MEMORY;
  }
  struct stat st;
  const bool exists = stat(w->destPath, &st) == 0;
  // A folder or device is never replaced, nor a file we may not write
  // (a plain open for writing would be refused too).
  if (exists && (!S_ISREG(st.st_mode) || access(w->destPath, W_OK) != 0)) {
    freeRecord(w);
    return QVB_E_FILE_OPEN;
  }
  const int fd = createTemporary(w->destPath, &w->tempPath);
  if (fd < 0) {
    freeRecord(w);
    return fd == -2 ? QVB_E_NO_MEMORY : QVB_E_FILE_OPEN;
  }
  // The destination's bits before the first byte; its owner and group when
  // the system lets us (it does for our own files and for root).
  if (exists) {
    [[maybe_unused]] const int owned = fchown(fd, st.st_uid, st.st_gid);
    if (fchmod(fd, st.st_mode & 07777) != 0) {
      close(fd);
      unlink(w->tempPath);
      freeRecord(w);
      return QVB_E_FILE_OPEN;
    }
  }
  w->file = wrapDescriptor(fd, w->tempPath);
  if (!w->file) {
    close(fd);
    unlink(w->tempPath);
    freeRecord(w);
    return QVB_E_NO_MEMORY;
  }
  *out = w;
  return QVB_OK;
}

oslfile* safeWriteFile(SafeWrite* w) { return w ? w->file : nullptr; }

const char* safeWriteTempPath(const SafeWrite* w) { return w ? w->tempPath : nullptr; }

DRESULT safeWriteCommit(SafeWrite* w) {
  if (!w) return QVB_E_BAD_ARG;
  FILE* fp = w->file->fp;
  DRESULT r = QVB_OK;
  if (std::fflush(fp) != 0) r = QVB_E_FILE_FLUSH;
  else if (std::ferror(fp)) r = QVB_E_FILE_WRITE;
  else if (fsync(fileno(fp)) != 0) r = QVB_E_FILE_FLUSH;
  // Closing may report a write the system deferred.
  const int closed = std::fclose(fp);
  w->file->fp = nullptr;
  oslfile_close(w->file);
  w->file = nullptr;
  if (r == QVB_OK && closed != 0) r = QVB_E_FILE_WRITE;
  if (r == QVB_OK && std::rename(w->tempPath, w->destPath) != 0) r = QVB_E_FILE_WRITE;
  if (r == QVB_OK) syncFolder(w->folder);
  else unlink(w->tempPath);
  freeRecord(w);
  return r;
}

void safeWriteDiscard(SafeWrite* w) {
  if (!w) return;
  oslfile_close(w->file);
  unlink(w->tempPath);
  freeRecord(w);
}

}  // namespace qv::osl
