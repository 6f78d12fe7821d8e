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

#include "actionlist.h"
#include "archivereader.h"
#include "bspatch.h"
#include "bytebuffer.h"
#include "common.h"
#include "kob_read.h"
#include "manifestinspect.h"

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

// Runs the updater's Prepare phase with `dir` as the installation (its working directory) and
// `work` as the update directory; the log goes to a file in `work` and its lines into `log`.
int run_prepare(const char *manifest, const char *dir, const std::string &work, std::string *log) {
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0)
    return kResultCannotRead;
  if (chdir(dir) != 0) {
    close(home);
    return kResultCannotRead;
  }
  std::string logPath = work + "/update.log";
  gLogFP = fopen(logPath.c_str(), "w");
  std::vector<char> text(manifest, manifest + strlen(manifest) + 1);
  int rc;
  {
    ActionList list;
    rc = parse_manifest(text.data(), &list);
    if (rc == kResultOk)
      rc = list.Prepare();
  }
  if (gLogFP) {
    fclose(gLogFP);
    gLogFP = nullptr;
  }
  ByteBuffer logText;
  if (read_whole_file(logPath.c_str(), &logText) == kResultOk)
    log->assign(reinterpret_cast<const char *>(logText.Data()), logText.Size());
  if (fchdir(home) != 0 && rc == kResultOk)
    rc = kResultCannotRead;
  close(home);
  return rc;
}

} // namespace

int check_archive(const char *archivePath, const char *againstDir, CheckReport *report) {
  *report = CheckReport();
  std::vector<std::string> &problems = report->problems;
  WorkDirectory work;
  if (work.Path().empty()) {
    problems.push_back(std::string("cannot make a temporary directory: ") + strerror(errno));
    return 1;
  }
  // The patch actions name their temporary files in the update directory.
  gSourcePath = work.Path().c_str();

  if (gArchiveReader.Open(archivePath) != kResultOk) {
    problems.push_back("cannot be opened as an update archive (missing, unreadable, or a "
                       "damaged header or index)");
    gSourcePath = nullptr;
    return 1;
  }
  KobFile *file = gArchiveReader.File();
  std::vector<KobItem *> items;
  kob_enum_items(file, collect_item, &items);
  std::sort(items.begin(), items.end(),
            [](const KobItem *a, const KobItem *b) { return a->dataOffset < b->dataOffset; });
  report->items = items.size();

  FILE *sink = fopen("/dev/null", "wb");
  int sinkError = errno;
  for (KobItem *item : items) {
    if (!sink)
      break;
    int rc = gArchiveReader.ExtractItemToStream(item, sink);
    if (rc != kResultOk)
      problems.push_back(std::string("item \"") + item->name + "\" does not decompress (" +
                         code(rc) + ")");
  }
  if (sink)
    fclose(sink);
  else
    problems.push_back(std::string("cannot open /dev/null to decompress the items: ") +
                       strerror(sinkError));

  std::string manifestPath = work.Path() + "/" + kManifestItem;
  ByteBuffer manifestBytes;
  int rc = gArchiveReader.ExtractFile(kManifestItem, manifestPath.c_str());
  if (rc == kResultOk)
    rc = read_whole_file(manifestPath.c_str(), &manifestBytes);
  if (rc != kResultOk) {
    problems.push_back(std::string("the manifest item \"") + kManifestItem +
                       "\" is missing or unreadable (" + code(rc) + ")");
    gArchiveReader.Close();
    gSourcePath = nullptr;
    return 1;
  }
  std::string manifest(reinterpret_cast<const char *>(manifestBytes.Data()), manifestBytes.Size());
  manifest = manifest.c_str(); // the updater reads the text up to its first zero byte

  std::vector<ManifestLine> lines;
  inspect_manifest(manifest.c_str(), &lines);
  report->actions = lines.size();
  if (lines.empty())
    problems.push_back("the manifest has no action lines (the updater gives 8)");
  std::vector<DFXPatchHeader> headers(lines.size());
  std::vector<bool> sound(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    const ManifestLine &line = lines[i];
    if (line.parseResult != kResultOk) {
      problems.push_back("manifest line \"" + line.text + "\" does not parse (" +
                         code(line.parseResult) + ")");
      continue;
    }
    if (line.item.empty())
      continue;
    KobItem *item = kob_find_item(file, line.item.c_str());
    if (!item) {
      problems.push_back("manifest line \"" + line.text + "\" names the item \"" + line.item +
                         "\", which the archive does not hold");
      continue;
    }
    if (!line.patch)
      continue;
    std::string patchPath = work.Path() + "/check-" + std::to_string(i) + ".patch";
    rc = read_patch_header(item, patchPath, &headers[i]);
    unlink(patchPath.c_str());
    if (rc != kResultOk)
      problems.push_back("patch item \"" + line.item + "\" has no sound patch header (" + code(rc) +
                         ")");
    else
      sound[i] = true;
  }
  // Whatever the line-by-line reading found, the updater's own parser decides.
  {
    std::vector<char> text(manifest.begin(), manifest.end());
    text.push_back('\0');
    ActionList list;
    if (parse_manifest(text.data(), &list) != kResultOk && problems.empty())
      problems.push_back("the manifest does not parse (result 5)");
  }

  if (againstDir) {
    struct stat st;
    int err = stat(againstDir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) {
      problems.push_back(std::string(againstDir) + ": cannot check against it: " + strerror(err));
      againstDir = nullptr;
    }
  }
  if (againstDir) {
    size_t sourceProblems = problems.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      const ManifestLine &line = lines[i];
      if (!sound[i])
        continue;
      if (!line.guard.empty() &&
          access((std::string(againstDir) + "/" + line.guard).c_str(), F_OK) != 0)
        continue; // a patch-if whose guard is missing is skipped by the updater
      std::string source = std::string(againstDir) + "/" + line.target;
      ByteBuffer data;
      errno = 0;
      rc = read_whole_file(source.c_str(), &data);
      if (rc != kResultOk) {
        problems.push_back(source + ": cannot be read for the patch \"" + line.item + "\": " +
                           (rc == kResultNoMemory  ? "out of memory"
                            : rc == kResultBadData ? "not a regular file, or it changed while read"
                            : errno != 0           ? strerror(errno)
                                                   : code(rc).c_str()));
        continue;
      }
      if (data.Size() != headers[i].sourceLength)
        problems.push_back(source + ": " + std::to_string(data.Size()) +
                           " bytes, but the patch \"" + line.item + "\" is for " +
                           std::to_string(headers[i].sourceLength));
      else if (DFX_Crc32(data.Data(), data.Size()) != headers[i].sourceCrc)
        problems.push_back(source + ": its checksum differs from the one the patch \"" + line.item +
                           "\" was made for");
    }
    std::string log;
    rc = run_prepare(manifest.c_str(), againstDir, work.Path(), &log);
    if (rc != kResultOk) {
      std::string message =
          std::string("the updater's Prepare phase fails in ") + againstDir + " (" + code(rc) + ")";
      if (!log.empty())
        message += "; its log:\n" + log;
      // A failure the source checks above explain is their consequence, not one more problem.
      if (problems.size() > sourceProblems)
        report->consequences.push_back(message);
      else
        problems.push_back(message);
    }
  }
  gArchiveReader.Close();
  gSourcePath = nullptr;
  return problems.empty() ? 0 : 1;
}
