// The host's component manager, as components and host programs see it.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSICOMPONENTMANAGER_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSICOMPONENTMANAGER_H

#include "nsISupports.h"

#define NS_ICOMPONENTMANAGER_IID                                                                   \
  {                                                                                                \
    0xb95690e5, 0x1f14, 0x4051, { 0xbb, 0xe6, 0x6f, 0x21, 0xb6, 0xa5, 0xba, 0x9f }                 \
  }

class nsIComponentManager : public nsISupports {
public:
  static const nsIID &GetIID() {
    static const nsIID iid = NS_ICOMPONENTMANAGER_IID;
    return iid;
  }
  // Factory of a registered class: NS_ERROR_FACTORY_NOT_REGISTERED when there is none.
  virtual nsresult NS_CALLCONV GetClassObject(const nsCID &cid, const nsIID &iid,
                                              void **result) = 0;
  // A new instance of the class registered under contractID, as interface iid.
  virtual nsresult NS_CALLCONV CreateInstanceByContractID(const char *contractID,
                                                          nsISupports *outer, const nsIID &iid,
                                                          void **result) = 0;

protected:
  ~nsIComponentManager() {}
};

#endif
