// The host side of the component model: a component manager that is also the registrar, and
// the loader that brings component libraries in. Lives in the host library that components
// import; host programs own one manager for as long as they use components.
#ifndef PARVEK_PLATFORM_XPCOM_HOST_NSHOSTCOMPONENTMANAGER_H
#define PARVEK_PLATFORM_XPCOM_HOST_NSHOSTCOMPONENTMANAGER_H

#include <stddef.h>

#include "nsIComponentManager.h"
#include "nsIComponentRegistrar.h"
#include "nsIModule.h"

// Failures of the loader.
#define NS_ERROR_HOST_CANNOT_LOAD ((nsresult)0x80FF0001) // the library cannot be opened
#define NS_ERROR_HOST_NO_ENTRY ((nsresult)0x80FF0002)    // the library has no NSGetModule
#define NS_ERROR_HOST_FULL ((nsresult)0x80FF0003)        // no room for one more library or class

// The component type the loader passes to RegisterSelf.
#define NS_HOST_NATIVE_COMPONENT_TYPE "native"

// What the registrar recorded for one class; the strings are the manager's own copies.
struct nsHostRegistration {
  nsCID cid;
  char *description;
  char *contractID;
  char *location; // native path of the library
  char *registryLocation;
  char *componentType;
};

class NS_HOST_API nsHostComponentManager final : public nsIComponentManager,
                                                 public nsIComponentRegistrar {
public:
  static const size_t kMaxRegistrations = 32;
  static const size_t kMaxLibraries = 8;

  nsHostComponentManager();
  // Releases every module. The libraries stay loaded: the manager never unloads one, since the
  // only module it knows says it cannot be unloaded.
  ~nsHostComponentManager();

  // Owned by the host program, not by its references: the counts are kept for callers that
  // check them, and Release never destroys the manager.
  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override;
  nsrefcnt NS_CALLCONV AddRef() override;
  nsrefcnt NS_CALLCONV Release() override;

  nsresult NS_CALLCONV GetClassObject(const nsCID &cid, const nsIID &iid, void **result) override;
  nsresult NS_CALLCONV CreateInstanceByContractID(const char *contractID, nsISupports *outer,
                                                  const nsIID &iid, void **result) override;

  nsresult NS_CALLCONV RegisterFactoryLocation(const nsCID &cid, const char *className,
                                               const char *contractID, nsIFile *location,
                                               const char *registryLocation,
                                               const char *componentType) override;

  // Opens the component library at path, calls its NSGetModule and registers the module, which
  // the manager then keeps. NS_OK; NS_ERROR_HOST_CANNOT_LOAD or NS_ERROR_HOST_NO_ENTRY with a
  // text in error (when given); NS_ERROR_HOST_FULL; or the failure of NSGetModule or of the
  // registration. On failure nothing of the library is kept (classes it recorded before a later
  // step failed stay recorded, and the library stays loaded once its code has run).
  nsresult LoadComponent(const char *path, char *error, size_t errorSize);

  size_t RegistrationCount() const { return mRegistrationCount; }
  const nsHostRegistration *Registration(size_t index) const;

private:
  struct Library {
    char *path;
    nsIModule *module; // one reference, owned
  };

  const nsHostRegistration *Find(const nsCID *cid, const char *contractID) const;
  nsresult ModuleFor(const nsHostRegistration *reg, nsIModule **module) const;

  nsrefcnt mRefCnt;
  nsHostRegistration mRegistrations[kMaxRegistrations];
  size_t mRegistrationCount;
  Library mLibraries[kMaxLibraries];
  size_t mLibraryCount;
};

#endif
