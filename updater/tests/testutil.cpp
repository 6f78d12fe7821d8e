/*
 * Supplies the files, captured logs and child processes the updater's tests work with. The two
 * fork helpers confine changes of working directory, user or globals to the child, and only an
 * exit status comes back. LogCapture swaps the global gLogFP and puts the previous stream back, so
 * captures must end in the reverse order of their start. run_update instead works in the calling
 * process, through the global gArchiveReader.
 */
#include "testutil.h"

#include "archivereader.h"
#include "common.h"
#include "update.h"

#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  // A test may have left a directory without write or search permission.
  chmod(path, 0700);
  // A non-zero result ends the nftw walk, so the first entry that cannot be removed stops the
  // cleanup.
  return remove(path);
}

int make_searchable(const char *path, const struct stat *sb, int type, struct FTW *) {
  // Adds the owner's read, write and search bits and keeps the rest: 0055 becomes 0755.
  if (type == FTW_D || type == FTW_DNR)
    chmod(path, (sb->st_mode & 07777) | 0700);
  return 0;
}

} // namespace

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/updater-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
  // When it fails mPath stays empty, and the destructor removes nothing.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()))
    mPath = buf.data();
}

TempDir::~TempDir() {
  if (mPath.empty())
    return;
  // The first pass meets a directory before its entries, to open it up; the second meets it after
  // them, since only an empty directory can be removed. FTW_PHYS keeps the walks from descending
  // through symbolic links.
  nftw(mPath.c_str(), make_searchable, 16, FTW_PHYS);
  nftw(mPath.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string &path, const std::string &content, mode_t mode) {
  // Starts at 1 to pass over a leading slash: "/a/b/c" makes "/a", then "/a/b". A failed mkdir is
  // ignored, as the directory often exists; a parent that is really missing shows in fopen.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp)
    return false;
  bool ok = fwrite(content.data(), 1, content.size(), fp) == content.size();
  // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
  if (fclose(fp) != 0)
    ok = false;
  // An explicit chmod gives the exact mode, free of the umask, also to a file that existed before.
  return ok && chmod(path.c_str(), mode) == 0;
}

std::string read_file(const std::string &path, bool *ok) {
  std::string out;
  FILE *fp = fopen(path.c_str(), "rb");
  if (ok)
    *ok = fp != nullptr;
  if (!fp)
    return out;
  char buf[8192];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), fp)) > 0)
    out.append(buf, got);
  fclose(fp);
  return out;
}

bool path_exists(const std::string &path) {
  struct stat st;
  // lstat looks at the entry itself, so a dangling link exists here, while file_mode follows
  // links.
  return lstat(path.c_str(), &st) == 0;
}

int file_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::set<std::string> dir_entries(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d)
    return names;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..")
      names.insert(name);
  }
  closedir(d);
  return names;
}

namespace {
void walk_below(const std::string &root, const std::string &relative,
                const std::function<void(const std::string &, const struct stat &)> &visit) {
  // dir_entries has read and closed the directory before the first visit, so names come sorted and
  // visit may remove entries; the lstat below then skips them.
  for (const std::string &name : dir_entries(relative.empty() ? root : root + "/" + relative)) {
    std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + path).c_str(), &st) != 0)
      continue;
    visit(path, st);
    if (S_ISDIR(st.st_mode))
      walk_below(root, path, visit);
  }
}
} // namespace

void walk_tree(const std::string &root,
               const std::function<void(const std::string &path, const struct stat &st)> &visit) {
  walk_below(root, "", visit);
}

LogCapture::LogCapture() {
  mStream = open_memstream(&mBuf, &mSize);
  mPrevious = gLogFP;
  gLogFP = mStream;
}

LogCapture::~LogCapture() {
  // Put back before the close, so that gLogFP does not point at a closed stream.
  gLogFP = mPrevious;
  if (mStream)
    fclose(mStream);
  free(mBuf);
}

std::string LogCapture::text() {
  if (!mStream)
    return std::string();
  // A memory stream updates mBuf and mSize only on a flush or close.
  fflush(mStream);
  return std::string(mBuf, mSize);
}

void LogCapture::clear() {
  if (mStream)
    fclose(mStream);
  free(mBuf);
  mBuf = nullptr;
  mSize = 0;
  mStream = open_memstream(&mBuf, &mSize);
  gLogFP = mStream;
}

int run_in_child(int (*body)(void *), void *arg) {
  // Output still buffered at the fork would otherwise be written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
    _exit(body(arg));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

int run_test_in_child(const std::function<void()> &body, const std::string &dir) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    umask(022);
    if (!dir.empty() && chdir(dir.c_str()) != 0)
      _exit(2);
    body();
    // _exit does not flush stdio, so failure messages would be lost without this.
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

namespace {
constexpr uid_t kNobody = 65534;
}

bool become_unprivileged() {
  if (geteuid() != 0)
    return true;
  // The user id goes last: once it is given up, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
         geteuid() == kNobody;
}

bool give_to_nobody(const std::string &path) {
  if (geteuid() != 0)
    return true;
  // The temporary directory's parent must let nobody pass too.
  return chown(path.c_str(), kNobody, kNobody) == 0;
}

int run_update(const std::string &archive, std::string manifest) {
  if (gArchiveReader.Open(archive.c_str()) != 0)
    return kResultCannotRead;
  UpdateRun run;
  int rv = ApplyManifest(&manifest[0], &run);
  gArchiveReader.Close();
  return rv;
}
