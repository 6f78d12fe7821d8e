// What a component library hands the host through NSGetModule.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSIMODULE_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSIMODULE_H

#include "nsISupports.h"

class nsIComponentManager;
class nsIFile;

#define NS_IMODULE_IID                                                                             \
  {                                                                                                \
    0x54fd917c, 0x9245, 0x41e9, { 0x91, 0x60, 0x08, 0xd1, 0x9d, 0x3e, 0x1f, 0x30 }                 \
  }

class nsIModule : public nsISupports {
public:
  static const nsIID &GetIID() {
    static const nsIID iid = NS_IMODULE_IID;
    return iid;
  }
  // The factory of class cid, as interface iid.
  virtual nsresult NS_CALLCONV GetClassObject(nsIComponentManager *compMgr, const nsCID &cid,
                                              const nsIID &iid, void **result) = 0;
  virtual nsresult NS_CALLCONV RegisterSelf(nsIComponentManager *compMgr, nsIFile *location,
                                            const char *registryLocation,
                                            const char *componentType) = 0;
  virtual nsresult NS_CALLCONV UnregisterSelf(nsIComponentManager *compMgr, nsIFile *location,
                                              const char *registryLocation) = 0;
  // *result false: the host must keep the library loaded.
  virtual nsresult NS_CALLCONV CanUnload(nsIComponentManager *compMgr, bool *result) = 0;

protected:
  ~nsIModule() {}
};

// The one entry point of a component library, exported under its plain, undecorated name (the
// default C calling convention, also where the methods use another).
typedef nsresult (*nsGetModuleProc)(nsIComponentManager *compMgr, nsIFile *location,
                                    nsIModule **result);

#define NS_GET_MODULE_SYMBOL "NSGetModule"

#endif
