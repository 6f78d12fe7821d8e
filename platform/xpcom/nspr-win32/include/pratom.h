// Atomic counters of the host's portable runtime: the glue counts its own references with them.
#ifndef PARVEK_PLATFORM_XPCOM_NSPR_WIN32_INCLUDE_PRATOM_H
#define PARVEK_PLATFORM_XPCOM_NSPR_WIN32_INCLUDE_PRATOM_H

#include "prtypes.h"

// Both change *val atomically and return its new value.
NSPR_API(PRInt32) PR_AtomicIncrement(PRInt32 *val);
NSPR_API(PRInt32) PR_AtomicDecrement(PRInt32 *val);

#endif
