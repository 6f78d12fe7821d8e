// Table-driven QueryInterface, from the glue library linked into each component.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSISUPPORTSIMPL_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSISUPPORTSIMPL_H

#include "nsISupports.h"

// One interface of a class: its ID and the offset of that interface within the object. A table
// ends with an entry whose iid is null.
struct QITableEntry {
  const nsIID *iid;
  int32_t offset;
};

// Tries the entries in order; the first whose ID equals iid gives the interface (object address
// plus offset), which gets an AddRef and goes to *result: NS_OK. No match: *result is null and
// the result NS_ERROR_NO_INTERFACE. Null result: NS_ERROR_NULL_POINTER.
nsresult NS_TableDrivenQI(void *object, const QITableEntry *entries, const nsIID &iid,
                          void **result);

#endif
