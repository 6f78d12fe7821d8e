#include "kobcheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "archivereader.h"
#include "bytebuffer.h"
#include "common.h"
#include "dfxpatch.h"
#include "kob_read.h"
#include "manifest.h"
#include "manifestinspect.h"
#include "releasehashes.h"
#include "update.h"

namespace {

const char kManifestItem[] = "update.manifest";

// A private directory for extracted items, removed with everything in it.
class WorkDirectory {
public:
  WorkDirectory() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kobtool-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Absolute, since the Prepare phase runs in another working directory.
    if (mkdtemp(name.data())) {
      char *absolute = realpath(name.data(), nullptr);
      mPath = absolute ? absolute : "";
      if (!absolute)
        rmdir(name.data());
      free(absolute);
    }
  }
  ~WorkDirectory() {
    if (mPath.empty())
      return;
    if (DIR *dir = opendir(mPath.c_str())) {
      while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
          unlink((mPath + "/" + entry->d_name).c_str());
      closedir(dir);
    }
    rmdir(mPath.c_str());
  }
  const std::string &Path() const { return mPath; }

private:
  std::string mPath; // empty when it could not be made
};

int collect_item(KobFile *, KobItem *item, void *closure) {
  static_cast<std::vector<KobItem *> *>(closure)->push_back(item);
  return 0;
}

std::string code(int rc) { return "result " + std::to_string(rc); }

// Reads the sound patch header of `item` after extracting it to `path`.
int read_patch_header(KobItem *item, const std::string &path, DFXPatchHeader *header) {
  FILE *out = fopen(path.c_str(), "wb");
  if (!out)
    return kResultCannotWrite;
  int rc = gArchiveReader.ExtractItemToStream(item, out);
  if (fclose(out) != 0 && rc == kResultOk)
    rc = kResultCannotWrite;
  if (rc != kResultOk)
    return rc;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return kResultCannotRead;
  rc = DFX_ReadHeader(fd, header);
  close(fd);
  return rc;
}

// Runs the updater's own driver up to the end of its Prepare phase, with `dir` as the
// installation (its working directory) and the work directory as the update directory; the log
// goes to a file there and its lines into `log`.
int run_prepare(const std::string &archive, const char *dir, const std::string &work,
                std::string *log) {
  std::string logPath = work + "/update.log";
  gLogFP = fopen(logPath.c_str(), "w");
  UpdateRun run;
  run.mPrepareOnly = true;
  run.mArchivePath = archive.c_str();
  run.mInstallation = dir;
  int rc = ApplyUpdate(&run);
  if (gLogFP) {
    fclose(gLogFP);
    gLogFP = nullptr;
  }
  ByteBuffer logText;
  if (read_whole_file(logPath.c_str(), &logText) == kResultOk)
    log->assign(reinterpret_cast<const char *>(logText.Data()), logText.Size());
  return rc;
}

// One check of one archive: the steps share what the earlier ones found, and the destructor
// cleans up once whichever step ended the check (the archive, the update directory, the work
// directory).
class ArchiveCheck {
public:
  ArchiveCheck(const char *archivePath, CheckReport *report)
      : mArchivePath(archivePath), mReport(report), mProblems(report->problems) {}
  ~ArchiveCheck() {
    gArchiveReader.Close();
    gSourcePath = nullptr;
  }
  ArchiveCheck(const ArchiveCheck &) = delete;
  ArchiveCheck &operator=(const ArchiveCheck &) = delete;

  // The work directory and the archive. Gives false when the check cannot go on.
  bool Open();
  // Every item decompresses.
  void CheckItems();
  // The manifest item exists and is read. Gives false when the check cannot go on.
  bool ReadManifestItem();
  // Every line parses, names items the archive holds, and every patch item has a sound header.
  void CheckLines();
  // Whatever the line-by-line reading found, the updater's own parser decides.
  void CheckParser();
  // The release's hashes, when the archive carries them, are read as the updater reads them.
  void CheckHashes();
  // Every patch's source in dir has the size and checksum its patch was made for.
  void CheckSources(const char *dir);
  // The updater's own driver gets through its Prepare phase in dir. Its failure counts as a
  // consequence, not a problem, when `explained` (the source checks found why).
  void CheckPrepare(const char *dir, bool explained);

private:
  const char *mArchivePath;
  CheckReport *mReport;
  std::vector<std::string> &mProblems;
  WorkDirectory mWork;
  std::string mManifest;                // the manifest text up to its first zero byte
  std::vector<ManifestLine> mLines;     // its action lines
  std::vector<DFXPatchHeader> mHeaders; // per line: the patch header, when sound
  std::vector<bool> mSound;             // per line: a patch line with a sound header
};

bool ArchiveCheck::Open() {
  if (mWork.Path().empty()) {
    mProblems.push_back(std::string("cannot make a temporary directory: ") + strerror(errno));
    return false;
  }
  // The patch actions name their temporary files in the update directory.
  gSourcePath = mWork.Path().c_str();
  // The reader tells only that the archive did not open; the system tells why a file cannot.
  FILE *probe = fopen(mArchivePath, "rb");
  if (!probe) {
    mProblems.push_back(std::string("cannot open: ") + strerror(errno));
    return false;
  }
  fclose(probe);
  if (gArchiveReader.Open(mArchivePath) != kResultOk) {
    mProblems.push_back("cannot be opened as an update archive (not one, or its header or index "
                        "is damaged)");
    return false;
  }
  return true;
}

void ArchiveCheck::CheckItems() {
  std::vector<KobItem *> items;
  kob_enum_items(gArchiveReader.File(), collect_item, &items);
  std::sort(items.begin(), items.end(),
            [](const KobItem *a, const KobItem *b) { return a->dataOffset < b->dataOffset; });
  mReport->items = items.size();

  FILE *sink = fopen("/dev/null", "wb");
  if (!sink) {
    mProblems.push_back(std::string("cannot open /dev/null to decompress the items: ") +
                        strerror(errno));
    return;
  }
  for (KobItem *item : items) {
    int rc = gArchiveReader.ExtractItemToStream(item, sink);
    if (rc != kResultOk)
      mProblems.push_back(std::string("item \"") + item->name + "\" does not decompress (" +
                          code(rc) + ")");
  }
  fclose(sink);
}

bool ArchiveCheck::ReadManifestItem() {
  std::string manifestPath = mWork.Path() + "/" + kManifestItem;
  ByteBuffer manifestBytes;
  int rc = gArchiveReader.ExtractFile(kManifestItem, manifestPath.c_str());
  if (rc == kResultOk)
    rc = read_whole_file(manifestPath.c_str(), &manifestBytes);
  if (rc != kResultOk) {
    mProblems.push_back(std::string("the manifest item \"") + kManifestItem +
                        "\" is missing or unreadable (" + code(rc) + ")");
    return false;
  }
  mManifest.assign(reinterpret_cast<const char *>(manifestBytes.Data()), manifestBytes.Size());
  mManifest = mManifest.c_str(); // the updater reads the text up to its first zero byte
  return true;
}

void ArchiveCheck::CheckLines() {
  inspect_manifest(mManifest.c_str(), &mLines);
  mReport->actions = mLines.size();
  if (mLines.empty())
    mProblems.push_back("the manifest has no action lines (the updater gives 8)");
  mHeaders.assign(mLines.size(), DFXPatchHeader());
  mSound.assign(mLines.size(), false);
  for (size_t i = 0; i < mLines.size(); ++i) {
    const ManifestLine &line = mLines[i];
    if (line.parseResult != kResultOk) {
      mProblems.push_back("manifest line \"" + line.text + "\" does not parse (" +
                          code(line.parseResult) + ")");
      continue;
    }
    if (line.item.empty())
      continue;
    KobItem *item = kob_find_item(gArchiveReader.File(), line.item.c_str());
    if (!item) {
      mProblems.push_back("manifest line \"" + line.text + "\" names the item \"" + line.item +
                          "\", which the archive does not hold");
      continue;
    }
    if (!line.patch)
      continue;
    std::string patchPath = mWork.Path() + "/check-" + std::to_string(i) + ".patch";
    int rc = read_patch_header(item, patchPath, &mHeaders[i]);
    unlink(patchPath.c_str());
    if (rc != kResultOk)
      mProblems.push_back("patch item \"" + line.item + "\" has no sound patch header (" +
                          code(rc) + ")");
    else
      mSound[i] = true;
  }
}

void ArchiveCheck::CheckParser() {
  std::vector<char> text(mManifest.begin(), mManifest.end());
  text.push_back('\0');
  ActionList list;
  if (parse_manifest(text.data(), &list) != kResultOk && mProblems.empty())
    mProblems.push_back("the manifest does not parse (result 5)");
}

void ArchiveCheck::CheckHashes() {
  ReleaseHashes hashes;
  bool present = false;
  std::string why;
  if (read_release_hashes(&gArchiveReader, &hashes, &present, &why) != kResultOk)
    mProblems.push_back(why);
}

void ArchiveCheck::CheckSources(const char *dir) {
  for (size_t i = 0; i < mLines.size(); ++i) {
    const ManifestLine &line = mLines[i];
    if (!mSound[i])
      continue;
    if (!line.guard.empty() && access((std::string(dir) + "/" + line.guard).c_str(), F_OK) != 0)
      continue; // a patch-if whose guard is missing is skipped by the updater
    std::string source = std::string(dir) + "/" + line.target;
    ByteBuffer data;
    errno = 0;
    int rc = read_whole_file(source.c_str(), &data);
    if (rc != kResultOk) {
      mProblems.push_back(source + ": cannot be read for the patch \"" + line.item + "\": " +
                          (rc == kResultNoMemory  ? "out of memory"
                           : rc == kResultBadData ? "not a regular file, or it changed while read"
                           : errno != 0           ? strerror(errno)
                                                  : code(rc).c_str()));
      continue;
    }
    if (data.Size() != mHeaders[i].sourceLength)
      mProblems.push_back(source + ": " + std::to_string(data.Size()) + " bytes, but the patch \"" +
                          line.item + "\" is for " + std::to_string(mHeaders[i].sourceLength));
    else if (DFX_Crc32(data.Data(), data.Size()) != mHeaders[i].sourceCrc)
      mProblems.push_back(source + ": its checksum differs from the one the patch \"" + line.item +
                          "\" was made for");
  }
}

void ArchiveCheck::CheckPrepare(const char *dir, bool explained) {
  // The driver opens the archive again after the change of directory.
  char *absolute = realpath(mArchivePath, nullptr);
  std::string archive = absolute ? absolute : mArchivePath;
  free(absolute);
  std::string log;
  int rc = run_prepare(archive, dir, mWork.Path(), &log);
  if (rc != kResultOk) {
    std::string message =
        std::string("the updater's Prepare phase fails in ") + dir + " (" + code(rc) + ")";
    if (!log.empty())
      message += "; its log:\n" + log;
    // A failure the problems found before explain is their consequence, not one more problem.
    if (explained)
      mReport->consequences.push_back(message);
    else
      mProblems.push_back(message);
  }
}

} // namespace

int check_archive(const char *archivePath, const char *againstDir, CheckReport *report) {
  *report = CheckReport();
  ArchiveCheck check(archivePath, report);
  if (!check.Open())
    return 1;
  check.CheckItems();
  if (!check.ReadManifestItem())
    return 1;
  check.CheckLines();
  check.CheckParser();
  check.CheckHashes();
  if (againstDir) {
    // A directory that is not there is one problem, not one per file it should hold.
    struct stat st;
    int err = stat(againstDir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) {
      report->problems.push_back(std::string(againstDir) +
                                 ": cannot check against it: " + strerror(err));
      return 1;
    }
    size_t before = report->problems.size();
    check.CheckSources(againstDir);
    check.CheckPrepare(againstDir, report->problems.size() > before);
  }
  return report->problems.empty() ? 0 : 1;
}
