// What mkupdate made, for people (its closing lines on standard error) and for release
// pipelines (one JSON object on standard output).
#ifndef PARVEK_TOOLS_UPDATESUMMARY_H
#define PARVEK_TOOLS_UPDATESUMMARY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct UpdateSummary {
  bool written = false; // the archive is in place
  std::string archive;  // its path
  std::string error;    // why nothing was written; empty when it was
  size_t newFiles = 0;  // add lines for files the old tree has not
  size_t replaced = 0;  // add lines in place of old files
  size_t patched = 0;   // patch lines
  size_t removed = 0;   // remove lines
  size_t kept = 0;      // files the same in both trees
  uint64_t archiveBytes = 0;
  uint64_t treeBytes = 0;           // bytes of the new tree's files
  std::vector<std::string> refused; // paths the update cannot carry, with the reason
  std::vector<std::string> links;   // links new, gone or changed, with what changed
  std::vector<std::string> notes;   // entries left out, with the reason
};

// A JSON string: quotes, backslashes and control bytes escaped; other bytes as they are, since
// paths are bytes and the trees' names are normally UTF-8.
void put_string(const std::string &text, FILE *out);
// ", "KEY": [...]" with the items as JSON strings.
void put_list(const char *key, const std::vector<std::string> &items, FILE *out);

// archiveBytes as a share of treeBytes (0 when the tree is empty).
double summary_ratio(const UpdateSummary &summary);

// Writes the summary as one JSON object and a line break. Gives 0, or -1 when the stream fails.
int write_summary_json(const UpdateSummary &summary, FILE *out);

#endif
