// mkupdate OLD_DIR NEW_DIR OUT_DIR: writes OUT_DIR/update.kob, an update that turns an
// installation of the old release tree into the new one. With several OLD_DIRs, an update per
// old release, a full one and an index of them (releaseset.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "bytebuffer.h"
#include "bz2compress.h"
#include "cli.h"
#include "common.h"
#include "dfxdiff.h"
#include "dfxsearch.h"
#include "fileutils.h"
#include "jsonout.h"
#include "kob_write.h"
#include "manifestwriter.h"
#include "parallel.h"
#include "releasecheck.h"
#include "releasehashes.h"
#include "releaseset.h"
#include "signcommands.h"
#include "signing.h"
#include "treecompare.h"
#include "treewalk.h"
#include "updatesummary.h"

namespace {

const char kUsage[] =
    "Usage: mkupdate [OPTION...] OLD_DIR... NEW_DIR OUT_DIR\n"
    "  Writes OUT_DIR/update.kob: add lines for new files, remove lines for files gone, and\n"
    "  for each changed file a patch when it is smaller than the file, else an add.\n"
    "  With several OLD_DIRs: OUT_DIR/from-NAME/update.kob for each (NAME: the last part\n"
    "  of its path), OUT_DIR/full/update.kob and OUT_DIR/index.json.\n"
    "  OUT_DIR may not lie inside any of the trees.\n"
    "  --full           add every file of the new tree, no patches; remove the files of\n"
    "                   every OLD_DIR that NEW_DIR lacks (one archive, also for several)\n"
    "  --max-patches N  at most N patch lines (default: no limit); the files that save least\n"
    "                   are added whole instead\n"
    "  --jobs N         threads making patches, 1 to 1024 (default: one per core)\n"
    "  --skip-links     leave symbolic links that are new, gone or changed out of the\n"
    "                   update with a note, instead of refusing it\n"
    "  --json           write the summary as one JSON object on standard output\n"
    "  --sign SECRETKEY sign OUT_DIR/update.kob with the minisign secret key SECRETKEY into\n"
    "                   OUT_DIR/update.kob.minisig, trusted comment \"seq=N\"; needs --seq\n"
    "  --seq N          the release's seq, a decimal number that grows with every release\n"
    "  --password-file FILE  the secret key's password (its first line); else it is asked\n"
    "                   on the terminal\n"
    "  --help           print this text and exit\n"
    "  --version        print the version and exit\n";

const ToolCommandLine kTool = {"mkupdate", kUsage};

// The updater raises its limit of open descriptors to the hard limit, so patch lines need no
// limit of their own unless an older updater is to apply the update.
const size_t kDefaultMaxPatches = SIZE_MAX;
// A compressed patch this many times smaller than the new file beats the compressed file: bzip2
// does not shrink files that a patch can describe so well nearly that much, so the file is not
// compressed whole.
const uint64_t kWholeCannotWin = 20;
// Nor is a large file compressed whole when its patch is this many times smaller than the file
// compressed would be by the ratio of a few samples of it: a whole compressor block rarely
// shrinks so much better than its samples.
const uint64_t kWholeCannotWinSampled = 3;
const size_t kSampleFrom = 1024 * 1024;
const size_t kSample = 64 * 1024;
// Files from this size on are compressed block by block over the threads.
const size_t kParallelCompressMin = 1024 * 1024;
// Which sets of match settings (kDfxSettings) a patch tries, by the new file's size: small files
// try seven; files of 16 KiB to 64 KiB five and files of 64 KiB to 3 MiB six, those that made the
// smallest patches on real releases of programs (smaller than the first seven did, at less of
// the work); files from 3 MiB on, whose matching and compressing take most of the time, the
// first three (on large programs, the others rarely make a smaller patch).
const DfxSettingsChoice kSettingsSmall = {0x7f};   // sets 0 to 6
const DfxSettingsChoice kSettingsMiddle = {0xc89}; // sets 0, 3, 7, 10 and 11
const DfxSettingsChoice kSettingsLarger = {0xf90}; // sets 4 and 7 to 11
const DfxSettingsChoice kSettingsLarge = {0x7};    // sets 0 to 2
const size_t kMiddleFile = 16 * 1024;
const size_t kLargerFile = 64 * 1024;
const size_t kLargeFile = 3 * 1024 * 1024;

DfxSettingsChoice settings_tried(uint64_t newSize) {
  return newSize < kMiddleFile   ? kSettingsSmall
         : newSize < kLargerFile ? kSettingsMiddle
         : newSize < kLargeFile  ? kSettingsLarger
                                 : kSettingsLarge;
}
const uint32_t kManifestMode = 0644;

struct Options {
  bool full = false;
  bool skipLinks = false;
  bool json = false;
  size_t maxPatches = kDefaultMaxPatches;
  unsigned jobs = 0;
  const char *oldDir = nullptr;      // the tree patches are made from: oldDirs[0]
  std::vector<const char *> oldDirs; // every old tree given
  const char *label = "";            // names the archive in progress lines of a release set
  const char *newDir = nullptr;
  const char *outDir = nullptr;
  const char *signingKey = nullptr; // null: the update is not signed
  const char *passwordFile = nullptr;
  bool haveSeq = false;
  unsigned long long seq = 0;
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
  ByteBuffer whole;  // the new file, compressed; empty when a patch made that needless
  ByteBuffer patch;  // its patch from the old file, compressed; empty when none was made
  Outcome outcome = kOutcomeNew;
};

// What one run works on, step by step.
struct Update {
  UpdateSummary *summary = nullptr; // what the run tells at its end
  TreeComparison comparison;
  std::vector<FileJob> jobs; // one per file of the new tree, in path order
  std::string archivePath;
  std::string partPath;
  KobArchiveWriter writer;
  size_t counts[4] = {0, 0, 0, 0}; // jobs by outcome
  uint64_t newTreeSize = 0;        // bytes of the new tree's files
  uint64_t archiveSize = 0;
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
    } else if (strcmp(arg, "--sign") == 0 || strcmp(arg, "--password-file") == 0) {
      if (!next)
        return cli_bad_usage(kTool, "%s: expected a file", arg);
      (arg[2] == 's' ? options->signingKey : options->passwordFile) = next;
      ++i;
    } else if (strcmp(arg, "--seq") == 0) {
      if (!parse_seq_option(next, &options->seq))
        return cli_bad_usage(kTool, "--seq: expected a decimal number of at most 19 digits, got %s",
                             next ? next : "nothing");
      options->haveSeq = true;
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
  if (operands.size() < 3)
    return cli_bad_usage(kTool, "expected OLD_DIR... NEW_DIR OUT_DIR, got %zu operand%s",
                         operands.size(), operands.size() == 1 ? "" : "s");
  // A signed update carries its seq; a seq or a password means nothing without a key.
  if (options->haveSeq != (options->signingKey != nullptr))
    return cli_bad_usage(kTool, "--sign and --seq go together");
  if (options->passwordFile && !options->signingKey)
    return cli_bad_usage(kTool, "--password-file needs --sign");
  options->oldDirs.assign(operands.begin(), operands.end() - 2);
  options->oldDir = operands[0];
  options->newDir = operands[operands.size() - 2];
  options->outDir = operands.back();
  if (options->jobs == 0)
    options->jobs = default_thread_count();
  return -1;
}

// Files done of total on stderr: rewritten in place on a terminal, a line per tenth otherwise.
// Steps come from the worker threads.
class Progress {
public:
  Progress(size_t total, const char *label)
      : mTotal(total), mLabel(label), mTerminal(isatty(STDERR_FILENO) == 1 && !*label) {}
  void Step() {
    std::lock_guard<std::mutex> hold(mLock);
    ++mDone;
    if (mTerminal) {
      fprintf(stderr, "\rmkupdate: %s%zu of %zu files", mLabel, mDone, mTotal);
      if (mDone == mTotal)
        fputc('\n', stderr);
    } else if (mDone * 10 / mTotal != (mDone - 1) * 10 / mTotal || mDone == mTotal) {
      fprintf(stderr, "mkupdate: %s%zu of %zu files\n", mLabel, mDone, mTotal);
    }
  }

private:
  std::mutex mLock;
  size_t mTotal;
  size_t mDone = 0;
  const char *mLabel;
  bool mTerminal;
};

std::string join(const char *dir, const std::string &path) { return std::string(dir) + "/" + path; }

std::string read_error(const std::string &path, int rc) {
  return path + ": " +
         (rc == kResultCannotRead ? strerror(errno)
          : rc == kResultNoMemory ? "out of memory"
                                  : "changed while it was read");
}

// Compresses a file whole; a large one block by block on the pool.
int compress_whole(const ByteBuffer &data, TaskPool *pool, ByteBuffer *out) {
  size_t length = data.Size();
  if (length >= kParallelCompressMin)
    return bz2_compress_segments_parallel(data.Data(), &length, 1, pool, out);
  return bz2_compress(data.Data(), length, out);
}

// Whether the files at the two paths hold the same bytes, read a piece at a time: most files of
// two releases are the same, and reading them whole would cost memory and page faults on every
// thread. Gives 0, or kResultCannotRead with errno set and *failed naming the file.
int same_contents(const std::string &oldPath, const std::string &newPath, bool *same,
                  std::string *failed) {
  *same = false;
  int oldFd = open(oldPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (oldFd < 0) {
    *failed = oldPath;
    return kResultCannotRead;
  }
  int newFd = open(newPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (newFd < 0) {
    int saved = errno;
    close(oldFd);
    errno = saved;
    *failed = newPath;
    return kResultCannotRead;
  }
  static const size_t kPiece = 64 * 1024;
  std::vector<uint8_t> oldPiece(kPiece);
  std::vector<uint8_t> newPiece(kPiece);
  int rc = kResultOk;
  for (;;) {
    ssize_t oldGot = read_all(oldFd, oldPiece.data(), kPiece);
    ssize_t newGot = read_all(newFd, newPiece.data(), kPiece);
    if (oldGot < 0 || newGot < 0) {
      *failed = oldGot < 0 ? oldPath : newPath;
      rc = kResultCannotRead;
      break;
    }
    if (oldGot != newGot || memcmp(oldPiece.data(), newPiece.data(), size_t(oldGot)) != 0)
      break;
    if (oldGot == 0) {
      *same = true;
      break;
    }
  }
  int saved = errno;
  close(oldFd);
  close(newFd);
  errno = saved;
  return rc;
}

// Whether compressing `data` whole can come out smaller than a compressed patch of `patchSize`.
bool whole_can_win(const ByteBuffer &data, size_t patchSize) {
  if (uint64_t(patchSize) * kWholeCannotWin < data.Size())
    return false;
  if (data.Size() < kSampleFrom)
    return true;
  // Samples at the start, in the middle and at the end.
  uint64_t sampled = 0;
  for (size_t at : {size_t(0), (data.Size() - kSample) / 2, data.Size() - kSample}) {
    ByteBuffer packed;
    if (bz2_compress(data.Data() + at, kSample, &packed) != kResultOk)
      return true;
    sampled += packed.Size();
  }
  uint64_t estimate = sampled * data.Size() / (3 * kSample);
  return uint64_t(patchSize) * kWholeCannotWinSampled >= estimate;
}

// A new file read while its patch is searched: in windows during the search, whole afterwards.
// Its size must stay what the walk found.
class FileResultReader : public DfxResultReader {
public:
  FileResultReader(int fd, uint64_t size) : mFd(fd), mSize(size) {}

  // Whether the file is still a regular file of the size the walk found.
  int CheckSize() {
    struct stat st;
    if (fstat(mFd, &st) != 0)
      return Failed(kResultCannotRead);
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != mSize)
      return Failed(kResultBadData);
    return kResultOk;
  }

  int Read(uint64_t offset, uint8_t *to, size_t length) override {
    size_t done = 0;
    while (done < length) {
      ssize_t got = pread(mFd, to + done, length - done, off_t(offset + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return Failed(got < 0 ? kResultCannotRead : kResultBadData);
      done += size_t(got);
    }
    return kResultOk;
  }

  // The first failure (0 for none) and errno with it; reads run on several threads.
  int Failure(int *error) const {
    std::lock_guard<std::mutex> hold(mLock);
    *error = mErrno;
    return mFailure;
  }

private:
  int Failed(int rc) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mFailure == kResultOk) {
      mFailure = rc;
      mErrno = errno;
    }
    return rc;
  }

  int mFd;
  uint64_t mSize;
  mutable std::mutex mLock;
  int mFailure = kResultOk;
  int mErrno = 0;
};

// The patch search of a large file that is read as it is searched (dfx_smallest_patch_read), so
// that the old file, its suffix array and the new file are not all held at once. Fills `data`
// with the new file. Gives the search's result, or -1 with *error when the file could not be
// read whole and unchanged.
int search_reading_file(const std::string &newPath, uint64_t size, const ByteBuffer &old,
                        TaskPool *pool, ByteBuffer *data, DfxSearchResult *found,
                        std::string *error) {
  int fd = open(newPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = read_error(newPath, kResultCannotRead);
    return -1;
  }
  FileResultReader reader(fd, size);
  int rc = reader.CheckSize();
  if (rc == kResultOk)
    rc = dfx_smallest_patch_read(old.Data(), old.Size(), &reader, size_t(size), kSettingsLarge,
                                 false, pool, data, found);
  if (data->Size() == size)
    reader.CheckSize(); // nor may it have grown meanwhile
  int savedErrno = 0;
  int failure = reader.Failure(&savedErrno);
  close(fd);
  // A search that gave up before the file was read whole, other than for memory, leaves the
  // file to be read for its whole compression.
  if (failure == kResultOk && data->Size() != size && rc != kResultNoMemory) {
    failure = read_whole_file(newPath.c_str(), data);
    savedErrno = errno;
  }
  if (failure != kResultOk) {
    errno = savedErrno;
    *error = read_error(newPath, failure);
    data->Clear();
    return -1;
  }
  return rc;
}

// The worker's part for one file: read it, compare it with the old file, make the smallest patch
// and compress the file whole where that can be smaller.
void make_file_job(const Options &options, TaskPool *pool, FileJob *job) {
  const ComparedFile &file = *job->file;
  std::string newPath = join(options.newDir, file.path);
  bool patchable = file.inOld && !options.full;
  if (patchable && file.size == file.oldSize && file.mode == file.oldMode) {
    bool same = false;
    std::string failed;
    if (same_contents(join(options.oldDir, file.path), newPath, &same, &failed) != kResultOk) {
      job->error = read_error(failed, kResultCannotRead);
      return;
    }
    if (same) {
      job->outcome = kOutcomeKept;
      return;
    }
  }
  // A large file that may become a patch is read while the patch is searched, not before it.
  bool readWhileSearched = patchable && file.mode == file.oldMode &&
                           file.size >= kDfxReadWhileSearchedFrom &&
                           file.size <= kDfxMaxFileLength && file.oldSize <= kDfxMaxFileLength;
  ByteBuffer data;
  int rc = readWhileSearched ? int(kResultOk) : read_whole_file(newPath.c_str(), &data);
  if (rc != kResultOk) {
    job->error = read_error(newPath, rc);
    return;
  }
  job->outcome = file.inOld ? kOutcomeReplaced : kOutcomeNew;
  std::string nameProblem = file.inOld ? backup_name_problem(file.path) : std::string();
  if (!nameProblem.empty()) {
    job->error = file.path + ": the updater cannot change it: " + nameProblem;
    return;
  }
  ByteBuffer old;
  if (patchable) {
    std::string oldPath = join(options.oldDir, file.path);
    rc = read_whole_file(oldPath.c_str(), &old);
    if (rc != kResultOk) {
      job->error = read_error(oldPath, rc);
      return;
    }
    // (A file read while searched differs: same size and mode were compared above.)
    bool same = !readWhileSearched && old.Size() == data.Size() &&
                (data.Size() == 0 || memcmp(old.Data(), data.Data(), data.Size()) == 0);
    if (same && file.mode == file.oldMode) {
      job->outcome = kOutcomeKept;
      return;
    }
    // A patched file keeps the old file's mode, so a mode change means carrying the file whole.
    // The patch holds a byte for every byte of the result, and the updater decompresses it
    // whole: beyond its limit the file goes whole.
    uint64_t newSize = readWhileSearched ? file.size : data.Size();
    patchable = !same && file.mode == file.oldMode && old.Size() <= kDfxMaxFileLength &&
                newSize <= kDfxMaxFileLength &&
                newSize + kDFXHeaderSize + kDFXControlRecordSize <= kMaxPatchItemSize;
  }
  if (readWhileSearched && !patchable) {
    rc = read_whole_file(newPath.c_str(), &data);
    if (rc != kResultOk) {
      job->error = read_error(newPath, rc);
      return;
    }
  }
  if (patchable) {
    DfxSearchResult found;
    if (readWhileSearched) {
      rc = search_reading_file(newPath, file.size, old, pool, &data, &found, &job->error);
      if (rc < 0)
        return;
    } else {
      rc = dfx_smallest_patch(old.Data(), old.Size(), data.Data(), data.Size(),
                              settings_tried(data.Size()), false, pool, &found);
    }
    old.Clear();
    if (rc == kResultOk && found.patchLength > kMaxPatchItemSize) {
      rc = kResultBadData; // too large a patch for the updater: the file goes whole
      found.stored.Clear();
    }
    if (rc == kResultNoMemory) {
      job->error = newPath + ": no patch could be made (out of memory)";
      return;
    }
    if (rc == kResultOk && !whole_can_win(data, found.stored.Size())) {
      job->patch.TakeFrom(&found.stored);
      job->outcome = kOutcomePatched;
      return;
    }
    job->patch.TakeFrom(&found.stored);
  }
  if (compress_whole(data, pool, &job->whole) != kResultOk) {
    job->error = newPath + ": cannot be compressed (out of memory)";
    return;
  }
  if (job->whole.Size() > update_limit(kLimitStoredItem) &&
      (job->patch.Size() == 0 || job->patch.Size() > update_limit(kLimitStoredItem))) {
    job->error =
        file.path + ": compressed, it is " + limit_problem(kLimitStoredItem, job->whole.Size());
    return;
  }
  if (job->patch.Size() != 0 && job->patch.Size() < job->whole.Size()) {
    job->outcome = kOutcomePatched;
    job->whole.Clear();
  } else {
    job->patch.Clear();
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

// The message of the failure that ended the run, for the JSON summary; per thread, since the
// archives of a release set are made at the same time.
thread_local std::string sFailure;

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

// Plan: walks and compares the trees; every file of the new tree gets a job.
int plan_update(const Options &options, Update *update) {
  // The trees are walked at the same time.
  TreeComparison &comparison = update->comparison;
  std::string why;
  if (compare_releases(options.oldDirs, options.newDir, &comparison, &why) != 0)
    return fail(why);
  // Links the installation would keep unlike the new tree: an error, unless asked to leave them.
  for (const std::string &link : comparison.links) {
    if (options.skipLinks)
      comparison.notes.push_back(link + ", left out");
    else
      comparison.errors.push_back(link + "; an update cannot carry links");
  }
  UpdateSummary *summary = update->summary;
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
  update->jobs = std::vector<FileJob>(comparison.files.size());
  for (size_t i = 0; i < update->jobs.size(); ++i) {
    update->jobs[i].file = &comparison.files[i];
    update->newTreeSize += comparison.files[i].size;
  }

  // The archive is begun before the long work, so that an output that cannot be written is
  // told at once.
  if (int err = make_directory(options.outDir))
    return fail(std::string(options.outDir) + ": " + strerror(err));
  update->archivePath = std::string(options.outDir) + "/update.kob";
  summary->archive = update->archivePath;
  update->partPath = update->archivePath + ".part";
  if (update->writer.Open(update->partPath.c_str()) != kResultOk)
    return fail(update->partPath + ": " + strerror(errno));
  return 0;
}

// Diff: every file's item, the biggest files first, so that the longest jobs do not start last;
// a large file's job spreads its own work over the pool.
int diff_files(const Options &options, TaskPool *pool, Update *update) {
  std::vector<FileJob> &jobs = update->jobs;
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return jobs[a].file->size + jobs[a].file->oldSize > jobs[b].file->size + jobs[b].file->oldSize;
  });
  Progress progress(jobs.size(), options.label);
  fprintf(stderr, "mkupdate: %scomparing %zu files on %u threads\n", options.label, jobs.size(),
          options.jobs);
  std::atomic<bool> failed(false);
  pool->RunAll(order.size(), [&](size_t k) {
    FileJob &job = jobs[order[k]];
    if (!failed) {
      make_file_job(options, pool, &job);
      if (!job.error.empty())
        failed = true;
    }
    progress.Step();
  });
  for (const FileJob &job : jobs)
    if (!job.error.empty())
      return fail(job.error);
  return 0;
}

// Limit: beyond the limit, the patches that save least become whole files, for an updater that
// keeps a descriptor open per patch line from its Prepare step to the end.
int limit_patches(const Options &options, TaskPool *pool, Update *update) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < update->jobs.size(); ++i)
    if (update->jobs[i].outcome == kOutcomePatched)
      candidates.push_back(i);
  if (candidates.size() <= options.maxPatches)
    return 0;
  // The savings need every candidate's compressed size.
  std::vector<std::string> errors(candidates.size());
  pool->RunAll(candidates.size(), [&](size_t k) {
    FileJob &job = update->jobs[candidates[k]];
    std::string path = join(options.newDir, job.file->path);
    ByteBuffer data;
    int rc = read_whole_file(path.c_str(), &data);
    if (rc != kResultOk)
      errors[k] = read_error(path, rc);
    else if (compress_whole(data, pool, &job.whole) != kResultOk)
      errors[k] = path + ": cannot be compressed (out of memory)";
  });
  for (const std::string &error : errors)
    if (!error.empty())
      return fail(error);
  std::vector<FileJob> &jobs = update->jobs;
  std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
    return jobs[a].whole.Size() - jobs[a].patch.Size() >
           jobs[b].whole.Size() - jobs[b].patch.Size();
  });
  for (size_t rank = 0; rank < candidates.size(); ++rank) {
    FileJob &job = jobs[candidates[rank]];
    if (rank < options.maxPatches) {
      job.whole.Clear();
    } else {
      job.outcome = kOutcomeReplaced;
      job.patch.Clear();
    }
  }
  return 0;
}

// Hashes: the release's own hashes of every file of the new tree, with the patches checked
// against them, into the item that carries them (no manifest line names it).
int add_release_hashes(const Options &options, TaskPool *pool, Update *update) {
  std::vector<ReleaseTreeFile> files(update->jobs.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const FileJob &job = update->jobs[i];
    files[i].path = job.file->path;
    files[i].mode = job.file->mode;
    files[i].patch = job.outcome == kOutcomePatched ? &job.patch : nullptr;
  }
  std::string text;
  std::string error;
  if (make_release_hashes(options.oldDir, options.newDir, files, pool, &text, &error) != 0)
    return fail(error);
  if (update->writer.AddData(kHashesItem, kManifestMode,
                             reinterpret_cast<const uint8_t *>(text.data()),
                             text.size()) != kResultOk)
    return fail(update->partPath + ": cannot write the item " + kHashesItem);
  return 0;
}

// Write: the items, the manifest and the index, then the archive takes its name.
int write_update(const std::string &prefix, Update *update) {
  KobArchiveWriter &writer = update->writer;
  const std::string &partPath = update->partPath;
  std::string manifest = "# update from mkupdate\n";
  std::unordered_map<std::string, std::string> patchItems; // stored bytes to item name
  for (const std::string &path : update->comparison.removed)
    manifest_remove_line(&manifest, path);
  for (FileJob &job : update->jobs) {
    ++update->counts[job.outcome];
    const std::string &path = job.file->path;
    if (job.outcome == kOutcomeNew || job.outcome == kOutcomeReplaced) {
      if (writer.AddStored(path.c_str(), job.file->mode, job.whole.Data(), job.whole.Size()) !=
          kResultOk)
        return fail(partPath + ": cannot write the item " + path);
      job.whole.Clear();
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
      manifest_patch_line(&manifest, item, path);
    }
  }
  if (writer.AddData("update.manifest", kManifestMode,
                     reinterpret_cast<const uint8_t *>(manifest.data()),
                     manifest.size()) != kResultOk)
    return fail(partPath + ": cannot write the manifest");
  update->archiveSize = writer.Size();
  if (writer.Finish() != kResultOk)
    return fail(partPath + ": cannot write the index");
  if (rename(partPath.c_str(), update->archivePath.c_str()) != 0) {
    int err = errno;
    unlink(partPath.c_str());
    return fail(update->archivePath + ": " + strerror(err));
  }
  return 0;
}

// Report: what the update does and how large it is.
void report(const Update &update) {
  const size_t *counts = update.counts;
  if (counts[kOutcomeNew] + counts[kOutcomeReplaced] + counts[kOutcomePatched] +
          update.comparison.removed.size() ==
      0)
    fprintf(stderr, "mkupdate: note: the trees hold the same files; the update does nothing\n");
  fprintf(stderr,
          "mkupdate: %zu added (%zu new, %zu in place of old files), %zu patched, %zu removed, %zu "
          "kept\n",
          counts[kOutcomeNew] + counts[kOutcomeReplaced], counts[kOutcomeNew],
          counts[kOutcomeReplaced], counts[kOutcomePatched], update.comparison.removed.size(),
          counts[kOutcomeKept]);
  uint64_t archiveSize = update.archiveSize;
  struct stat st;
  if (stat(update.archivePath.c_str(), &st) == 0)
    archiveSize = static_cast<uint64_t>(st.st_size);
  fprintf(stderr, "mkupdate: %s: %llu bytes; the new tree's files: %llu bytes (%.1f%%)\n",
          update.archivePath.c_str(), static_cast<unsigned long long>(archiveSize),
          static_cast<unsigned long long>(update.newTreeSize),
          update.newTreeSize ? 100.0 * double(archiveSize) / double(update.newTreeSize) : 0.0);
  UpdateSummary *summary = update.summary;
  summary->written = true;
  summary->newFiles = counts[kOutcomeNew];
  summary->replaced = counts[kOutcomeReplaced];
  summary->patched = counts[kOutcomePatched];
  summary->removed = update.comparison.removed.size();
  summary->kept = counts[kOutcomeKept];
  summary->archiveBytes = archiveSize;
  summary->treeBytes = update.newTreeSize;
}

// Sign: removes a signature left beside the archive from an archive made before, which would
// not match the new one, and signs the new archive when asked.
int sign_update(const Options &options, const SigningKey &key, const Update &update) {
  std::string signaturePath = update.archivePath + ".minisig";
  if (unlink(signaturePath.c_str()) != 0 && errno != ENOENT)
    return fail(signaturePath + ": " + strerror(errno));
  if (!options.signingKey)
    return 0;
  std::string why;
  std::string comment = "seq=" + std::to_string(options.seq);
  if (write_signature(key, update.archivePath.c_str(), comment, &why) != kResultOk)
    return fail(why);
  fprintf(stderr, "mkupdate: %s: signed with key %llX, trusted comment: %s\n",
          signaturePath.c_str(), sig_key_id(key.id), comment.c_str());
  return 0;
}

int make_update(const Options &options, const SigningKey &key, TaskPool *pool,
                UpdateSummary *summary) {
  Update update;
  update.summary = summary;
  if (int rc = plan_update(options, &update))
    return rc;
  if (int rc = diff_files(options, pool, &update))
    return rc;
  if (int rc = limit_patches(options, pool, &update))
    return rc;
  if (int rc = add_release_hashes(options, pool, &update))
    return rc;
  if (int rc = write_update(patch_prefix(update.comparison.files), &update))
    return rc;
  if (int rc = sign_update(options, key, update))
    return rc;
  report(update);
  return 0;
}

// Refuses an OUT_DIR inside a tree before anything is read or written.
int refuse_out_dir_inside(const Options &options) {
  std::vector<const char *> trees = options.oldDirs;
  trees.push_back(options.newDir);
  std::string why;
  if (out_dir_outside_trees(options.outDir, trees, &why))
    return 0;
  fail(why);
  return kExitUsage;
}

int run(const Options &options, UpdateSummary *summary) {
  if (int rc = refuse_out_dir_inside(options))
    return rc;
  // The key is read (and its password asked for) before the long work, not after it.
  SigningKey key;
  if (options.signingKey) {
    std::string why;
    if (load_secret_key(options.signingKey, options.passwordFile, &key, &why) != kResultOk)
      return fail(why);
  }
  TaskPool pool(options.jobs);
  return make_update(options, key, &pool, summary);
}

// Several OLD_DIRs: every archive of the set at once on one pool, then the index.
int run_release_set(const Options &options, ReleaseSet *set) {
  std::string why;
  if (!plan_release_set(options.oldDirs, options.newDir, options.outDir, set, &why)) {
    fail(why);
    return kExitUsage;
  }
  if (int rc = refuse_out_dir_inside(options))
    return rc;
  set->haveSeq = options.haveSeq;
  set->seq = options.seq;
  SigningKey key;
  if (options.signingKey &&
      load_secret_key(options.signingKey, options.passwordFile, &key, &why) != kResultOk)
    return fail(why);
  if (int err = make_directory(options.outDir))
    return fail(std::string(options.outDir) + ": " + strerror(err));
  // An index left from before would name archives that are about to change.
  std::string index = release_index_path(*set);
  if (unlink(index.c_str()) != 0 && errno != ENOENT)
    return fail(index + ": " + strerror(errno));
  TaskPool pool(options.jobs);
  std::vector<std::string> labels;
  for (const ReleaseArchive &archive : set->archives)
    labels.push_back(archive.name + ": ");
  int status = make_release_set(set, [&](ReleaseArchive *archive) {
    Options one = options;
    one.oldDirs = archive->oldDirs;
    one.oldDir = archive->oldDirs[0];
    one.outDir = archive->outDir.c_str();
    one.full = archive->full;
    one.label = labels[size_t(archive - set->archives.data())].c_str();
    int rc = make_update(one, key, &pool, &archive->summary);
    archive->summary.error = sFailure;
    return rc;
  });
  if (status != 0)
    return fail("not every update could be made; no index written");
  if (write_release_index(*set, &why) != 0)
    return fail(why);
  fprintf(stderr, "mkupdate: %s: %zu updates from %zu releases and a full one\n", index.c_str(),
          set->archives.size(), set->releases.size());
  return 0;
}

// The summary of a release set: the index, and each archive's summary.
int write_set_json(const ReleaseSet &set, int status, FILE *out) {
  fprintf(out, "{\"written\": %s, \"index\": ", status == 0 ? "true" : "false");
  json_put_string(release_index_path(set), out);
  fputs(", \"error\": ", out);
  json_put_string(sFailure, out);
  fputs(", \"archives\": [\n", out);
  for (size_t i = 0; i < set.archives.size(); ++i) {
    if (i)
      fputs(",", out);
    if (write_summary_json(set.archives[i].summary, out) != 0)
      return -1;
  }
  fputs("]}", out);
  return json_finish(out);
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
  ReleaseSet set;
  bool several = options.oldDirs.size() > 1 && !options.full;
  status = several ? run_release_set(options, &set) : run(options, &summary);
  summary.error = sFailure;
  int written = 0;
  if (options.json)
    written = several ? write_set_json(set, status, stdout) : write_summary_json(summary, stdout);
  if (written != 0) {
    fprintf(stderr, "mkupdate: cannot write to standard output: %s\n", strerror(errno));
    status = 1;
  }
  return status;
}
