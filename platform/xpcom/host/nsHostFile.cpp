/*
 * Gives components a file location that only refers to its creator's path text; GetNativePath
 * replaces the caller's whole string, from offset 0 to the end, with it.
 */
#include "nsHostFile.h"

#include "nsStringAPI.h"

nsresult NS_CALLCONV nsHostFile::QueryInterface(const nsIID &iid, void **result) {
  if (!result)
    return NS_ERROR_NULL_POINTER;
  if (iid.Equals(nsIFile::GetIID()) || iid.Equals(nsISupports::GetIID())) {
    AddRef();
    *result = static_cast<nsIFile *>(this);
    return NS_OK;
  }
  *result = nullptr;
  return NS_ERROR_NO_INTERFACE;
}

nsresult NS_CALLCONV nsHostFile::GetNativePath(nsACString &path) {
  return NS_CStringSetDataRange(path, 0, NS_CSTRING_WHOLE, mPath, NS_CSTRING_WHOLE);
}
