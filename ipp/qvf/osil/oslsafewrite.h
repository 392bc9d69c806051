// Safe file write: the one way this library replaces a user's file, in place
// or at a new path. Internal C++ header (not exported).
//
// The bytes go to a fresh temporary file in the destination's folder (so
// the final rename stays on one file system); the commit flushes it to the
// device (fsync), gives it the destination's permission bits and renames it
// over the destination, then syncs the folder. A failure anywhere, or a
// discard, removes the temporary: the destination is either untouched or
// wholly replaced, never half written, even when the process dies midway
// (a kill leaves at most a stray temporary beside it, never a damaged
// destination).
//
// Stepped writers keep the record across calls: begin in the first step,
// write through safeWriteFile() (a plain oslfile handle, which a file
// DTStream can wrap), commit in the step that finishes, discard on abort.
//
//   qv::osl::SafeWrite* w = nullptr;
//   if (DRESULT r = qv::osl::safeWriteBegin(path, &w); r != QVB_OK) return r;
//   ... write through qv::osl::safeWriteFile(w) ...
//   return ok ? qv::osl::safeWriteCommit(w) : (qv::osl::safeWriteDiscard(w), err);
//
// A destination that is a symbolic link is resolved: the link stays and its
// target is replaced. Other hard links of the destination keep the old
// contents (a rename makes a new file).
#ifndef OSLSAFEWRITE_H
#define OSLSAFEWRITE_H

#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

namespace qv::osl {

struct SafeWrite;

// Creates the temporary file beside `dest` (which may not exist yet: the
// new file then gets the permissions a plain create would give it).
// -255; 3 for a null argument; 2305 when the temporary cannot be made
// (missing folder, no permission); 6 when memory runs out.
DRESULT safeWriteBegin(const char* dest, SafeWrite** out);

// The temporary's handle, open for binary writing; it stays the record's
// (never close it). Null for a null record.
oslfile* safeWriteFile(SafeWrite* w);

// The temporary's path (for tests and messages); null for a null record.
const char* safeWriteTempPath(const SafeWrite* w);

// Flushes, syncs, sets the permissions, closes and renames the temporary
// over the destination. Always ends the record. -255; 2308 when an earlier
// write failed or the rename is refused, 2312 when the flush or sync fails
// (the temporary is then removed and the destination untouched); 3 for a
// null record.
DRESULT safeWriteCommit(SafeWrite* w);

// Closes and removes the temporary and ends the record; null is accepted.
void safeWriteDiscard(SafeWrite* w);

}  // namespace qv::osl

#endif
