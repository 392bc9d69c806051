// Adler-32 (RFC 1950) in the two forms the index and scan-store code use:
// one call per range with a caller-held budget word, and begin / iterate /
// end over unreduced sums.
//
// The budget word only says how many bytes may still be added before the
// next fold; the checksum is the standard one whatever value a caller keeps,
// because budgets above the safe run are clamped and every fold is a double
// fold (see qvbadler32.h for the overflow bound).
#include "qvb/base/util/qvbutil.h"
#include "qvf/base/qvbadler32.h"
#include "qvf/base/qvberror.h"

namespace ad = qv::adler;

void util_updateAdler32(uint32_t* adler, const uint8_t* data, uint32_t length, uint32_t* budget) {
  if (!adler) return;
  std::uint32_t a = *adler & 0xFFFFu, b = *adler >> 16;
  if (length == 0 || !data) {
    if (a >= ad::kMod) a -= ad::kMod;
    if (b >= ad::kMod) b -= ad::kMod;
    *adler = (b << 16) | a;
    return;
  }
  std::uint32_t inHand = budget && *budget < ad::kRun ? *budget : ad::kRun;
  std::uint32_t remaining = length;
  a = ad::fold2(a);
  b = ad::fold2(b);
  while (remaining > 0) {
    const std::uint32_t n = inHand < remaining ? inHand : remaining;
    if (remaining < ad::kRun && budget) *budget = ad::kRun - remaining;
    if (n > 0) {
      ad::addRun(a, b, data, n);
      data += n;
      remaining -= n;
    }
    a = ad::fold2(a);
    b = ad::fold2(b);
    inHand = ad::kRun;
  }
  *adler = (ad::reduce(b) << 16) | ad::reduce(a);
}

DRESULT util_updateAdler32Begin(uint32_t* a, uint32_t* b, uint32_t* budget) {
  if (a) *a = 1;
  if (b) *b = 0;
  if (budget) *budget = ad::kRun;
  return QVB_OK;
}

DRESULT util_updateAdler32Iterate(uint32_t* a, uint32_t* b, const uint8_t* data, uint32_t length,
                                  uint32_t* budget) {
  if (!a || !b || !data || !budget) return QVB_E_BAD_ARG;
  if (length == 0) return QVB_OK;
  std::uint32_t sa = *a, sb = *b;
  std::uint32_t inHand = *budget < ad::kRun ? *budget : ad::kRun;
  while (length > 0) {
    const std::uint32_t n = inHand < length ? inHand : length;
    ad::addRun(sa, sb, data, n);
    data += n;
    length -= n;
    inHand -= n;
    if (inHand == 0) {
      sa = ad::fold2(sa);
      sb = ad::fold2(sb);
      inHand = ad::kRun;
    }
  }
  *a = sa;
  *b = sb;
  *budget = inHand;
  return QVB_OK;
}

DRESULT util_updateAdler32End(uint32_t* a, uint32_t* b, uint32_t* budget, uint32_t* out) {
  const std::uint32_t sa = a ? *a : 1u, sb = b ? *b : 0u;
  if (out) *out = (ad::reduce(sb) << 16) | ad::reduce(sa);
  return QVB_OK;
}
