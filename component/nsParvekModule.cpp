// The library's registration records and its one export.
#include <new>

#include "nsIGenericFactory.h"
#include "nsIModule.h"
#include "nsParvek.h"

namespace {

nsresult NS_CALLCONV nsParvekConstructor(nsISupports *outer, const nsIID &iid, void **result) {
  *result = nullptr;
  if (outer)
    return NS_ERROR_NO_AGGREGATION;
  nsParvek *object = new (std::nothrow) nsParvek();
  if (!object)
    return NS_ERROR_OUT_OF_MEMORY;
  // The balancing Release leaves the caller the only reference, or destroys the object when
  // the interface was refused.
  object->AddRef();
  nsresult rv = object->QueryInterface(iid, result);
  object->Release();
  return rv;
}

nsresult NS_CALLCONV nsParvekRegistrationProc(nsIComponentManager *, nsIFile *, const char *,
                                              const char *, const nsModuleComponentInfo *) {
  ns_platform_write_stdout("parvek component loaded\n");
  return NS_OK;
}

const nsModuleComponentInfo sComponents[] = {
    {
        NS_PARVEK_CLASSNAME, NS_PARVEK_CID, NS_PARVEK_CONTRACTID, nsParvekConstructor,
        nsParvekRegistrationProc,
        nullptr, // unregistration function
        nullptr, // factory destructor
        nullptr, // function listing the interfaces
        nullptr, // language helper function
        nullptr, // class-info global
        0,       // flags
    },
};

const nsModuleInfo sModuleInfo = {
    NS_MODULEINFO_VERSION, "nsParvekModule", sComponents, 1, nullptr, nullptr,
};

} // namespace

NS_EXPORT_MODULE nsresult NSGetModule(nsIComponentManager *, nsIFile *, nsIModule **result) {
  return NS_NewGenericModule2(&sModuleInfo, result);
}
