// The factory the glue hands out for each class of a generic module.
#ifndef PARVEK_PLATFORM_XPCOM_GLUE_NSGENERICFACTORY_H
#define PARVEK_PLATFORM_XPCOM_GLUE_NSGENERICFACTORY_H

#include "nsIFactory.h"
#include "nsIGenericFactory.h"

class nsGenericFactory final : public nsIFactory {
public:
  // info is the class's static record; it outlives the factory.
  explicit nsGenericFactory(const nsModuleComponentInfo *info);

  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override;
  nsrefcnt NS_CALLCONV AddRef() override;
  nsrefcnt NS_CALLCONV Release() override;

  // Passes its three arguments to the class's constructor function and returns its result.
  nsresult NS_CALLCONV CreateInstance(nsISupports *outer, const nsIID &iid, void **result) override;
  nsresult NS_CALLCONV LockFactory(bool lock) override;

private:
  ~nsGenericFactory();

  ns_atomic_t mRefCnt; // changed atomically: factories may be shared between threads
  const nsModuleComponentInfo *mInfo;
};

#endif
