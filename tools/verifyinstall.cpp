/*
 * Checks an installed directory against the release hashes stored in an update archive and reports
 * the differences as text or JSON. verify_install loads the hashes, lists the directory, settles
 * what it can from the listing and hashes the remaining files in parallel, then merges the results
 * in release order. The command function parses the arguments, prints through print_text or
 * print_json and turns the outcome into an exit status. A read failure anywhere gives an error
 * text and empty differences instead of a partial report.
 */
#include "verifyinstall.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "archivereader.h"
#include "common.h"
#include "jsonout.h"
#include "parallel.h"
#include "releasecheck.h"
#include "releasehashes.h"
#include "statedir.h"
#include "treewalk.h"

namespace {

int read_hashes(const char *archive, ReleaseHashes *hashes, std::string *error) {
  // The reader tells only that an archive did not open; the system tells why a file cannot.
  FILE *probe = fopen(archive, "rb");
  if (!probe) {
    *error = std::string(archive) + ": cannot open: " + strerror(errno);
    return kExitUsage;
  }
  fclose(probe);
  ArchiveReader reader;
  if (reader.Open(archive) != kResultOk) {
    *error = std::string(archive) +
             ": cannot be opened as an update archive (not one, or its header or index is "
             "damaged)";
    return kExitUsage;
  }
  // Kept apart from the return code so that an archive that reads well but lacks the item gets its
  // own message.
  bool present = false;
  std::string why;
  if (read_release_hashes(&reader, hashes, &present, &why) != kResultOk) {
    *error = std::string(archive) + ": " + why;
    return kExitUsage;
  }
  if (!present) {
    *error = std::string(archive) + ": has no item " + kHashesItem +
             " (an archive made before mkupdate carried the release's hashes)";
    return kExitUsage;
  }
  return 0;
}

std::string octal(unsigned int mode) {
  // The mask leaves at most four octal digits, which fit here with the terminator: 0644 prints as
  // "0644", 04755 as "4755".
  char text[8];
  snprintf(text, sizeof(text), "%04o", mode & 07777);
  return text;
}

// The differences as lines, in path order.
void print_text(const char *dir, const InstallDifferences &found) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string &path : found.missing)
    lines.emplace_back(path, "missing");
  for (const std::string &path : found.bytes)
    lines.emplace_back(path, "other bytes");
  for (const InstallDifferences::Mode &mode : found.modes)
    lines.emplace_back(mode.path,
                       "mode " + octal(mode.mode) + ", the release has " + octal(mode.release));
  for (const std::string &path : found.extra)
    lines.emplace_back(path, "not in the release");
  // A file with both other bytes and another mode has two lines under one path; a stable sort
  // keeps them in the order they were added, bytes before mode.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::pair<std::string, std::string> &a,
                      const std::pair<std::string, std::string> &b) { return a.first < b.first; });
  for (const auto &line : lines)
    printf("%s: %s\n", line.first.c_str(), line.second.c_str());
  if (found.Same())
    printf("%s: the release (%zu files)\n", dir, found.files);
  else
    printf("%s: differs from the release (%zu files): %zu missing, %zu with other bytes, %zu "
           "with another mode, %zu not in the release\n",
           dir, found.files, found.missing.size(), found.bytes.size(), found.modes.size(),
           found.extra.size());
}

// Also called after a failure, when the differences are empty and error holds the reason.
void print_json(const char *dir, const char *archive, const InstallDifferences &found,
                const std::string &error) {
  fputs("{\"dir\": ", stdout);
  json_put_string(dir, stdout);
  fputs(", \"archive\": ", stdout);
  json_put_string(archive, stdout);
  fputs(", \"error\": ", stdout);
  json_put_string(error, stdout);
  // Empty differences count as Same(), so the error has to be tested too, or a failed check would
  // be printed as a match.
  fprintf(stdout, ", \"release\": %s, \"files\": %zu",
          error.empty() && found.Same() ? "true" : "false", found.files);
  fputs(", \"missing\": ", stdout);
  json_put_list(found.missing, stdout);
  fputs(", \"bytes\": ", stdout);
  json_put_list(found.bytes, stdout);
  fputs(", \"mode\": [", stdout);
  for (size_t i = 0; i < found.modes.size(); ++i) {
    fputs(i ? ", {\"path\": " : "{\"path\": ", stdout);
    json_put_string(found.modes[i].path, stdout);
    fprintf(stdout, ", \"mode\": \"%s\", \"release_mode\": \"%s\"}",
            octal(found.modes[i].mode).c_str(), octal(found.modes[i].release).c_str());
  }
  fputc(']', stdout);
  fputs(", \"extra\": ", stdout);
  json_put_list(found.extra, stdout);
  fputs("}\n", stdout);
}

} // namespace

int verify_install(const char *dir, const char *archive, InstallDifferences *out,
                   std::string *error) {
  *out = InstallDifferences();
  ReleaseHashes hashes;
  if (int status = read_hashes(archive, &hashes, error))
    return status;
  TreeListing listing;
  std::string why;
  if (walk_tree(dir, &listing, &why) != kResultOk) {
    *error = "cannot read " + why;
    return kExitUsage;
  }
  const std::vector<ReleaseFile> &files = hashes.Files();
  out->files = files.size();
  // Only files of the right size are read: their hashes, on all cores.
  enum Verdict { kSame, kMissing, kOtherBytes, kUnreadable };
  // These vectors run parallel to files. Each task writes just the elements of its own file, so
  // the tasks need no lock among themselves.
  std::vector<Verdict> verdicts(files.size(), kSame);
  std::vector<int> errors(files.size(), 0);
  // Points into listing, which must stay unchanged while these are in use; stays null for a
  // missing file.
  std::vector<const TreeEntry *> entries(files.size(), nullptr);
  std::vector<size_t> toHash;
  for (size_t i = 0; i < files.size(); ++i) {
    auto found = listing.find(files[i].path);
    if (found == listing.end() || found->second.kind != kTreeFile) {
      verdicts[i] = kMissing;
      continue;
    }
    entries[i] = &found->second;
    // Another size already proves other bytes, so such a file is not read at all.
    if (found->second.size != files[i].size)
      verdicts[i] = kOtherBytes;
    else
      toHash.push_back(i);
  }
  TaskPool pool(default_thread_count());
  pool.RunAll(toHash.size(), [&](size_t k) {
    size_t i = toHash[k];
    ReleaseFile got;
    if (hash_release_file(std::string(dir) + "/" + files[i].path, &got) != kResultOk) {
      // errno belongs to the thread that failed, so it is kept for the report made later outside
      // the task.
      errors[i] = errno;
      // The size is compared again because the file may have changed since it was listed.
      verdicts[i] = kUnreadable;
    } else if (got.size != files[i].size ||
               memcmp(got.hash, files[i].hash, kReleaseHashSize) != 0) {
      verdicts[i] = kOtherBytes;
    }
  });
  // Going through the files in release order makes the lists, and the choice of which unreadable
  // file is reported, independent of the order in which the tasks ended.
  for (size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile &file = files[i];
    if (verdicts[i] == kUnreadable) {
      *out = InstallDifferences();
      *error = std::string(dir) + "/" + file.path + ": cannot read: " + strerror(errors[i]);
      return kExitUsage;
    }
    if (verdicts[i] == kMissing) {
      out->missing.push_back(file.path);
      // A missing file has no entry, so it must not reach the mode comparison below.
      continue;
    }
    if (verdicts[i] == kOtherBytes)
      out->bytes.push_back(file.path);
    // Checked whatever the bytes are, so one file can be in both lists. An installed 0600 against
    // a release 0644 is recorded; type bits in the release's mode are masked off first.
    if (entries[i]->mode != (file.mode & 07777))
      out->modes.push_back({file.path, entries[i]->mode, file.mode & 07777});
  }
  // The opposite direction: installed regular files the release does not know. Directories, links
  // and special files are not reported, nor is anything in the updater's state directory.
  for (const auto &entry : listing)
    if (entry.second.kind == kTreeFile && !in_state_dir(entry.first) &&
        !hashes.Find(entry.first.c_str()))
      out->extra.push_back(entry.first);
  return 0;
}

int verify_install_command(const ToolCommandLine &tool, int argc, char **argv) {
  bool json = false;
  std::vector<const char *> operands;
  // Options may stand before, between or after the operands, and a lone "-" counts as an operand.
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0)
      json = true;
    else if (argv[i][0] == '-' && argv[i][1] != '\0')
      return cli_bad_usage(tool, "verify-install: %s: unknown option", argv[i]);
    else
      operands.push_back(argv[i]);
  }
  if (operands.size() != 2)
    return cli_bad_usage(tool, "verify-install: wrong operands; expected [--json] DIR ARCHIVE");
  const char *dir = operands[0];
  const char *archive = operands[1];
  InstallDifferences found;
  std::string error;
  int status = verify_install(dir, archive, &found, &error);
  if (status != 0)
    fprintf(stderr, "%s: %s\n", tool.name, error.c_str());
  // With --json an object is printed even on failure, so its reader finds the error there; the
  // text form prints nothing to standard output in that case.
  if (json)
    print_json(dir, archive, found, error);
  else if (status == 0)
    print_text(dir, found);
  // Output is buffered, so a full disk or closed pipe may show up only at the flush. This status
  // replaces the comparison's, since the report may not have arrived whole.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write to standard output: %s\n", tool.name, strerror(errno));
    return kExitUsage;
  }
  return status != 0 ? status : found.Same() ? 0 : 1;
}
