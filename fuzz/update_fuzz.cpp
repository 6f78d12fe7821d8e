// Any bytes as "update.kob": the whole update the worker runs (manifest extracted and parsed,
// Prepare, Execute and Finish of every action) in a fresh directory of its own, so that the
// actions' file work and the patches meet arbitrary archives. Paths that leave the installation
// are refused by the parser, so nothing outside the directory is touched.
//
// The installation to update comes from the input too: every item named "tree/PATH" is first
// written to PATH, with the item's mode, before the update starts.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archivereader.h"
#include "common.h"
#include "fileutils.h"
#include "fuzzfile.h"
#include "installation.h"
#include "kob_read.h"
#include "manifest.h"
#include "pathpolicy.h"
#include "update.h"

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// A memory file system keeps the actions' flushes to disk cheap.
std::string sandbox_base() {
  struct stat st;
  return (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
}

const char kTreePrefix[] = "tree/";
const rlim_t kMaxFileSize = 16 << 20;

// Writes an item named "tree/PATH" to PATH below the working directory.
int plant_tree_item(KobFile *, KobItem *item, void *) {
  size_t prefix = sizeof kTreePrefix - 1;
  if (strncmp(item->name, kTreePrefix, prefix) != 0) {
    return 0;
  }
  const char *path = item->name + prefix;
  if (!*path || check_target_path(path) != kResultOk || ensure_parent_dir(path) != kResultOk) {
    return 0;
  }
  FILE *fp = fopen(path, "wb");
  if (!fp) {
    return 0;
  }
  gArchiveReader.ExtractItemToStream(item, fp);
  fclose(fp);
  chmod(path, item->mode & 0777);
  return 0;
}

} // namespace

// An archive item may decompress to gigabytes, which is allowed but would fill the memory file
// system: a file-size limit makes such writes fail (EFBIG) instead.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur > kMaxFileSize) {
    limit.rlim_cur = kMaxFileSize;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile input(data, size);
  if (input.Fd() < 0) {
    return 0;
  }
  std::string dir = sandbox_base() + "/parvek-update-fuzz-XXXXXX";
  if (!mkdtemp(&dir[0])) {
    return 0;
  }
  std::string app = dir + "/app";
  InstallationDir installation;
  if (mkdir(app.c_str(), 0755) != 0 || installation.Enter(app.c_str()) != kResultOk) {
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
  }
  gSourcePath = dir.c_str();
  gLogFP = fopen("/dev/null", "w");

  // The tree first, then the update through the updater's own driver.
  bool planted = gArchiveReader.Open(input.Path()) == kResultOk &&
                 kob_enum_items(gArchiveReader.File(), plant_tree_item, nullptr) == 0;
  gArchiveReader.Close();
  if (planted) {
    UpdateRun run;
    run.mArchivePath = input.Path();
    ApplyUpdate(&run);
  }

  if (gLogFP) {
    fclose(gLogFP);
    gLogFP = nullptr;
  }
  fuzz_check(installation.Leave() == kResultOk, "back to the first directory");
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
