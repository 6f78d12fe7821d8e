// mkupdate OLD_DIR NEW_DIR OUT_DIR: writes OUT_DIR/update.kob, an update that turns an
// installation of the old release tree into the new one.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "bytebuffer.h"
#include "bz2compress.h"
#include "cli.h"
#include "common.h"
#include "dfxdiff.h"
#include "kob_write.h"
#include "manifestwriter.h"
#include "parallel.h"
#include "treecompare.h"
#include "treewalk.h"
#include "updatesummary.h"

namespace {

const char kUsage[] =
    "Usage: mkupdate [OPTION...] OLD_DIR NEW_DIR OUT_DIR\n"
    "  Writes OUT_DIR/update.kob: add lines for new files, remove lines for files gone, and\n"
    "  for each changed file a patch when it is smaller than the file, else an add.\n"
    "  --full           add every file of the new tree; no patches, no removals\n"
    "  --max-patches N  at most N patch lines (default 1000); the files that save least\n"
    "                   are added whole instead\n"
    "  --jobs N         threads making patches, 1 to 1024 (default: one per core)\n"
    "  --skip-links     leave symbolic links that are new, gone or changed out of the\n"
    "                   update with a note, instead of refusing it\n"
    "  --json           write the summary as one JSON object on standard output\n"
    "  --help           print this text and exit\n"
    "  --version        print the version and exit\n";

const ToolCommandLine kTool = {"mkupdate", kUsage};

const size_t kDefaultMaxPatches = 1000;
const uint32_t kManifestMode = 0644;

struct Options {
  bool full = false;
  bool skipLinks = false;
  bool json = false;
  size_t maxPatches = kDefaultMaxPatches;
  unsigned jobs = 0;
  const char *oldDir = nullptr;
  const char *newDir = nullptr;
  const char *outDir = nullptr;
};

enum Outcome {
  kOutcomeNew,      // not in the old tree: added
  kOutcomeKept,     // same bytes and mode: nothing to do
  kOutcomeReplaced, // changed, carried whole
  kOutcomePatched,  // changed, carried as a patch
};

// One file of the new tree on its way through the workers.
struct FileJob {
  const ComparedFile *file = nullptr;
  std::string error; // why the file could not be handled; empty when it could
  bool same = false; // the old file has the same bytes
  ByteBuffer whole;  // the new file, compressed
  ByteBuffer patch;  // its patch from the old file, compressed; empty when none was made
  uint64_t wholeSize = 0;
  Outcome outcome = kOutcomeNew;
};

// Gives -1 when the options are sound, else the status to exit with (the message written).
int parse_options(int argc, char **argv, Options *options) {
  std::vector<const char *> operands;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long long value = 0;
    if (strcmp(arg, "--full") == 0) {
      options->full = true;
    } else if (strcmp(arg, "--skip-links") == 0) {
      options->skipLinks = true;
    } else if (strcmp(arg, "--json") == 0) {
      options->json = true;
    } else if (strcmp(arg, "--max-patches") == 0) {
      if (!cli_parse_number(kTool, arg, next, 0, SIZE_MAX, &value))
        return kExitUsage;
      options->maxPatches = static_cast<size_t>(value);
      ++i;
    } else if (strcmp(arg, "--jobs") == 0) {
      if (!cli_parse_number(kTool, arg, next, 1, 1024, &value))
        return kExitUsage;
      options->jobs = static_cast<unsigned>(value);
      ++i;
    } else if (strcmp(arg, "--") == 0) {
      for (++i; i < argc; ++i)
        operands.push_back(argv[i]);
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return cli_bad_usage(kTool, "%s: unknown option", arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() != 3)
    return cli_bad_usage(kTool, "expected OLD_DIR NEW_DIR OUT_DIR, got %zu operand%s",
                         operands.size(), operands.size() == 1 ? "" : "s");
  options->oldDir = operands[0];
  options->newDir = operands[1];
  options->outDir = operands[2];
  if (options->jobs == 0)
    options->jobs = default_thread_count();
  return -1;
}

// Files done of total on stderr: rewritten in place on a terminal, a line per tenth otherwise.
class Progress {
public:
  explicit Progress(size_t total) : mTotal(total), mTerminal(isatty(STDERR_FILENO) == 1) {}
  void Step() {
    ++mDone;
    if (mTerminal) {
      fprintf(stderr, "\rmkupdate: %zu of %zu files", mDone, mTotal);
      if (mDone == mTotal)
        fputc('\n', stderr);
    } else if (mDone * 10 / mTotal != (mDone - 1) * 10 / mTotal || mDone == mTotal) {
      fprintf(stderr, "mkupdate: %zu of %zu files\n", mDone, mTotal);
    }
  }

private:
  size_t mTotal;
  size_t mDone = 0;
  bool mTerminal;
};

std::string join(const char *dir, const std::string &path) { return std::string(dir) + "/" + path; }

// The worker's part for one file: read, compress, compare with the old file and make a patch.
void make_file_job(const Options &options, FileJob *job) {
  const ComparedFile &file = *job->file;
  ByteBuffer data;
  std::string newPath = join(options.newDir, file.path);
  int rc = read_whole_file(newPath.c_str(), &data);
  if (rc != kResultOk) {
    job->error = newPath + ": " +
                 (rc == kResultCannotRead ? strerror(errno)
                  : rc == kResultNoMemory ? "out of memory"
                                          : "changed while it was read");
    return;
  }
  rc = bz2_compress(data.Data(), data.Size(), &job->whole);
  if (rc != kResultOk) {
    job->error = newPath + ": cannot be compressed (out of memory)";
    return;
  }
  job->wholeSize = job->whole.Size();
  if (!file.inOld || options.full)
    return;

  ByteBuffer old;
  std::string oldPath = join(options.oldDir, file.path);
  rc = read_whole_file(oldPath.c_str(), &old);
  if (rc != kResultOk) {
    job->error = oldPath + ": " +
                 (rc == kResultCannotRead ? strerror(errno)
                  : rc == kResultNoMemory ? "out of memory"
                                          : "changed while it was read");
    return;
  }
  job->same = old.Size() == data.Size() &&
              (data.Size() == 0 || memcmp(old.Data(), data.Data(), data.Size()) == 0);
  // A patched file keeps the old file's mode, so a mode change means carrying the file whole.
  if (job->same || file.mode != file.oldMode)
    return;
  if (old.Size() > kDfxMaxFileLength || data.Size() > kDfxMaxFileLength)
    return;
  ByteBuffer raw;
  rc = dfx_make_patch(old.Data(), old.Size(), data.Data(), data.Size(), &raw);
  old.Clear();
  data.Clear();
  if (rc == kResultOk)
    rc = dfx_compress_patch(raw, &job->patch);
  if (rc != kResultOk) {
    job->error = newPath + ": no patch could be made (out of memory)";
    return;
  }
}

// The archive item names of patches: "<prefix><path>.dfx", with a prefix that no file of the new
// tree starts with, so that a patch item never shares its name with a file item.
std::string patch_prefix(const std::vector<ComparedFile> &files) {
  for (unsigned n = 1;; ++n) {
    std::string prefix = n == 1 ? "patches/" : "patches-" + std::to_string(n) + "/";
    bool taken = false;
    for (const ComparedFile &file : files)
      if (file.path.compare(0, prefix.size(), prefix) == 0) {
        taken = true;
        break;
      }
    if (!taken)
      return prefix;
  }
}

// The message of the failure that ended the run, for the JSON summary.
std::string sFailure;

int fail(const std::string &message) {
  sFailure = message;
  fprintf(stderr, "mkupdate: %s\n", message.c_str());
  return 1;
}

int make_directory(const char *dir) {
  struct stat st;
  if (stat(dir, &st) == 0)
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (mkdir(dir, 0755) != 0)
    return errno;
  return 0;
}

int run(const Options &options, UpdateSummary *summary) {
  TreeListing oldTree;
  TreeListing newTree;
  std::string error;
  if (walk_tree(options.oldDir, &oldTree, &error) != kResultOk ||
      walk_tree(options.newDir, &newTree, &error) != kResultOk)
    return fail("cannot read " + error);

  TreeComparison comparison;
  compare_trees(oldTree, newTree, &comparison);
  // Links the installation would keep unlike the new tree: an error, unless asked to leave them.
  for (const std::string &link : comparison.links) {
    if (options.skipLinks)
      comparison.notes.push_back(link + ", left out");
    else
      comparison.errors.push_back(link + "; an update cannot carry links");
  }
  summary->notes = comparison.notes;
  summary->links = comparison.links;
  summary->refused = comparison.errors;
  for (const std::string &note : comparison.notes)
    fprintf(stderr, "mkupdate: note: %s\n", note.c_str());
  if (!comparison.links.empty() && !options.skipLinks)
    fprintf(stderr, "mkupdate: --skip-links makes the update without these links\n");
  if (!comparison.errors.empty()) {
    for (const std::string &message : comparison.errors)
      fprintf(stderr, "mkupdate: error: %s\n", message.c_str());
    return fail("the update cannot carry these paths; nothing written");
  }
  if (options.full)
    comparison.removed.clear();

  if (int err = make_directory(options.outDir))
    return fail(std::string(options.outDir) + ": " + strerror(err));
  std::string archivePath = std::string(options.outDir) + "/update.kob";
  summary->archive = archivePath;
  std::string partPath = archivePath + ".part";
  KobArchiveWriter writer;
  if (writer.Open(partPath.c_str()) != kResultOk)
    return fail(partPath + ": " + strerror(errno));

  std::vector<FileJob> jobs(comparison.files.size());
  for (size_t i = 0; i < jobs.size(); ++i)
    jobs[i].file = &comparison.files[i];
  std::vector<size_t> candidates; // changed files whose patch is smaller than the whole file
  uint64_t fullTreeSize = 0;
  std::string writeError;
  Progress progress(jobs.size());
  fprintf(stderr, "mkupdate: comparing %zu files on %u threads\n", jobs.size(), options.jobs);

  auto produce = [&](size_t i) { make_file_job(options, &jobs[i]); };
  auto consume = [&](size_t i) {
    FileJob &job = jobs[i];
    progress.Step();
    if (!job.error.empty()) {
      writeError = job.error;
      return false;
    }
    fullTreeSize += job.wholeSize;
    const ComparedFile &file = *job.file;
    if (file.inOld && !options.full && job.same && file.mode == file.oldMode) {
      job.outcome = kOutcomeKept;
      job.whole.Clear();
      return true;
    }
    if (job.patch.Size() != 0 && job.patch.Size() < job.whole.Size()) {
      // Kept until the limit on patch lines is known.
      job.outcome = kOutcomePatched;
      candidates.push_back(i);
      return true;
    }
    job.patch.Clear();
    job.outcome = file.inOld ? kOutcomeReplaced : kOutcomeNew;
    int rc = writer.AddStored(file.path.c_str(), file.mode, job.whole.Data(), job.whole.Size());
    job.whole.Clear();
    if (rc != kResultOk) {
      writeError = partPath + ": cannot write the item " + file.path;
      return false;
    }
    return true;
  };
  // Enough waiting results to keep every thread busy, few enough to bound the memory.
  if (!run_ordered(jobs.size(), options.jobs, size_t(options.jobs) * 4, produce, consume))
    return fail(writeError);

  // Beyond the limit, the patches that save least become whole files: every patch line keeps a
  // descriptor open in the updater from its Prepare step to the end.
  std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
    return jobs[a].whole.Size() - jobs[a].patch.Size() >
           jobs[b].whole.Size() - jobs[b].patch.Size();
  });
  for (size_t rank = options.maxPatches; rank < candidates.size(); ++rank) {
    FileJob &job = jobs[candidates[rank]];
    job.outcome = kOutcomeReplaced;
    job.patch.Clear();
    if (writer.AddStored(job.file->path.c_str(), job.file->mode, job.whole.Data(),
                         job.whole.Size()) != kResultOk)
      return fail(partPath + ": cannot write the item " + job.file->path);
    job.whole.Clear();
  }

  std::string prefix = patch_prefix(comparison.files);
  std::string manifest = "# update from mkupdate\n";
  size_t counts[4] = {0, 0, 0, 0};
  std::unordered_map<std::string, std::string> patchItems; // stored bytes to item name
  for (const std::string &path : comparison.removed)
    manifest_remove_line(&manifest, path);
  for (FileJob &job : jobs) {
    ++counts[job.outcome];
    const std::string &path = job.file->path;
    if (job.outcome == kOutcomeNew || job.outcome == kOutcomeReplaced) {
      manifest_add_line(&manifest, path);
    } else if (job.outcome == kOutcomePatched) {
      // Copies of one file (hard links, say) change alike and share one patch item.
      std::string stored(reinterpret_cast<const char *>(job.patch.Data()), job.patch.Size());
      auto shared = patchItems.find(stored);
      std::string item = shared != patchItems.end() ? shared->second : prefix + path + ".dfx";
      if (shared == patchItems.end()) {
        if (writer.AddStored(item.c_str(), 0644, job.patch.Data(), job.patch.Size()) != kResultOk)
          return fail(partPath + ": cannot write the item " + item);
        patchItems.emplace(std::move(stored), item);
      }
      job.patch.Clear();
      job.whole.Clear();
      manifest_patch_line(&manifest, item, path);
    }
  }
  if (counts[kOutcomeNew] + counts[kOutcomeReplaced] + counts[kOutcomePatched] +
          comparison.removed.size() ==
      0)
    fprintf(stderr, "mkupdate: note: the trees hold the same files; the update does nothing\n");
  if (writer.AddData("update.manifest", kManifestMode,
                     reinterpret_cast<const uint8_t *>(manifest.data()),
                     manifest.size()) != kResultOk)
    return fail(partPath + ": cannot write the manifest");
  uint64_t archiveSize = writer.Size();
  if (writer.Finish() != kResultOk)
    return fail(partPath + ": cannot write the index");
  if (rename(partPath.c_str(), archivePath.c_str()) != 0) {
    int err = errno;
    unlink(partPath.c_str());
    return fail(archivePath + ": " + strerror(err));
  }

  fprintf(stderr,
          "mkupdate: %zu added (%zu new, %zu in place of old files), %zu patched, %zu removed, %zu "
          "kept\n",
          counts[kOutcomeNew] + counts[kOutcomeReplaced], counts[kOutcomeNew],
          counts[kOutcomeReplaced], counts[kOutcomePatched], comparison.removed.size(),
          counts[kOutcomeKept]);
  struct stat st;
  if (stat(archivePath.c_str(), &st) == 0)
    archiveSize = static_cast<uint64_t>(st.st_size);
  fprintf(stderr,
          "mkupdate: %s: %llu bytes; the new tree's files compressed: %llu bytes (%.1f%%)\n",
          archivePath.c_str(), static_cast<unsigned long long>(archiveSize),
          static_cast<unsigned long long>(fullTreeSize),
          fullTreeSize ? 100.0 * double(archiveSize) / double(fullTreeSize) : 0.0);
  summary->written = true;
  summary->newFiles = counts[kOutcomeNew];
  summary->replaced = counts[kOutcomeReplaced];
  summary->patched = counts[kOutcomePatched];
  summary->removed = comparison.removed.size();
  summary->kept = counts[kOutcomeKept];
  summary->archiveBytes = archiveSize;
  summary->treeBytes = fullTreeSize;
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (cli_help_or_version(kTool, argc, argv, &status))
    return status;
  Options options;
  status = parse_options(argc, argv, &options);
  if (status >= 0)
    return status;
  UpdateSummary summary;
  status = run(options, &summary);
  summary.error = sFailure;
  if (options.json && write_summary_json(summary, stdout) != 0) {
    fprintf(stderr, "mkupdate: cannot write to standard output: %s\n", strerror(errno));
    status = 1;
  }
  return status;
}
