// Any bytes as the progress window's strings file: read its title and label text.
#include <string.h>

#include "fuzzfile.h"
#include "readstrings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile input(data, size);
  if (input.Fd() < 0) {
    return 0;
  }
  StringTable table;
  memset(&table, 'x', sizeof table);
  int rc = ReadStrings(input.Path(), &table);
  fuzz_check(rc == 0 || rc == 5 || rc == 6, "reading gives 0, 5 or 6");
  if (rc == 0) {
    fuzz_check(memchr(table.titleText, 0, sizeof table.titleText) != nullptr, "title ends");
    fuzz_check(memchr(table.labelText, 0, sizeof table.labelText) != nullptr, "label ends");
  }
  return 0;
}
