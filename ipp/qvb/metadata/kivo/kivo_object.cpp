// The Kivo object from its parts: the template check of the preview, the
// preview's full index, and the container tree in stored order; also the
// options record, the size estimate and the version query.
//
// What is hard: the object is exported, so any caller's preview reaches
// fmkrv_makeKivo. Only the entropy data of the preview is stored and the
// reader rebuilds the header from the template, so a preview whose header
// is not exactly that template (or that is too short to hold it, or does
// not end in EOI) is refused: it would decode with tables it was not coded
// with. Sizes are checked before anything is serialised: the record's
// 3-byte data size and the storage cap.
#include <cstring>

#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/metadata/kivo/kivo_io.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvb/metadata/kivo/kivo_preview.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

using namespace qv::kivo;

// Option 5 gives the default JPEG quality 85, that is 75 + 2 * 5.
constexpr std::uint32_t kDefaultOption = 5;
// First size that no longer fits three bytes: 2^24 - 1 is the largest data size that record bytes
// 15 to 17 can carry.
constexpr std::uint32_t kRecordDataLimit = 1u << 24;  // the record's 3-byte field

// The preview's full index blob, from a lojpeg decoder over it.
DRESULT previewIndex(const DTBuffer* preview, DTBuffer* blob) {
  // Copies only the size and pointer, so the caller's const descriptor is not handed to the
  // stream; the JPEG bytes themselves are shared.
  DTBuffer view = *preview;
  DTStream* stream = nullptr;
  DRESULT r = dtstream_createBufferStream(&view, 0, &stream);
  if (r != QVB_OK) return r;
  LojpegDecoder* decoder = nullptr;
  r = lojpeg_createDecoder(stream, nullptr, 0, &decoder);
  if (r == QVB_OK) {
    r = lojpeg_prepareDecoder(decoder, nullptr);
    // An unexpected end while preparing is tolerated and the index is still asked for; in that
    // case the result of lojpeg_getFullIndex decides.
    if (r == QVB_OK || r == QVB_E_UNEXPECTED_END) r = lojpeg_getFullIndex(decoder, blob);
  }
  lojpeg_destroyDecoder(decoder);
  dtstream_destroy(stream);
  return r;
}

// What buildTree needs, mostly borrowed: record points at an array on fmkrv_makeKivo's stack, data
// into the caller's preview, and index, checkWord and mainSize are the caller's and may be null.
// Only blob's bytes are freed by fmkrv_makeKivo.
struct Parts {
  std::uint32_t width, height, sampling, quality, checksum;
  DTBuffer record;  // 18 bytes
  DTBuffer data;    // view into the preview
  DTBuffer blob;
  const DTBuffer* index;
  const std::uint32_t* checkWord;
  const DTSize* mainSize;
};

// Issues the container calls in stored order, so moving a line changes the object's layout. The
// four lambdas share r: after the first failure each later call does nothing, and that first code
// is what comes back.
DRESULT buildTree(QvbContainer* k, const Parts& p) {
  DRESULT r = QVB_OK;
  // The array type takes exactly four characters plus the closing zero, so a tag of another length
  // does not compile.
  auto attr = [&](const char(&t)[5], std::uint32_t v) {
    if (r == QVB_OK) r = qvbcontainer_addAttribute(k, tag(t), v);
  };
  auto sub = [&](const char(&t)[5], const DTBuffer* b) {
    if (r == QVB_OK) r = qvbcontainer_addSubChunk(k, tag(t), b);
  };
  auto begin = [&](const char(&t)[5]) {
    if (r == QVB_OK) r = qvbcontainer_beginSuperChunk(k, tag(t));
  };
  auto end = [&](const char(&t)[5]) {
    if (r == QVB_OK) r = qvbcontainer_endSuperChunk(k, tag(t));
  };
  begin("KIVO");
  begin("META");
  attr("VERS", DUVO_KIVO_VERSION);
  sub("QVX0", &p.record);
  end("META");
  begin("QVX1");
  attr("WDTH", p.width);
  attr("HGHT", p.height);
  attr("WDEC", 0);
  attr("HDEC", 0);
  attr("QUAL", p.quality);
  attr("CSPC", p.sampling);
  sub("DATA", &p.data);
  end("QVX1");
  begin("QVI0");
  attr("CHKH", 0);
  attr("CHKL", dimensionCheck(p.width, p.height));
  sub("DATA", &p.blob);
  end("QVI0");
  begin("MAIN");
  // Without a main size both attributes are left out, not written as zero.
  if (p.mainSize) {
    attr("WDTH", std::uint32_t(p.mainSize->width));
    attr("HGHT", std::uint32_t(p.mainSize->height));
  }
  // The 32-bit checksum goes out as two 16-bit halves: 0x12345678 becomes CHKH 0x1234 and CHKL
  // 0x5678.
  attr("CHKH", p.checksum >> 16);
  attr("CHKL", p.checksum & 0xFFFF);
  attr("CLEN", DUVO_KIVO_CHECKSUM_BYTES);
  end("MAIN");
  // An index of size 0 counts as no index: the whole QVI1 chunk is dropped, and with it a check
  // word the caller may have passed.
  if (p.index && p.index->size) {
    begin("QVI1");
    if (p.checkWord) {
      attr("CHKH", *p.checkWord >> 16);
      attr("CHKL", *p.checkWord & 0xFFFF);
      attr("LSLS", 1);
    }
    sub("DATA", p.index);
    end("QVI1");
  }
  // The trailer's value is the sum of the preview data, index blob and record sizes: 1000 + 200 +
  // 18 gives 1218. It is added while KIVO is still open.
  if (r == QVB_OK) r = qvbcontainer_addTrailer(k, tag("QVX0"), p.data.size + p.blob.size + kRecordBytes);
  end("KIVO");
  return r;
}

// Serialises into a buffer of exactly the size the container reports. *out is set only after
// everything succeeded; on failure the buffer is destroyed here.
DRESULT storeTree(QvbContainer* k, DTKivo** out) {
  const std::uint32_t size = qvbcontainer_getCurrentStorageSize(k);
  // Checked before the allocation, and on the full size with chunk overhead, which the earlier
  // check in fmkrv_makeKivo does not count.
  if (size > DUVO_KIVO_MAX_SIZE) return QVB_E_NOT_SUPPORTED;
  DTBuffer* object = nullptr;
  DRESULT r = util_createBuffer(size, &object);
  if (r != QVB_OK) return r;
  DTBuffer view = *object;
  DTStream* stream = nullptr;
  r = dtstream_createBufferStream(&view, size, &stream);
  if (r == QVB_OK) r = qvbcontainer_storeContainer(k, stream);
  std::uint32_t written = 0;
  if (r == QVB_OK) r = dtstream_tell(stream, &written);
  dtstream_destroy(stream);
  // The reported size and the bytes really written must agree, or the object would end in bytes
  // that were never stored.
  if (r == QVB_OK && written != size) r = QVB_E_WRONG_STATE;
  if (r != QVB_OK) {
    util_destroyBuffer(object);
    return r;
  }
  *out = object;
  return QVB_OK;
}

}  // namespace

DRESULT fmkrv_makeKivo(const DTBuffer* preview, std::uint32_t quality, const DTBuffer* index,
                       const std::uint32_t* checkWord, const DTSize* mainSize, std::uint32_t checksum, DTKivo** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!preview || !preview->data || (index && index->size && !index->data)) return QVB_E_BAD_ARG;
  if (mainSize && (mainSize->width < 0 || mainSize->height < 0)) return QVB_E_BAD_ARG;
  const std::uint8_t* jpeg = preview->data;
  const std::uint32_t n = preview->size;
  // The length test has to come first: with n of 0 or 1, n - 2 would wrap round. The minimum is
  // 610 bytes: 607 of header, one of data, two of EOI.
  if (n < DUVO_KIVO_PREVIEW_OVERHEAD + 1 || jpeg[n - 2] != kMarker || jpeg[n - 1] != kEoi) return QVB_E_CORRUPT;
  Parts p{};
  // Size and sampling are read at the template's fixed offsets without parsing markers. They are
  // provisional until the memcmp below shows that the whole header is the template built from
  // these same values.
  p.width = getBE16(jpeg + kWidthOffset);
  p.height = getBE16(jpeg + kHeightOffset);
  p.sampling = (std::uint32_t(jpeg[kSamplingOffsets[0]]) << 16) | (std::uint32_t(jpeg[kSamplingOffsets[1]]) << 8) |
               jpeg[kSamplingOffsets[2]];
  p.quality = quality;
  p.checksum = checksum;
  std::uint8_t header[DUVO_KIVO_PREVIEW_HEADER_BYTES];
  if (!isPreviewSampling(p.sampling) || p.width == 0 || p.height == 0 || quality == 0 || quality > 100)
    return QVB_E_CORRUPT;
  buildPreviewHeader(p.width, p.height, quality, p.sampling, header);
  if (std::memcmp(header, jpeg, sizeof header) != 0) return QVB_E_CORRUPT;
  // Cannot wrap, since n is at least 610 here; that smallest preview gives a data size of 1.
  const std::uint32_t dataSize = n - DUVO_KIVO_PREVIEW_OVERHEAD;
  if (dataSize >= kRecordDataLimit) return QVB_E_NOT_SUPPORTED;
  // Summed in 64 bits, as two 32-bit sizes could wrap and pass the cap. It refuses hopeless input
  // before the preview is decoded for its index.
  if (std::uint64_t(n) + (index ? index->size : 0) > DUVO_KIVO_MAX_SIZE) return QVB_E_NOT_SUPPORTED;
  // The view starts after the header and stops before the EOI. The cast is needed because DTBuffer
  // holds a non-const pointer.
  p.data = DTBuffer{dataSize, const_cast<std::uint8_t*>(jpeg) + DUVO_KIVO_PREVIEW_HEADER_BYTES};
  p.index = index;
  p.checkWord = checkWord;
  p.mainSize = mainSize;

  // Multi-byte fields are big-endian. A data size of 70000 (0x011170) is stored in the last three
  // bytes as 01 11 70.
  std::uint8_t record[kRecordBytes];
  putBE16(record, p.width);
  putBE16(record + 2, p.height);
  putBE32(record + 4, checksum);
  putBE16(record + 8, dimensionCheck(p.width, p.height));
  record[10] = std::uint8_t(quality);
  record[11] = 0;
  record[12] = std::uint8_t(p.sampling >> 16);
  record[13] = std::uint8_t(p.sampling >> 8);
  record[14] = std::uint8_t(p.sampling);
  record[15] = std::uint8_t(dataSize >> 16);
  record[16] = std::uint8_t(dataSize >> 8);
  record[17] = std::uint8_t(dataSize);
  p.record = DTBuffer{kRecordBytes, record};

  DRESULT r = previewIndex(preview, &p.blob);
  if (r != QVB_OK) return r;
  QvbContainer* k = nullptr;
  r = qvbcontainer_createContainer(&k);
  if (r == QVB_OK) r = buildTree(k, p);
  if (r == QVB_OK) r = storeTree(k, out);
  // The container goes first and the blob after it, since the tree was built from a pointer to
  // that blob.
  qvbcontainer_destroyContainer(k);
  oslmem_free(p.blob.data);
  return r;
}

// ---- options ----

DRESULT duvo_kivoCreateOptions(DTKivoOptions** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  DTKivoOptions* o = nullptr;
  if (oslmem_allocReset(sizeof *o, reinterpret_cast<void**>(&o)) != QVB_OK || !o) return QVB_E_NO_MEMORY;
  o->quality = DUVO_KIVO_QUALITY_BASE + 2 * kDefaultOption;
  o->mode = 0;
  o->previewFlag = 1;
  *out = o;
  return QVB_OK;
}

void duvo_kivoDestroyOptions(DTKivoOptions* options) { oslmem_free(options); }

DRESULT duvo_kivoOptionsSetQuality(DTKivoOptions* options, std::uint32_t q) {
  if (!options || q > DUVO_KIVO_QUALITY_OPTION_MAX) return QVB_E_BAD_ARG;
  // The field holds the JPEG quality, not the option: q of 0 stores 75 and 10 stores 95.
  options->quality = DUVO_KIVO_QUALITY_BASE + 2 * q;
  return QVB_OK;
}

// Inverts the setter. A caller may write the field directly, and a value between two steps rounds
// down: 80 reads back as option 2.
DRESULT duvo_kivoOptionsGetQuality(const DTKivoOptions* options, std::uint32_t* q) {
  if (!options || !q) return QVB_E_BAD_ARG;
  *q = (options->quality - DUVO_KIVO_QUALITY_BASE) >> 1;
  return QVB_OK;
}

DRESULT duvo_kivoOptionsSetMode(DTKivoOptions* options, std::uint32_t mode) {
  if (!options || mode > DUVO_KIVO_MODE_MAX) return QVB_E_BAD_ARG;
  options->mode = mode;
  return QVB_OK;
}

DRESULT duvo_kivoOptionsGetMode(const DTKivoOptions* options, std::uint32_t* mode) {
  if (!options || !mode) return QVB_E_BAD_ARG;
  *mode = options->mode;
  return QVB_OK;
}

DRESULT fmkrv_qualityToJpegQuality(std::uint32_t q, std::uint32_t* quality) {
  if (!quality) return QVB_E_BAD_ARG;
  *quality = 2 * q + DUVO_KIVO_QUALITY_BASE;
  return QVB_OK;
}

// When enabled comes back 0 the threshold has not been written, so a caller must test enabled
// before using it.
DRESULT fmkrv_modeToCompressedIndexThreshold(std::uint32_t mode, std::uint32_t* threshold, std::uint32_t* enabled) {
  if (!threshold || !enabled) return QVB_E_BAD_ARG;
  if (mode >= 1 && mode <= DUVO_KIVO_MODE_MAX) {
    *enabled = 1;
    *threshold = 0;
  } else {
    *enabled = 0;
  }
  return QVB_OK;
}

// ---- estimate ----

std::uint32_t duvo_estimateKivoSizeWithOptions(const DTSize* size, const DTSize* box, const DTKivoOptions* options) {
  if (!size || !box || !options) return 0;
  // Index bytes per 4 pixels, in thousandths, by mode.
  static constexpr std::uint32_t kIndexFactor[11] = {0, 30, 40, 40, 50, 60, 80, 100, 110, 120, 150};
  // Widened to 64 bits so that the product of two large sides does not overflow.
  const std::int64_t w = size->width, h = size->height, bw = box->width, bh = box->height;
  if (w < 0 || h < 0 || bw < 0 || bh < 0) return 0;
  // The estimate takes one byte for every four pixels, for the preview as well as for the base of
  // the index.
  const std::int64_t base = (w * h) / 4;
  std::int64_t preview;
  if (bw > w && h < bh) {
    preview = base;
  } else {
    // The longer side of the picture is set against the matching side of the box; a square picture
    // uses the heights.
    const std::int64_t side = w > h ? w : h;
    const std::int64_t boxSide = w > h ? bw : bh;
    // A box side longer than the picture's means no reduction. A zero box side also ends here, so
    // reductionShift is never given one.
    if (boxSide > side || side < 0 || boxSide <= 0) {
      preview = base;
    } else {
      const std::uint32_t s = reductionShift(std::uint64_t(side), std::uint64_t(boxSide));
      const std::int64_t p = std::int64_t(1) << s;
      // Each side is divided by 2^s rounding up: with s = 2 a width of 1001 becomes (1001 + 3) >>
      // 2 = 251.
      preview = (((w + p - 1) >> s) * ((h + p - 1) >> s)) / 4;
    }
  }
  const std::uint32_t mode = options->mode;
  // base x factor / 1000 without overflow for bases near 2^60.
  const std::int64_t f = mode <= DUVO_KIVO_MODE_MAX ? kIndexFactor[mode] : 0;
  // Thousands and remainder are scaled apart: base 1234567 with factor 40 gives 1234 * 40 + 567 *
  // 40 / 1000 = 49360 + 22 = 49382.
  const std::int64_t index = base / 1000 * f + base % 1000 * f / 1000;
  if (preview < 0 || index < 0) return 0;
  // Each part is limited before the addition, so the 64-bit total cannot overflow and only needs
  // one more clamp.
  if (preview > std::int64_t(UINT32_MAX) || index > std::int64_t(UINT32_MAX)) return UINT32_MAX;
  const std::int64_t total = preview + index;
  return total > std::int64_t(UINT32_MAX) ? UINT32_MAX : std::uint32_t(total);
}

// The default options have mode 0, whose index factor is 0, so this estimates the preview alone. A
// failed allocation also returns 0.
std::uint32_t duvo_estimateKivoSize(const DTSize* size, const DTSize* box) {
  DTKivoOptions* o = nullptr;
  if (duvo_kivoCreateOptions(&o) != QVB_OK) return 0;
  const std::uint32_t e = duvo_estimateKivoSizeWithOptions(size, box, o);
  duvo_kivoDestroyOptions(o);
  return e;
}

// ---- version ----

DRESULT duvo_kivoGetVersion(const DTKivo* kivo, std::uint32_t* version) {
  if (!version) return QVB_E_BAD_ARG;
  *version = 0;
  if (!kivo || !kivo->data || !kivo->size) return QVB_E_BAD_ARG;
  DTBuffer view = *kivo;
  DTStream* stream = nullptr;
  DRESULT r = dtstream_createBufferStream(&view, 0, &stream);
  if (r != QVB_OK) return r;
  QvbContainerReader* reader = nullptr;
  r = qvbcontainer_createContainerReader(stream, &reader);
  if (r == QVB_OK) {
    std::uint32_t v = 0;
    // A stored VERS wins. Without one the version is inferred from the chunks, QVX1 before QVX0,
    // so an object holding both gets the later layout's number.
    if (qvbcontainer_getAttribute(reader, tag("META"), tag("VERS"), 0, &v) == QVB_OK) {
      *version = v;
    } else {
      // Starts at 0 because the result codes of the two lookups are not examined; only this flag
      // is.
      std::uint32_t has = 0;
      qvbcontainer_hasChunk(reader, tag("KIVO"), tag("QVX1"), 0, &has);
      if (has) {
        *version = DUVO_KIVO_VERSION_NO_META;
      } else {
        qvbcontainer_hasChunk(reader, tag("KIVO"), tag("QVX0"), 0, &has);
        if (has) *version = DUVO_KIVO_VERSION_QVX0;
        else r = QVB_E_NOT_FOUND;
      }
    }
  }
  qvbcontainer_destroyContainerReader(reader);
  dtstream_destroy(stream);
  return r;
}
