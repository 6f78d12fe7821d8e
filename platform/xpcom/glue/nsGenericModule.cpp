/*
 * Implements an XPCOM module from a static table of class records. NS_NewGenericModule2 checks the
 * table's version, builds the module and returns it with one reference held for the caller.
 * RegisterSelf announces the classes to the component manager's registrar, and GetClassObject
 * makes a factory for a class on request. The table is not copied, so it must outlive the module
 * and the factories, which point into it.
 */
#include "nsGenericModule.h"

#include <new>

#include "nsGenericFactory.h"
#include "nsIComponentManager.h"
#include "nsIComponentRegistrar.h"
#include "nsISupportsImpl.h"

nsGenericModule::nsGenericModule(const nsModuleInfo *info) : mRefCnt(0), mInfo(info) {}

nsGenericModule::~nsGenericModule() {
  if (mInfo->mDtor)
    mInfo->mDtor(this);
}

nsresult NS_CALLCONV nsGenericModule::QueryInterface(const nsIID &iid, void **result) {
  static const QITableEntry table[] = {
      {&nsIModule::GetIID(), 0},
      {&nsISupports::GetIID(), 0},
      {nullptr, 0},
  };
  return NS_TableDrivenQI(this, table, iid, result);
}

nsrefcnt NS_CALLCONV nsGenericModule::AddRef() {
  return static_cast<nsrefcnt>(ns_atomic_increment(&mRefCnt));
}

nsrefcnt NS_CALLCONV nsGenericModule::Release() {
  long count = ns_atomic_decrement(&mRefCnt);
  if (count == 0)
    delete this;
  return static_cast<nsrefcnt>(count);
}

nsresult NS_CALLCONV nsGenericModule::GetClassObject(nsIComponentManager *, const nsCID &cid,
                                                     const nsIID &iid, void **result) {
  if (!result)
    return NS_ERROR_NULL_POINTER;
  *result = nullptr;
  // The first usable record with this class id wins, and each matching request gets a new factory.
  // Records without a constructor function are passed over, since the factory's CreateInstance
  // calls it without a check.
  for (uint32_t i = 0; i < mInfo->mCount; ++i) {
    const nsModuleComponentInfo *info = &mInfo->mComponents[i];
    if (!info->mConstructor || !info->mCID.Equals(cid))
      continue;
    nsGenericFactory *factory = new (std::nothrow) nsGenericFactory(info);
    if (!factory)
      return NS_ERROR_OUT_OF_MEMORY;
    // Hold it across the query so that a refused interface destroys it.
    factory->AddRef();
    nsresult rv = factory->QueryInterface(iid, result);
    // A successful query leaves a reference of its own, so the count goes 1, 2, 1 and the caller
    // owns the factory.
    factory->Release();
    return rv;
  }
  return NS_ERROR_FACTORY_NOT_REGISTERED;
}

nsresult NS_CALLCONV nsGenericModule::RegisterSelf(nsIComponentManager *compMgr, nsIFile *location,
                                                   const char *registryLocation,
                                                   const char *componentType) {
  if (!compMgr)
    return NS_ERROR_NULL_POINTER;
  nsIComponentRegistrar *registrar = nullptr;
  nsresult rv = compMgr->QueryInterface(nsIComponentRegistrar::GetIID(),
                                        reinterpret_cast<void **>(&registrar));
  if (NS_FAILED(rv))
    return rv;
  // The first failure ends the loop and is returned; registrations made before it are not undone
  // here. The reference to the registrar is released either way.
  for (uint32_t i = 0; i < mInfo->mCount && NS_SUCCEEDED(rv); ++i) {
    const nsModuleComponentInfo *info = &mInfo->mComponents[i];
    if (!info->mConstructor)
      continue;
    rv = registrar->RegisterFactoryLocation(info->mCID, info->mDescription, info->mContractID,
                                            location, registryLocation, componentType);
    if (NS_SUCCEEDED(rv) && info->mRegisterSelfProc)
      rv = info->mRegisterSelfProc(compMgr, location, registryLocation, componentType, info);
  }
  registrar->Release();
  return rv;
}

nsresult NS_CALLCONV nsGenericModule::UnregisterSelf(nsIComponentManager *compMgr,
                                                     nsIFile *location,
                                                     const char *registryLocation) {
  // Only records with an unregister function take part, even if they have no constructor function;
  // the first failure keeps the later ones from being called.
  for (uint32_t i = 0; i < mInfo->mCount; ++i) {
    const nsModuleComponentInfo *info = &mInfo->mComponents[i];
    if (!info->mUnregisterSelfProc)
      continue;
    nsresult rv = info->mUnregisterSelfProc(compMgr, location, registryLocation, info);
    if (NS_FAILED(rv))
      return rv;
  }
  return NS_OK;
}

nsresult NS_CALLCONV nsGenericModule::CanUnload(nsIComponentManager *, bool *result) {
  if (!result)
    return NS_ERROR_NULL_POINTER;
  *result = false;
  return NS_OK;
}

nsresult NS_NewGenericModule2(const nsModuleInfo *info, nsIModule **result) {
  if (!result)
    return NS_ERROR_NULL_POINTER;
  *result = nullptr;
  if (!info)
    return NS_ERROR_NULL_POINTER;
  if (info->mVersion != NS_MODULEINFO_VERSION)
    return NS_ERROR_INVALID_ARG;
  nsGenericModule *module = new (std::nothrow) nsGenericModule(info);
  if (!module)
    return NS_ERROR_OUT_OF_MEMORY;
  // Taken before mCtor runs, so that a constructor function that adds and drops a reference does
  // not delete the module.
  module->AddRef();
  if (info->mCtor) {
    nsresult rv = info->mCtor(module);
    if (NS_FAILED(rv)) {
      // Deletes the module if mCtor kept no reference to it. That also runs mDtor, which must
      // therefore cope with a constructor function that failed.
      module->Release();
      return rv;
    }
  }
  *result = module;
  return NS_OK;
}
