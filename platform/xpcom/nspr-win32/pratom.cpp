/*
 * Implements the two counter calls with the system's interlocked operations, whose return value is
 * already the count after the change.
 */
#include "pratom.h"

#include <windows.h>

static_assert(sizeof(PRInt32) == sizeof(LONG), "the counters are the system's 32-bit LONGs");

NSPR_API(PRInt32) PR_AtomicIncrement(PRInt32 *val) {
  return InterlockedIncrement(reinterpret_cast<volatile LONG *>(val));
}

NSPR_API(PRInt32) PR_AtomicDecrement(PRInt32 *val) {
  return InterlockedDecrement(reinterpret_cast<volatile LONG *>(val));
}
