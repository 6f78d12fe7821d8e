// Bringing a component library in: open it, ask it for its module, register the module.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nsHostComponentManager.h"
#include "nsHostFile.h"

namespace {

// A text longer than the buffer is cut short but still terminated.
void set_error(char *error, size_t errorSize, const char *what, const char *path,
               const char *detail) {
  if (error && errorSize)
    snprintf(error, errorSize, "%s %s: %s", what, path, detail);
}

} // namespace

nsresult nsHostComponentManager::LoadComponent(const char *path, char *error, size_t errorSize) {
  if (error && errorSize)
    error[0] = '\0';
  if (!path)
    return NS_ERROR_NULL_POINTER;
  // Checked before the library is opened, so a full table is reported without running any of its
  // code.
  if (mLibraryCount == kMaxLibraries)
    return NS_ERROR_HOST_FULL;
  size_t pathSize = strlen(path) + 1;
  char *pathCopy = static_cast<char *>(malloc(pathSize));
  if (!pathCopy)
    return NS_ERROR_OUT_OF_MEMORY;
  memcpy(pathCopy, path, pathSize);

  ns_library_t lib = ns_platform_load_library(path);
  if (!lib) {
    set_error(error, errorSize, "cannot load", path, ns_platform_library_error());
    free(pathCopy);
    return NS_ERROR_HOST_CANNOT_LOAD;
  }
  nsGetModuleProc getModule =
      reinterpret_cast<nsGetModuleProc>(ns_platform_find_symbol(lib, NS_GET_MODULE_SYMBOL));
  if (!getModule) {
    set_error(error, errorSize, "no " NS_GET_MODULE_SYMBOL " in", path, "not a component");
    // NSGetModule has not been called yet, so no module exists whose code would still be needed.
    ns_platform_unload_library(lib);
    free(pathCopy);
    return NS_ERROR_HOST_NO_ENTRY;
  }

  // From here on the library's code has run: it stays loaded whatever happens.
  nsHostFile location(pathCopy);
  nsIModule *module = nullptr;
  nsresult rv = getModule(this, &location, &module);
  // A success without a module becomes a failure, which keeps the RegisterSelf call below from
  // using a null pointer.
  if (NS_SUCCEEDED(rv) && !module)
    rv = NS_ERROR_FAILURE;
  // Registration calls back into this manager's RegisterFactoryLocation. The location object and
  // the stored library path share the text of pathCopy, so ModuleFor can later match the two.
  if (NS_SUCCEEDED(rv))
    rv = module->RegisterSelf(this, &location, pathCopy, NS_HOST_NATIVE_COMPONENT_TYPE);
  if (NS_FAILED(rv)) {
    if (module)
      module->Release();
    free(pathCopy);
    return rv;
  }
  // The table takes over pathCopy and the reference NSGetModule returned, hence no AddRef; the
  // destructor gives both back.
  mLibraries[mLibraryCount].path = pathCopy;
  mLibraries[mLibraryCount].module = module;
  ++mLibraryCount;
  return NS_OK;
}
