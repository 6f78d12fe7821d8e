/*
 * Keeps one table of registered classes and one of loaded modules, and joins them by library path
 * to create objects. Modules fill the first through RegisterFactoryLocation; LoadComponent fills
 * the second, so a path can first be found once its module's registration has succeeded. A
 * creation request goes from contract ID to record, from record to module and from module to
 * factory. Both tables are fixed arrays that only grow until the destructor, so record pointers
 * handed out stay valid as long as the manager.
 */
#include "nsHostComponentManager.h"

#include <stdlib.h>
#include <string.h>

#include "nsIFactory.h"
#include "nsIFile.h"
#include "nsStringAPI.h"

namespace {

// strdup that keeps a null as null; sets *failed when memory runs out.
char *copy_text(const char *text, bool *failed) {
  if (!text)
    return nullptr;
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  memcpy(copy, text, n);
  return copy;
}

// Frees the strings but not the record, which sits in an array or on the stack. Null members need
// no test, since free ignores them.
void free_registration(nsHostRegistration *reg) {
  free(reg->description);
  free(reg->contractID);
  free(reg->location);
  free(reg->registryLocation);
  free(reg->componentType);
}

} // namespace

nsHostComponentManager::nsHostComponentManager()
    : mRefCnt(0), mRegistrations(), mRegistrationCount(0), mLibraries(), mLibraryCount(0) {}

nsHostComponentManager::~nsHostComponentManager() {
  for (size_t i = 0; i < mLibraryCount; ++i) {
    // The library itself is not closed: the only module this host knows says it must stay.
    mLibraries[i].module->Release();
    free(mLibraries[i].path);
  }
  for (size_t i = 0; i < mRegistrationCount; ++i)
    free_registration(&mRegistrations[i]);
}

nsresult NS_CALLCONV nsHostComponentManager::QueryInterface(const nsIID &iid, void **result) {
  if (!result)
    return NS_ERROR_NULL_POINTER;
  // The object has two nsISupports bases, so a request for nsISupports always gets the
  // nsIComponentManager one: callers comparing such pointers then see a single identity.
  if (iid.Equals(nsIComponentManager::GetIID()) || iid.Equals(nsISupports::GetIID())) {
    *result = static_cast<nsIComponentManager *>(this);
  } else if (iid.Equals(nsIComponentRegistrar::GetIID())) {
    *result = static_cast<nsIComponentRegistrar *>(this);
  } else {
    *result = nullptr;
    return NS_ERROR_NO_INTERFACE;
  }
  AddRef();
  return NS_OK;
}

nsrefcnt NS_CALLCONV nsHostComponentManager::AddRef() { return ++mRefCnt; }

nsrefcnt NS_CALLCONV nsHostComponentManager::Release() { return --mRefCnt; }

const nsHostRegistration *nsHostComponentManager::Registration(size_t index) const {
  return index < mRegistrationCount ? &mRegistrations[index] : nullptr;
}

const nsHostRegistration *nsHostComponentManager::Find(const nsCID *cid,
                                                       const char *contractID) const {
  // The latest registration of a class or contract wins.
  for (size_t i = mRegistrationCount; i-- > 0;) {
    const nsHostRegistration *reg = &mRegistrations[i];
    // A null key is skipped, so each caller searches by the one key it passes.
    if (cid && reg->cid.Equals(*cid))
      return reg;
    if (contractID && reg->contractID && strcmp(reg->contractID, contractID) == 0)
      return reg;
  }
  return nullptr;
}

// Matches the path text byte by byte: "./a.so" and "a.so" count as different libraries. The module
// is lent without an added reference, and a record without a location matches none.
nsresult nsHostComponentManager::ModuleFor(const nsHostRegistration *reg,
                                           nsIModule **module) const {
  for (size_t i = 0; i < mLibraryCount; ++i) {
    if (reg->location && strcmp(mLibraries[i].path, reg->location) == 0) {
      *module = mLibraries[i].module;
      return NS_OK;
    }
  }
  return NS_ERROR_FACTORY_NOT_REGISTERED;
}

nsresult NS_CALLCONV nsHostComponentManager::GetClassObject(const nsCID &cid, const nsIID &iid,
                                                            void **result) {
  if (!result)
    return NS_ERROR_NULL_POINTER;
  *result = nullptr;
  const nsHostRegistration *reg = Find(&cid, nullptr);
  if (!reg)
    return NS_ERROR_FACTORY_NOT_REGISTERED;
  nsIModule *module = nullptr;
  nsresult rv = ModuleFor(reg, &module);
  if (NS_FAILED(rv))
    return rv;
  return module->GetClassObject(this, cid, iid, result);
}

nsresult NS_CALLCONV nsHostComponentManager::CreateInstanceByContractID(const char *contractID,
                                                                        nsISupports *outer,
                                                                        const nsIID &iid,
                                                                        void **result) {
  if (!result || !contractID)
    return NS_ERROR_NULL_POINTER;
  *result = nullptr;
  const nsHostRegistration *reg = Find(nullptr, contractID);
  if (!reg)
    return NS_ERROR_FACTORY_NOT_REGISTERED;
  nsIFactory *factory = nullptr;
  // Looks the class up again by ID, so the newest record of the class supplies the factory. If
  // record 0 maps "x" to class A and record 1 maps "y" to A, asking for "x" finds record 0 but
  // uses the library of record 1.
  nsresult rv = GetClassObject(reg->cid, nsIFactory::GetIID(), reinterpret_cast<void **>(&factory));
  if (NS_FAILED(rv))
    return rv;
  rv = factory->CreateInstance(outer, iid, result);
  factory->Release();
  return rv;
}

nsresult NS_CALLCONV nsHostComponentManager::RegisterFactoryLocation(
    const nsCID &cid, const char *className, const char *contractID, nsIFile *location,
    const char *registryLocation, const char *componentType) {
  if (mRegistrationCount == kMaxRegistrations)
    return NS_ERROR_HOST_FULL;
  nsCStringContainer path;
  NS_CStringContainerInit2(path, nullptr, 0, 0);
  if (location) {
    nsresult rv = location->GetNativePath(path);
    if (NS_FAILED(rv)) {
      NS_CStringContainerFinish(path);
      return rv;
    }
  }
  const char *pathText = nullptr;
  NS_CStringGetData(path, &pathText, nullptr);

  bool failed = false;
  nsHostRegistration reg;
  reg.cid = cid;
  reg.description = copy_text(className, &failed);
  reg.contractID = copy_text(contractID, &failed);
  // Stays null when no location was given, as pathText would then be an empty text. The copy must
  // come before the container is finished, which frees the bytes pathText points at.
  reg.location = copy_text(location ? pathText : nullptr, &failed);
  reg.registryLocation = copy_text(registryLocation, &failed);
  reg.componentType = copy_text(componentType, &failed);
  NS_CStringContainerFinish(path);
  if (failed) {
    // Copies that did succeed are freed here; the failed ones are null.
    free_registration(&reg);
    return NS_ERROR_OUT_OF_MEMORY;
  }
  // The array slot takes over the string pointers, so the local record must not free them.
  mRegistrations[mRegistrationCount++] = reg;
  return NS_OK;
}
