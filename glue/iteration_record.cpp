// The iteration record's life and its input holders (see
// iteration_record.h): creation and look-up through the handle table, the
// stream, MPO and picture-source holders, opening a source with the Kivo
// object first, and releaseResource.
//
// What is hard: the release order. The iterator may still reference a
// source's session and write into an image, so it goes first; sources read
// the file bytes and the thumbnail in place, so they go before those; the
// Java references need the JNI environment and go last.
#include "glue/iteration_record.h"

#include <time.h>

#include <cstring>

#include "glue/handle_table.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_kivo.h"
#include "qvb/api/duvo_open.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvf/osil/oslmem.h"

namespace qv::glue {

namespace {

// Counts records between a successful createIterObj and releaseResource. Relaxed order is enough
// because nothing else is published through the number.
std::atomic<std::int32_t> g_liveRecords{0};

// Destroys what a field holds and clears the field.
template <typename T, typename Destroy>
void drop(T*& field, Destroy&& destroy) {
  // The destroy call runs even when the field is already null, so each function or lambda passed
  // in must accept null. Clearing the field afterwards makes a second drop of it harmless.
  destroy(field);
  field = nullptr;
}

}  // namespace

// The stepped descriptor read (owned by the loads, iteration_load.cpp).
void destroyDescriptorSource(DescriptorSource* source);

// Reads the monotonic clock, so differences stay valid when the wall clock is changed; the value
// is no date. Seconds are widened to 64 bits before the multiplication, since a 32-bit product
// would overflow after about 24.8 days. For example, 5 s and 250000000 ns give 5250.
std::int64_t getTimeMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Null comes back both for a null text and when memory runs out, so a caller that must tell them
// apart checks its argument first. The copy is from oslmem_alloc and must go back through
// oslmem_free, as releaseResource does with the record's paths.
char* copyString(const char* text) {
  if (!text) return nullptr;
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(oslmem_alloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// ---- holders ----

namespace {

// A holder of `format` whose stream `open` makes (its result kept).
template <typename Open>
StreamHolder* openedHolder(std::int32_t format, Open&& open) {
  // Null means only that the holder could not be allocated. A failed open still returns a holder,
  // with a null stream and the reason in openResult, so callers must look at both.
  StreamHolder* holder = newObject<StreamHolder>();
  if (!holder) return nullptr;
  holder->format = format;
  holder->openResult = open(&holder->stream);
  if (holder->openResult != QVB_OK) holder->stream = nullptr;
  return holder;
}

}  // namespace

StreamHolder* createPathStreamHolder(const char* path, std::uint32_t mode) {
  std::int32_t format = kFormatUnknown;
  // Of the extensions, only JPS is believed; any other result becomes unknown, which makes
  // openImageSource determine the type from the stream instead.
  if (duvo_getImageTypeFromExt(path, &format) != QVB_OK || format != kFormatJps) format = kFormatUnknown;
  return openedHolder(
      format, [path, mode](DTStream** out) { return dtstream_createFileStreamEx(path, mode, DUVO_FILE_WINDOW, out); });
}

StreamHolder* createBufferStreamHolder(DTBuffer* bytes, std::int32_t format) {
  return openedHolder(format, [bytes](DTStream** out) { return dtstream_createBufferStream(bytes, 0, out); });
}

StreamHolder* createBorrowedStreamHolder(DTStream* stream, std::int32_t format) {
  StreamHolder* holder = openedHolder(format, [stream](DTStream** out) {
    *out = stream;
    // A null stream still yields a holder, one that carries QVB_E_BAD_ARG as its open result.
    return stream ? QVB_OK : QVB_E_BAD_ARG;
  });
  if (holder) holder->borrowed = true;
  return holder;
}

void destroyStreamHolder(StreamHolder* holder) {
  if (!holder) return;
  // A borrowed stream stays with its lender; only the holder itself is freed.
  if (!holder->borrowed) dtstream_destroy(holder->stream);
  deleteObject(holder);
}

// Hands out the stream rewound to its start. Type detection, the Kivo reads and session creation
// share one stream, so each must fetch it here rather than continue where the previous reader
// stopped.
DTStream* holderStream(StreamHolder* holder) {
  if (!holder || !holder->stream) return nullptr;
  dtstream_seek(holder->stream, 0);
  return holder->stream;
}

namespace {

// Takes ownership of the holder at once: it ends up inside the returned MpoHolder or is destroyed
// on failure, so the caller must not free it either way. A null holder is reported as lack of
// memory, the only reason the create functions return one.
MpoHolder* mpoHolderOver(StreamHolder* holder, DRESULT* result) {
  if (!holder) {
    *result = QVB_E_NO_MEMORY;
    return nullptr;
  }
  DTMpoSession* session = nullptr;
  DTStream* stream = holderStream(holder);
  *result = stream ? dtmposession_createFromMpoStream(&session, stream) : holder->openResult;
  MpoHolder* mpo = *result == QVB_OK ? newObject<MpoHolder>() : nullptr;
  if (!mpo) {
    // The session opened but the MpoHolder could not be allocated, so the success code has to be
    // replaced before null is returned.
    if (*result == QVB_OK) *result = QVB_E_NO_MEMORY;
    dtmposession_destroy(session);
    destroyStreamHolder(holder);
    return nullptr;
  }
  mpo->session = session;
  mpo->holder = holder;
  return mpo;
}

}  // namespace

MpoHolder* createMpoHolderFromBuffer(DTBuffer* bytes, DRESULT* result) {
  return mpoHolderOver(createBufferStreamHolder(bytes, kFormatUnknown), result);
}

MpoHolder* createMpoHolderFromPath(const char* path, DRESULT* result) {
  return mpoHolderOver(createPathStreamHolder(path, kStreamModeRead), result);
}

void destroyMpoHolder(MpoHolder* mpo) {
  if (!mpo) return;
  // The session was created over the holder's stream, so it goes before the stream does.
  dtmposession_destroy(mpo->session);
  destroyStreamHolder(mpo->holder);
  deleteObject(mpo);
}

// ---- picture sources ----

ImageSource* createImageSource(StreamHolder* holder, bool borrowed) {
  ImageSource* source = newObject<ImageSource>();
  if (!source) {
    // An owned holder is consumed even on failure, which spares the caller a clean-up; a borrowed
    // one is left untouched.
    if (!borrowed) destroyStreamHolder(holder);
    return nullptr;
  }
  source->holder = holder;
  source->borrowedHolder = borrowed;
  return source;
}

namespace {

// A session over the stream whose picture the Kivo object describes,
// checked to belong to it (verify 1).
DRESULT createSessionWithKivo(DTStream* stream, std::int32_t format, DTKivo* kivo, DTSession** out) {
  return duvo_createSessionWithKivo(stream, format, kivo, 1, out);
}

}  // namespace

// Opens in stages: settle the format, optionally fetch the Kivo object, create a session, then
// read its information. Lack of memory ends the work at whichever stage it occurs; other failures
// in the early stages fall through to the next one.
DRESULT openImageSource(ImageSource* source, bool kivoFirst) {
  if (!source || !source->holder || !source->holder->stream) return QVB_E_BAD_ARG;
  StreamHolder* holder = source->holder;
  if (holder->format == kFormatUnknown) {
    std::int32_t type = kFormatUnknown;
    const DRESULT found = duvo_getImageType(holderStream(holder), &type);
    if (found == QVB_E_NO_MEMORY) return found;
    if (found == QVB_OK) holder->format = type;
  }
  // A Kivo object kept from an earlier call is reused, and formats other than JPEG are not asked
  // for one.
  if (kivoFirst && holder->format == kFormatJpeg && !source->kivo) {
    std::uint32_t has = 0;
    DRESULT r = duvo_hasKivo(holderStream(holder), &has);
    if (r == QVB_OK && has) {
      DTKivo* kivo = nullptr;
      r = duvo_getKivo(holderStream(holder), &kivo);
      if (r == QVB_OK) source->kivo = kivo;
    }
    if (r == QVB_E_NO_MEMORY) return r;
  }
  if (holder->format == kFormatUnknown) return source->openResult;
  // A placeholder failure: without a Kivo object it stays in place and leads into the plain
  // session creation below.
  source->openResult = QVB_E_NOT_IMPLEMENTED;
  if (source->session) return QVB_OK;
  if (source->kivo) {
    source->openResult = createSessionWithKivo(holderStream(holder), holder->format, source->kivo, &source->session);
    if (source->openResult == QVB_E_NO_MEMORY) return source->openResult;
  }
  // Reached with a failure code either because there was no Kivo object or because its session was
  // refused. Both cases fall back to a session from the stream alone, rewound again by
  // holderStream.
  if (source->openResult != QVB_OK) {
    source->session = nullptr;
    source->openResult = duvo_createSession(holderStream(holder), holder->format, &source->session);
  }
  if (source->openResult != QVB_OK) {
    source->session = nullptr;
    return source->openResult;
  }
  // Without its information a session still renders; only a lack of
  // memory fails the opening.
  const DRESULT described = duvo_getSourceImageInfo(source->session, &source->info);
  if (described != QVB_OK) source->info = nullptr;
  return described == QVB_E_NO_MEMORY ? described : source->openResult;
}

DRESULT createRawImageSource(DTImage* image, ImageSource** out) {
  *out = nullptr;
  if (!image) return QVB_E_BAD_ARG;
  ImageSource* source = newObject<ImageSource>();
  if (!source) return QVB_E_NO_MEMORY;
  source->openResult = duvo_newSessionWithRaw(image, &source->session);
  if (source->openResult != QVB_OK) {
    const DRESULT r = source->openResult;
    // Nothing but the source itself is owned yet, so freeing the object is enough; after the
    // session exists, destroyImageSource is needed.
    deleteObject(source);
    return r;
  }
  const DRESULT described = duvo_getSourceImageInfo(source->session, &source->info);
  if (described != QVB_OK) source->info = nullptr;
  if (described == QVB_E_NO_MEMORY) {
    destroyImageSource(source);
    return described;
  }
  *out = source;
  return QVB_OK;
}

void destroyImageSource(ImageSource* source) {
  if (!source) return;
  duvo_destroyImageInfo(source->info);
  destroyMpoHolder(source->mpo);
  // The session goes before the holder whose stream it was opened on, and before the Kivo object
  // it may have been created with.
  duvo_destroySession(source->session);
  if (!source->borrowedHolder) destroyStreamHolder(source->holder);
  duvo_destroyKivo(source->kivo);
  deleteObject(source);
}

// Answers 0 for a missing source, missing information or a failed read, so 0 cannot be told from a
// field that really holds 0.
std::intptr_t sourceInfoField(const ImageSource* source, std::int32_t field) {
  std::intptr_t value = 0;
  if (!source || !source->info || duvo_getImageInfoField(source->info, field, &value) != QVB_OK) return 0;
  return value;
}

// ---- images ----

void destroyOwnedImage(DTImage*& image) {
  util_destroyImage(image);
  image = nullptr;
}

DRESULT createBitmapImage(ITEROBJ* r, std::int32_t width, std::int32_t height, std::int32_t mode) {
  destroyBitmapImage(r);
  const android::QuorvexBitmap::BitmapInfo info = r->bitmap.getBitmapInfo();
  // The product is formed in 64 bits so that a large height cannot wrap past the check. With 400
  // bytes per scanline, a height of 50 needs 20000 bytes; a buffer of 19999 is refused.
  if (!info.buffer || width < 1 || height < 1 || info.scanlineBytes < 1 ||
      std::int64_t{height} * info.scanlineBytes > info.bufferBytes) {
    return QVB_E_BAD_ARG;
  }
  DTBuffer* view = newObject<DTBuffer>();
  if (!view) return QVB_E_NO_MEMORY;
  view->size = static_cast<std::uint32_t>(info.bufferBytes);
  view->data = info.buffer;
  DTImage* image = nullptr;
  const DRESULT result =
      util_createImage(view, width, height, static_cast<std::uint32_t>(info.scanlineBytes), mode, &image);
  if (result != QVB_OK) {
    // Only the view is freed here; the pixels it points to belong to the record's bitmap.
    deleteObject(view);
    return result;
  }
  r->bitmapImage = image;
  // Adds two for a successful creation; destroyBitmapImage subtracts the same two, and the amounts
  // must change together.
  android::g_newCount.fetch_add(2, std::memory_order_relaxed);
  return QVB_OK;
}

void destroyBitmapImage(ITEROBJ* r) {
  DTImage* image = r->bitmapImage;
  if (!image) return;
  if (image->buffer) {
    // Detaches the pixels first, so that destroying the image cannot free memory owned by the
    // embedded bitmap.
    image->buffer->data = nullptr;
    image->buffer->size = 0;
  }
  util_destroyImage(image);
  r->bitmapImage = nullptr;
  android::g_newCount.fetch_sub(2, std::memory_order_relaxed);
}

// ---- the record ----

ITEROBJ* createIterObj() {
  ITEROBJ* record = newObject<ITEROBJ>();
  if (!record) return nullptr;
  record->handle = handles().add(record, HandleKind::kIteration);
  // Handle 0 is what lookupRecord treats as null, so a record without a real handle would be
  // unreachable and is given up.
  if (record->handle == 0) {
    deleteObject(record);
    return nullptr;
  }
  g_liveRecords.fetch_add(1, std::memory_order_relaxed);
  return record;
}

ITEROBJ* lookupRecord(jint handle, jint* code) {
  if (handle == 0) {
    *code = kIterNullHandle;
    return nullptr;
  }
  // The id goes to the table as unsigned, so a negative Java value such as -1 is looked up as
  // 4294967295. Asking for the iteration kind keeps ids of other kinds from being cast to a
  // record.
  auto* record = static_cast<ITEROBJ*>(handles().get(static_cast<std::uint32_t>(handle), HandleKind::kIteration));
  if (!checkSign(record)) {
    *code = kIterBadHandle;
    return nullptr;
  }
  *code = kIterOk;
  return record;
}

// Undoes a load but keeps the record, its handle, its paths, the embedded bitmap and settings such
// as colour depth and degree, so the same record can load again. Fields are cleared as they go,
// which makes repeated calls harmless.
void releaseLoadResources(JNIEnv* env, ITEROBJ* r) {
  // The iterator first: it may still reference the sessions and images.
  drop(r->iterator, duvo_destroyIterator);
  drop(r->mpoStream, destroyStreamHolder);
  drop(r->secondSource, destroyImageSource);
  drop(r->source, destroyImageSource);
  // The images: the MPO images and the output image own their bytes, the
  // bitmap image's bytes belong to the embedded buffer.
  destroyOwnedImage(r->mpoImages[0]);
  destroyOwnedImage(r->mpoImages[1]);
  destroyOwnedImage(r->outputImage);
  destroyBitmapImage(r);
  // The bytes, files and Java references.
  drop(r->descriptorStream, destroyDescriptorSource);
  drop(r->fileBytes, util_destroyBuffer);
  r->bytesRead = 0;
  r->readCursor = nullptr;
  drop(r->thumbnail, duvo_destroyBuffer);
  drop(r->readBuffer, [](ReadBuffer* b) {
    if (b) oslmem_free(b->data);
    deleteObject(b);
  });
  auto deleteGlobal = [env](jobject ref) {
    if (ref && env) env->DeleteGlobalRef(ref);
  };
  drop(r->arrayRef, deleteGlobal);
  drop(r->file, [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  drop(r->streamRef, deleteGlobal);
  r->width = r->height = 0;
  r->progressive = r->halfHeight = r->halfWidth = false;
  // -1 marks no chosen picture. Choices do not survive a new load, since they were checked against
  // the old file's picture count.
  r->mpoIndex[0] = r->mpoIndex[1] = -1;
  r->mpoCounter = 0;
}

void releaseResource(JNIEnv* env, ITEROBJ* record) {
  if (!checkSign(record)) return;
  ITEROBJ* r = record;
  // The handle is retired before anything is torn down, so a later look-up of this id no longer
  // finds the record.
  handles().remove(r->handle, HandleKind::kIteration);
  // Stopped before the output streams are closed; the second drop in releaseLoadResources then
  // finds a null field.
  drop(r->iterator, duvo_destroyIterator);
  // The encode's output: its stream, then the temporary (never the target).
  drop(r->outputStream, destroyStreamHolder);
  drop(r->outStream, dtstream_destroy);
  drop(r->outFile, qv::osl::safeWriteDiscard);
  releaseLoadResources(env, r);
  // Freed only after releaseLoadResources has destroyed the bitmap image, whose view points into
  // these pixels.
  r->bitmap.free();
  drop(r->path, oslmem_free);
  drop(r->outputPath, oslmem_free);
  r->magicFirst = 0;
  r->magicLast = 0;
  deleteObject(r);
  g_liveRecords.fetch_sub(1, std::memory_order_relaxed);
}

std::int32_t liveIterObjCount() { return g_liveRecords.load(std::memory_order_relaxed); }

}  // namespace qv::glue
