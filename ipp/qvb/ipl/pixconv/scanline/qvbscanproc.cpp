/* The scanline processor object: five words, a context and the four
 * callbacks a sequential decoder calls. Nothing here is hard; the only trap
 * is the constructor's argument order (destroy comes second), which differs
 * from the record's field order. */
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

DRESULT qvbscanproc_create(void* context, QvbScanProcDestroyFunc destroy, QvbScanProcProcessFunc process,
                           QvbScanProcStartFunc start, QvbScanProcFinishFunc finish, QvbScanProc** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!destroy) return QVB_E_BAD_ARG;
  QvbScanProc* p = nullptr;
  if (oslmem_allocReset(sizeof *p, reinterpret_cast<void**>(&p)) != QVB_OK) return QVB_E_NO_MEMORY;
  p->context = context;
  p->process = process;
  p->start = start;
  p->finish = finish;
  p->destroy = destroy;
  *out = p;
  return QVB_OK;
}

void qvbscanproc_destroy(QvbScanProc* object) {
  if (!object) return;
  object->destroy(object->context);
  oslmem_free(object);
}
