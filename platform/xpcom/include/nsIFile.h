// A file location as the host gives it to components. Components only pass it on.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSIFILE_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSIFILE_H

#include "nsISupports.h"

class nsACString;

#define NS_IFILE_IID                                                                               \
  {                                                                                                \
    0x30a1222f, 0x2918, 0x4ed7, { 0x88, 0x38, 0xf6, 0x6e, 0xb9, 0xdf, 0x88, 0xef }                 \
  }

class nsIFile : public nsISupports {
public:
  static const nsIID &GetIID() {
    static const nsIID iid = NS_IFILE_IID;
    return iid;
  }
  // Replaces path with the location in the system's own encoding.
  virtual nsresult NS_CALLCONV GetNativePath(nsACString &path) = 0;

protected:
  ~nsIFile() {}
};

#endif
