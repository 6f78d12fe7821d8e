/*
 * Answers QueryInterface by walking a table up to its null iid; offsets count bytes from the
 * object's start, which is why the pointer is stepped as char.
 */
#include "nsISupportsImpl.h"

nsresult NS_TableDrivenQI(void *object, const QITableEntry *entries, const nsIID &iid,
                          void **result) {
  if (!result)
    return NS_ERROR_NULL_POINTER;
  for (const QITableEntry *entry = entries; entry->iid; ++entry) {
    if (entry->iid->Equals(iid)) {
      nsISupports *found =
          reinterpret_cast<nsISupports *>(static_cast<char *>(object) + entry->offset);
      found->AddRef();
      *result = found;
      return NS_OK;
    }
  }
  *result = nullptr;
  return NS_ERROR_NO_INTERFACE;
}
