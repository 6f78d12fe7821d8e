// dfxdiff OLD NEW PATCH: writes a patch that turns OLD into NEW.
// dfxdiff --apply OLD PATCH NEW: applies one with the updater's own code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "bytebuffer.h"
#include "common.h"
#include "dfxdiff.h"

namespace {

const char kUsage[] = "Usage: dfxdiff OLD NEW PATCH\n"
                      "       dfxdiff --apply OLD PATCH NEW\n";

int read_input(const char *path, ByteBuffer *out) {
  int rc = read_whole_file(path, out);
  if (rc == kResultNoMemory)
    fprintf(stderr, "dfxdiff: %s: out of memory\n", path);
  else if (rc == kResultBadData)
    fprintf(stderr, "dfxdiff: %s: not a regular file, or it changed while read\n", path);
  else if (rc != kResultOk)
    fprintf(stderr, "dfxdiff: %s: %s\n", path, strerror(errno));
  return rc;
}

int write_output(const char *path, const ByteBuffer &data) {
  FILE *out = fopen(path, "wb");
  if (!out) {
    fprintf(stderr, "dfxdiff: %s: %s\n", path, strerror(errno));
    return kResultCannotWrite;
  }
  bool ok = data.Size() == 0 || fwrite(data.Data(), 1, data.Size(), out) == data.Size();
  ok = fclose(out) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "dfxdiff: %s: cannot write\n", path);
    unlink(path);
    return kResultCannotWrite;
  }
  return kResultOk;
}

int make_patch(const char *oldPath, const char *newPath, const char *patchPath) {
  ByteBuffer oldData;
  ByteBuffer newData;
  ByteBuffer patch;
  if (read_input(oldPath, &oldData) != kResultOk || read_input(newPath, &newData) != kResultOk)
    return 1;
  int rc = dfx_make_patch(oldData.Data(), oldData.Size(), newData.Data(), newData.Size(), &patch);
  if (rc == kResultBadData) {
    fprintf(stderr, "dfxdiff: files of 2 GiB or more cannot be patched\n");
    return 1;
  }
  if (rc != kResultOk) {
    fprintf(stderr, "dfxdiff: out of memory\n");
    return 1;
  }
  return write_output(patchPath, patch) == kResultOk ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strncmp(argv[1], "--", 2) != 0)
    return make_patch(argv[1], argv[2], argv[3]);
  fputs(kUsage, stderr);
  return 2;
}
