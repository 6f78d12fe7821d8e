/*
 * Switches the working directory and goes back through a saved descriptor, which still works after
 * the old directory is renamed.
 */
#include "installation.h"

#include "common.h"

#include <fcntl.h>
#include <unistd.h>

int InstallationDir::Enter(const char *dir) {
  // Otherwise a second Enter would overwrite mHome and leak its descriptor.
  int rv = Leave();
  if (rv != kResultOk)
    return rv;
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0)
    return kResultCannotRead;
  if (chdir(dir) != 0) {
    close(home);
    return kResultCannotRead;
  }
  mHome = home;
  return kResultOk;
}

int InstallationDir::Leave() {
  if (mHome < 0)
    return kResultOk;
  int rv = fchdir(mHome) == 0 ? kResultOk : kResultCannotRead;
  close(mHome);
  mHome = -1;
  return rv;
}
