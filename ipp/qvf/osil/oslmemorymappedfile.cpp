// Read-only, private mapping of a whole file. Every failure path goes
// through unmapFile on the half-built record, so nothing is left open.
// DTBuffer sizes are 32-bit: files of 4 GiB and more are refused rather
// than mapped short.
#include "qvf/osil/oslmemorymappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

// Hands out a whole file as memory: a successful map gives the caller a heap record of descriptor,
// address and size, asBuffer lends its bytes, and unmapFile releases the mapping, descriptor and
// record, so borrowed buffers must be finished with first.
int32_t oslmemorymappedfile_platformSupported(void) { return 1; }

DRESULT oslmemorymappedfile_memoryMapFile(const char* path, oslmemorymappedfile** out) {
  if (!path || !out) return QVB_E_BAD_ARG;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(oslmemorymappedfile), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* m = static_cast<oslmemorymappedfile*>(block);
  m->address = nullptr;
  m->fd = -1;
  m->fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (m->fd < 0) {
    oslmemorymappedfile_unmapFile(m);
    return QVB_E_FILE_OPEN;
  }
  struct stat st;
  if (::fstat(m->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    oslmemorymappedfile_unmapFile(m);
    return QVB_E_FILE_OPEN;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // mmap rejects a zero length, so an empty file stops here; 4294967295 bytes still pass,
  // 4294967296 do not.
  if (size == 0 || size > UINT32_MAX) {
    oslmemorymappedfile_unmapFile(m);
    return QVB_E_NOT_AVAILABLE;
  }
  m->address = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, m->fd, 0);
  if (m->address == MAP_FAILED) {
    oslmemorymappedfile_unmapFile(m);
    return QVB_E_NOT_AVAILABLE;
  }
  // Filled in only once the mapping exists; *out is likewise written only on success, so after an
  // error the caller's pointer keeps its old value.
  m->size = static_cast<size_t>(size);
  *out = m;
  return QVB_OK;
}

DRESULT oslmemorymappedfile_asBuffer(const oslmemorymappedfile* mapping, DTBuffer* buffer) {
  if (!mapping || !buffer) return QVB_E_BAD_ARG;
  buffer->size = static_cast<uint32_t>(mapping->size);
  // The pages are PROT_READ, so a write through this non-const pointer faults.
  buffer->data = static_cast<uint8_t*>(mapping->address);
  return QVB_OK;
}

void oslmemorymappedfile_unmapFile(oslmemorymappedfile* mapping) {
  if (!mapping) return;
  // Null means mmap was never reached, MAP_FAILED that it refused; neither may go to munmap.
  if (mapping->address && mapping->address != MAP_FAILED) ::munmap(mapping->address, mapping->size);
  if (mapping->fd >= 0) ::close(mapping->fd);
  oslmem_free(mapping);
}
