/*
 * Answers interface queries, counts references and hands both read operations on to free functions
 * that do the decompression. The count starts at 0, so a creator must call AddRef before any
 * Release.
 */
#include "nsParvek.h"

#include "bzip2content.h"
#include "gzipcontent.h"
#include "nsISupportsImpl.h"

nsresult NS_CALLCONV nsParvek::QueryInterface(const nsIID &iid, void **result) {
  // Single inheritance puts both interfaces at the object's own address, hence the offsets of 0.
  static const QITableEntry table[] = {
      {&nsIParvek::GetIID(), 0},
      {&nsISupports::GetIID(), 0},
      {nullptr, 0},
  };
  return NS_TableDrivenQI(this, table, iid, result);
}

nsrefcnt NS_CALLCONV nsParvek::AddRef() { return ++mRefCnt; }

nsrefcnt NS_CALLCONV nsParvek::Release() {
  --mRefCnt;
  if (mRefCnt != 0)
    return mRefCnt;
  // Held at 1 while the object goes, so that anything it releases cannot bring it back here.
  mRefCnt = 1;
  delete this;
  // A literal, since mRefCnt went with the object.
  return 0;
}

nsresult NS_CALLCONV nsParvek::RetrieveBzip2Content(const char *path, uint32_t offset,
                                                    int32_t length, nsACString &content) {
  return retrieve_bzip2_content(path, offset, length, content);
}

nsresult NS_CALLCONV nsParvek::RetrieveGzipContent(const char *path, uint32_t offset,
                                                   int32_t length, nsACString &content) {
  return retrieve_gzip_content(path, offset, length, content);
}
