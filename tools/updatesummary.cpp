/*
 * Prints an UpdateSummary as one JSON object in a fixed field order. Text values go through the
 * jsonout helpers, numbers are formatted directly, and the ratio is worked out while printing.
 */
#include "updatesummary.h"

#include "jsonout.h"

namespace {

void put_list(const char *key, const std::vector<std::string> &items, FILE *out) {
  fprintf(out, ", \"%s\": ", key);
  json_put_list(items, out);
}

} // namespace

double summary_ratio(const UpdateSummary &summary) {
  // The test avoids a division by zero for an empty tree; 25 archive bytes for 100 tree bytes give
  // 0.25.
  return summary.treeBytes ? double(summary.archiveBytes) / double(summary.treeBytes) : 0.0;
}

int write_summary_json(const UpdateSummary &summary, FILE *out) {
  fprintf(out, "{\"written\": %s, \"archive\": ", summary.written ? "true" : "false");
  json_put_string(summary.archive, out);
  fputs(", \"error\": ", out);
  json_put_string(summary.error, out);
  // "added" is derived, not stored: 3 new and 2 replaced files print as 5.
  fprintf(out,
          ", \"added\": %zu, \"new\": %zu, \"replaced\": %zu, \"patched\": %zu, \"removed\": %zu, "
          "\"kept\": %zu, \"archive_bytes\": %llu, \"tree_bytes\": %llu, \"ratio\": %.6f",
          summary.newFiles + summary.replaced, summary.newFiles, summary.replaced, summary.patched,
          summary.removed, summary.kept, static_cast<unsigned long long>(summary.archiveBytes),
          static_cast<unsigned long long>(summary.treeBytes), summary_ratio(summary));
  put_list("refused", summary.refused, out);
  put_list("links", summary.links, out);
  put_list("notes", summary.notes, out);
  fputc('}', out);
  return json_finish(out);
}
