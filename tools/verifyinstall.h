// kobtool verify-install: an installation checked against the release an update archive carries
// the hashes of.
#ifndef PARVEK_TOOLS_VERIFYINSTALL_H
#define PARVEK_TOOLS_VERIFYINSTALL_H

#include <string>
#include <vector>

#include "cli.h"

// How an installation differs from a release.
struct InstallDifferences {
  size_t files = 0;                 // the release's files
  std::vector<std::string> missing; // release files with no regular file in their place
  std::vector<std::string> bytes;   // release files with other bytes
  // Release files with another mode: the path, the installation's mode, the release's.
  struct Mode {
    std::string path;
    unsigned int mode;
    unsigned int release;
  };
  std::vector<Mode> modes;
  std::vector<std::string> extra; // regular files not in the release (.qor-update/ aside)
  bool Same() const { return missing.empty() && bytes.empty() && modes.empty() && extra.empty(); }
};

// Compares the installation at dir with the hashes of the archive at archive. Gives 0, or 2
// with *error saying what could not be read (the archive, its item update.hashes, the
// installation or one of its files).
int verify_install(const char *dir, const char *archive, InstallDifferences *out,
                   std::string *error);

// kobtool verify-install [--json] DIR ARCHIVE. Gives the exit status: 0 when DIR is the release,
// 1 when it differs, 2 for bad usage or a read error.
int verify_install_command(const ToolCommandLine &tool, int argc, char **argv);

#endif
