// The host's file location object: a native path, nothing else.
#ifndef PARVEK_PLATFORM_XPCOM_HOST_NSHOSTFILE_H
#define PARVEK_PLATFORM_XPCOM_HOST_NSHOSTFILE_H

#include "nsIFile.h"

class nsHostFile final : public nsIFile {
public:
  // path must outlive the object. Owned by its creator like the manager: Release never deletes.
  explicit nsHostFile(const char *path) : mRefCnt(0), mPath(path) {}
  ~nsHostFile() {}

  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override;
  nsrefcnt NS_CALLCONV AddRef() override { return ++mRefCnt; }
  nsrefcnt NS_CALLCONV Release() override { return --mRefCnt; }
  nsresult NS_CALLCONV GetNativePath(nsACString &path) override;

private:
  nsrefcnt mRefCnt;
  const char *mPath;
};

#endif
