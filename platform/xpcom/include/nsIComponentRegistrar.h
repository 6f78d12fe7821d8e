// Where a module records its classes when it registers.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSICOMPONENTREGISTRAR_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSICOMPONENTREGISTRAR_H

#include "nsISupports.h"

class nsIFile;

#define NS_ICOMPONENTREGISTRAR_IID                                                                 \
  {                                                                                                \
    0x3794793c, 0xbbea, 0x4326, { 0xb6, 0x24, 0x5b, 0xac, 0xd5, 0xc4, 0x8d, 0x15 }                 \
  }

class nsIComponentRegistrar : public nsISupports {
public:
  static const nsIID &GetIID() {
    static const nsIID iid = NS_ICOMPONENTREGISTRAR_IID;
    return iid;
  }
  // Records that the class cid, described by className and known as contractID, lives in the
  // library at location. registryLocation and componentType are the host's own values, passed
  // back to it unchanged.
  virtual nsresult NS_CALLCONV RegisterFactoryLocation(const nsCID &cid, const char *className,
                                                       const char *contractID, nsIFile *location,
                                                       const char *registryLocation,
                                                       const char *componentType) = 0;

protected:
  ~nsIComponentRegistrar() {}
};

#endif
