/* IPLFBridge: a filter that does nothing. Its default response passes its
 * input through, so it costs no pool block; the graph manager brackets the
 * user effects of a session between two bridges. It accepts every working
 * mode and has no parameters. */
#ifndef QV_IPLFBRIDGE_H
#define QV_IPLFBRIDGE_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFBRIDGE_TYPE_ID 0x25B31B00u

/* A new unconnected bridge ("Bridge", mask 0xFFFF), or null. */
QV_API IPLFilter* IPLFBridge_Construct(void);
/* Frees the record; null is accepted. */
QV_API void IPLFBridge_Destruct(IPLFilter* filter);

QV_END_DECLS

#endif
