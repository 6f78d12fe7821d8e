// Any bytes as a manifest: parse them into an action list, then destroy it. The actions are not
// run, since they would change files.
#include <string.h>

#include <vector>

#include "fuzzfile.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The worker hands the parser the file's bytes with a zero byte after them.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  {
    ActionList list;
    int rc = parse_manifest(text.data(), &list);
    fuzz_check(rc == 0 || rc == 5, "parsing gives 0 or 5");
    int count = 0;
    for (Action *a = list.Head(); a; a = a->mNext) {
      count++;
    }
    fuzz_check(count == list.Count(), "the count matches the chain");
  }
  return 0;
}
