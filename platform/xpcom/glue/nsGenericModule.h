// The module the glue builds over a component library's records.
#ifndef PARVEK_PLATFORM_XPCOM_GLUE_NSGENERICMODULE_H
#define PARVEK_PLATFORM_XPCOM_GLUE_NSGENERICMODULE_H

#include "nsIGenericFactory.h"
#include "nsIModule.h"

class nsGenericModule final : public nsIModule {
public:
  // info is the library's static record; it outlives the module.
  explicit nsGenericModule(const nsModuleInfo *info);

  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override;
  nsrefcnt NS_CALLCONV AddRef() override;
  nsrefcnt NS_CALLCONV Release() override;

  // A new generic factory for the record of class cid, as interface iid;
  // NS_ERROR_FACTORY_NOT_REGISTERED when no record with a constructor has that class ID.
  nsresult NS_CALLCONV GetClassObject(nsIComponentManager *compMgr, const nsCID &cid,
                                      const nsIID &iid, void **result) override;
  // For each record with a constructor: records it with the host's registrar (asked of compMgr),
  // then calls its registration function. The first failing step ends it with its code.
  nsresult NS_CALLCONV RegisterSelf(nsIComponentManager *compMgr, nsIFile *location,
                                    const char *registryLocation,
                                    const char *componentType) override;
  // Calls each record's unregistration function; the first failure ends it with its code.
  nsresult NS_CALLCONV UnregisterSelf(nsIComponentManager *compMgr, nsIFile *location,
                                      const char *registryLocation) override;
  // Always false: the library stays loaded until the host ends.
  nsresult NS_CALLCONV CanUnload(nsIComponentManager *compMgr, bool *result) override;

private:
  ~nsGenericModule();

  ns_atomic_t mRefCnt; // changed atomically: the host may share the module between threads
  const nsModuleInfo *mInfo;
};

#endif
