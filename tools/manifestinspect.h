// Reading a manifest for what its lines name, with the updater's own argument parsing: each
// action line is handed to an instance of the updater's class for its keyword, and what that
// instance parsed is read back.
#ifndef PARVEK_TOOLS_MANIFESTINSPECT_H
#define PARVEK_TOOLS_MANIFESTINSPECT_H

#include <string>
#include <vector>

struct ManifestLine {
  std::string text;    // the line as written
  std::string keyword; // empty when the line has none
  int parseResult = 0; // 0, or 5 when the updater would refuse the line
  bool patch = false;  // a patch or patch-if line
  std::string guard;   // add-if and patch-if: the guard path
  std::string item;    // the archive item the line needs (an add's target, a patch's item)
  std::string target;  // the file of the installation the line works on
};

// Splits the zero-terminated manifest `text` into its action lines (comments and blank lines
// left out) and fills one ManifestLine per line. Gives 0 when every line parses, else 5.
// The updater's patch actions name a temporary file in gSourcePath when they are destroyed, so
// gSourcePath must name a directory of the caller's.
int inspect_manifest(const char *text, std::vector<ManifestLine> *lines);

#endif
