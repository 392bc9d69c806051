/* DTSize and DTRect for the image headers: they are defined once, in the
 * base layer's qvbgeom.h; this header only forwards to it. */
#ifndef QV_DTSIZE_H
#define QV_DTSIZE_H

#include "qvf/base/qvbgeom.h"

#endif
