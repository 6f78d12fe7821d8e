// Any bytes as an update archive: open it, find every item by its name, read its stored bytes
// at the edges, and extract it.
#include <stdio.h>
#include <string.h>

#include "archivereader.h"
#include "fuzzfile.h"
#include "kob_read.h"

namespace {

// Extracted bytes go nowhere; a cap keeps a small archive that decompresses to gigabytes (which
// is allowed) from turning into a time-out of the fuzzer.
const size_t kSinkLimit = 16 << 20;

struct Sink {
  size_t written;
};

ssize_t sink_write(void *cookie, const char *, size_t size) {
  Sink *sink = static_cast<Sink *>(cookie);
  if (size > kSinkLimit - sink->written) {
    return -1;
  }
  sink->written += size;
  return static_cast<ssize_t>(size);
}

int visit(KobFile *file, KobItem *item, void *closure) {
  KobItem *found = kob_find_item(file, item->name);
  fuzz_check(found != nullptr && strcmp(found->name, item->name) == 0,
             "kob_find_item finds every enumerated name");
  char buf[16];
  int n = kob_read(file, item, item->dataLength, buf, sizeof buf);
  fuzz_check(n == 0 || n == -1, "a read at the end of the stored bytes gives nothing");
  if (item->dataLength < UINT32_MAX) {
    n = kob_read(file, item, item->dataLength + 1, buf, sizeof buf);
    fuzz_check(n == -1, "a read beyond the stored bytes gives -1");
  }
  Sink sink = {0};
  cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
  FILE *out = fopencookie(&sink, "wb", io);
  if (out) {
    int rc = static_cast<ArchiveReader *>(closure)->ExtractItemToStream(item, out);
    fuzz_check(rc == 0 || rc == 6 || rc == 7 || rc == 8, "extraction gives a known code");
    fclose(out);
  }
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile input(data, size);
  if (input.Fd() < 0) {
    return 0;
  }
  ArchiveReader reader;
  if (reader.Open(input.Path()) != 0) {
    return 0;
  }
  kob_enum_items(reader.File(), visit, &reader);
  fuzz_check(kob_find_item(reader.File(), "update.manifest") == nullptr ||
                 strcmp(kob_find_item(reader.File(), "update.manifest")->name, "update.manifest") ==
                     0,
             "a lookup finds its own name");
  reader.Close();
  return 0;
}
