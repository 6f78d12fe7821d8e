// Makes an update archive from files, for the updater's demonstration and benchmark (the test
// archive writer behind a command line):
//   make_test_kob OUT.kob NAME=FILE... [--stored NAME=FILE.bz2...]
// Each NAME=FILE adds an item named NAME holding FILE's bytes, compressed here, with FILE's
// permission bits; after --stored, FILE already holds the item's bzip2 stream and is stored as it
// is (so that large items can be compressed beforehand, in parallel).

#include "kobwriter.h"
#include "testutil.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: make_test_kob OUT.kob NAME=FILE... [--stored NAME=FILE.bz2...]\n");
    return 1;
  }
  KobWriter writer;
  bool stored = false;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--stored") == 0) {
      stored = true;
      continue;
    }
    const char *eq = strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      fprintf(stderr, "make_test_kob: expected NAME=FILE, got %s\n", argv[i]);
      return 1;
    }
    std::string name(argv[i], eq - argv[i]);
    std::string file(eq + 1);
    struct stat st;
    bool ok = false;
    std::string bytes = read_file(file, &ok);
    if (!ok || stat(file.c_str(), &st) != 0) {
      fprintf(stderr, "make_test_kob: cannot read %s\n", file.c_str());
      return 1;
    }
    if (stored)
      writer.AddRawItem(name, st.st_mode & 07777, bytes);
    else
      writer.AddItem(name, st.st_mode & 07777, bytes);
  }
  if (!writer.Write(argv[1])) {
    fprintf(stderr, "make_test_kob: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
