// The records a component library gives the glue, and the generic module built over them.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSIGENERICFACTORY_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSIGENERICFACTORY_H

#include "nsISupports.h"

class nsIComponentManager;
class nsIFile;
class nsIModule;
struct nsModuleComponentInfo;
struct nsModuleInfo;

// Creates an instance: outer is the aggregating object or null, *result receives interface iid.
typedef nsresult(NS_CALLCONV *NSConstructorProcPtr)(nsISupports *outer, const nsIID &iid,
                                                    void **result);
// Called when the class is registered, after the registrar has recorded it.
typedef nsresult(NS_CALLCONV *NSRegisterSelfProcPtr)(nsIComponentManager *compMgr,
                                                     nsIFile *location,
                                                     const char *registryLocation,
                                                     const char *componentType,
                                                     const nsModuleComponentInfo *info);
typedef nsresult(NS_CALLCONV *NSUnregisterSelfProcPtr)(nsIComponentManager *compMgr,
                                                       nsIFile *location,
                                                       const char *registryLocation,
                                                       const nsModuleComponentInfo *info);
typedef void(NS_CALLCONV *NSFactoryDestructorProcPtr)(void);
typedef nsresult(NS_CALLCONV *NSGetInterfacesProcPtr)(uint32_t *count, nsIID ***array);
typedef nsresult(NS_CALLCONV *NSGetLanguageHelperProcPtr)(uint32_t language, nsISupports **helper);
typedef nsresult(NS_CALLCONV *nsModuleConstructorProc)(nsIModule *module);
typedef void(NS_CALLCONV *nsModuleDestructorProc)(nsIModule *module);

// One class of a module. Static data that outlives the module; the glue keeps pointers to it.
struct nsModuleComponentInfo {
  const char *mDescription;
  nsCID mCID;
  const char *mContractID;
  NSConstructorProcPtr mConstructor; // null: the class is not registered
  NSRegisterSelfProcPtr mRegisterSelfProc;
  NSUnregisterSelfProcPtr mUnregisterSelfProc;
  NSFactoryDestructorProcPtr mFactoryDestructor;
  NSGetInterfacesProcPtr mGetInterfacesProc;
  NSGetLanguageHelperProcPtr mGetLanguageHelperProc;
  nsISupports **mClassInfoGlobal;
  uint32_t mFlags;
};

#define NS_MODULEINFO_VERSION 0x00015000

// The module: its classes and optional constructor and destructor. Static data like the above.
struct nsModuleInfo {
  uint32_t mVersion;
  const char *mModuleName;
  const nsModuleComponentInfo *mComponents;
  uint32_t mCount;
  nsModuleConstructorProc mCtor;
  nsModuleDestructorProc mDtor;
};

// Builds a generic module over info and stores it in *result with one reference owned by the
// caller: NS_OK. NS_ERROR_NULL_POINTER for a null argument, NS_ERROR_INVALID_ARG for a record
// of another layout version, NS_ERROR_OUT_OF_MEMORY, or the failure of the module constructor;
// *result is null on failure.
nsresult NS_NewGenericModule2(const nsModuleInfo *info, nsIModule **result);

#endif
