#include "updatesummary.h"

void put_string(const std::string &text, FILE *out) {
  fputc('"', out);
  for (unsigned char c : text) {
    if (c == '"' || c == '\\')
      fprintf(out, "\\%c", c);
    else if (c < 0x20)
      fprintf(out, "\\u%04x", c);
    else
      fputc(c, out);
  }
  fputc('"', out);
}

void put_list(const char *key, const std::vector<std::string> &items, FILE *out) {
  fprintf(out, ", \"%s\": [", key);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      fputs(", ", out);
    put_string(items[i], out);
  }
  fputc(']', out);
}

double summary_ratio(const UpdateSummary &summary) {
  return summary.treeBytes ? double(summary.archiveBytes) / double(summary.treeBytes) : 0.0;
}

int write_summary_json(const UpdateSummary &summary, FILE *out) {
  fprintf(out, "{\"written\": %s, \"archive\": ", summary.written ? "true" : "false");
  put_string(summary.archive, out);
  fputs(", \"error\": ", out);
  put_string(summary.error, out);
  fprintf(out,
          ", \"added\": %zu, \"new\": %zu, \"replaced\": %zu, \"patched\": %zu, \"removed\": %zu, "
          "\"kept\": %zu, \"archive_bytes\": %llu, \"tree_bytes\": %llu, \"ratio\": %.6f",
          summary.newFiles + summary.replaced, summary.newFiles, summary.replaced, summary.patched,
          summary.removed, summary.kept, static_cast<unsigned long long>(summary.archiveBytes),
          static_cast<unsigned long long>(summary.treeBytes), summary_ratio(summary));
  put_list("refused", summary.refused, out);
  put_list("links", summary.links, out);
  put_list("notes", summary.notes, out);
  fputs("}\n", out);
  return fflush(out) == 0 && !ferror(out) ? 0 : -1;
}
