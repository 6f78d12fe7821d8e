// Makes instances of one class.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSIFACTORY_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSIFACTORY_H

#include "nsISupports.h"

#define NS_IFACTORY_IID                                                                            \
  {                                                                                                \
    0x06905f2d, 0x3832, 0x4cc5, { 0xaf, 0xe1, 0x75, 0x05, 0x01, 0xad, 0xf2, 0x49 }                 \
  }

class nsIFactory : public nsISupports {
public:
  static const nsIID &GetIID() {
    static const nsIID iid = NS_IFACTORY_IID;
    return iid;
  }
  // outer is the aggregating object or null; *result gets the interface iid of a new instance.
  virtual nsresult NS_CALLCONV CreateInstance(nsISupports *outer, const nsIID &iid,
                                              void **result) = 0;
  virtual nsresult NS_CALLCONV LockFactory(bool lock) = 0;

protected:
  ~nsIFactory() {}
};

#endif
