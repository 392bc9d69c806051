/* Sessions opened from a Kivo object: the first screens come from the
 * object's preview, and the main picture's index is rebuilt from the
 * object's compressed index instead of scanned.
 *
 * Common rules of the calls below:
 * - Only image type 1 (JPEG) is accepted: 15 for another.
 * - verify 1 checks that the object belongs to the main picture (its
 *   size, and the Adler-32 of the first entropy bytes of a baseline
 *   picture): 9 when it does not. verify 0 accepts any object; above 1: 4.
 * - A missing entry of the object gives 7; inconsistent fields 16.
 * - The session keeps nothing of the DTKivo: the caller may destroy it
 *   right after the call.
 * - On failure the openers leave *out null and nothing allocated; on an
 *   existing session nothing of the object is installed (flag 0x40 stays
 *   clear), and a session that renders answers 8. */
#ifndef QV_DUVO_KIVO_H
#define QV_DUVO_KIVO_H

#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

QV_BEGIN_DECLS

/* A session on the main picture of `stream` (the caller's) with the
 * object's preview; a null stream gives a session on the preview alone,
 * of the preview's size. 3 without object or out. */
QV_API DRESULT duvo_createSessionWithKivo(DTStream* stream, int32_t type, const DTKivo* kivo, uint32_t verify,
                                          DTSession** out);
/* With an image: duvo_setSourceImage(session, image, type), then the
 * object's preview for it (a session whose picture is not read by the
 * random-access JPEG decoder gives 5). Without: the preview becomes the
 * session's picture (verify is not applied). A failure after the picture
 * was replaced leaves the session showing the new picture without the
 * object. */
QV_API DRESULT duvo_setSourceImageWithKivo(DTSession* session, DTStream* image, int32_t type, const DTKivo* kivo,
                                           uint32_t verify);
/* Sessions over a buffer (read in place: it must outlive the session;
 * prefetch off), a file handle (the caller's, read from its current
 * position: it must stay open while the session lives) or a path (prefetch
 * on for both); the session owns the stream it opened. A null buffer, handle or path gives a session on
 * the preview alone. */
QV_API DRESULT duvo_kivoNewSessionWithBuffer(DTBuffer* buffer, int32_t type, const DTKivo* kivo, uint32_t verify,
                                             DTSession** out);
QV_API DRESULT duvo_kivoNewSessionWithFileHandle(oslfile* handle, int32_t type, const DTKivo* kivo,
                                                 uint32_t verify, DTSession** out);
QV_API DRESULT duvo_kivoNewSessionWithFile(const char* path, int32_t type, const DTKivo* kivo, uint32_t verify,
                                           DTSession** out);

QV_END_DECLS

#ifdef __cplusplus
namespace qv::api {
/* How kivoSetupSessionSource installs the preview on a session in the slot:
 * beside its main picture, or as its picture. */
inline constexpr uint32_t kKivoBesideMain = 0;
inline constexpr uint32_t kKivoAsSource = 1;
/* Installs the object's preview and indexes. An empty slot gets a new
 * session on the preview (destroyed again on failure, the slot null). */
DRESULT kivoSetupSessionSource(DTSession** slot, const DTKivo* kivo, uint32_t verify, uint32_t mode);
}  // namespace qv::api
#endif

#endif
