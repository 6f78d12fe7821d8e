// The bare write floor of bench/update --patches: what putting an update's new files in place
// costs when nothing else is done. Every listed file's new bytes are read into memory first (not
// timed); then, timed, each is written to a temporary name beside its file (its directory made
// when missing), renamed over the file, on THREADS threads taking files in turn, and one sync()
// at the end. Prints the timed part in milliseconds: "write-floor MS (write+rename MS, sync MS)".
//   write_floor NEW_TREE INSTALLATION LIST THREADS
// LIST holds one path relative to both trees per line.
#include "fileutils.h"
#include "workerthreads.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

struct Floor {
  std::string root;
  std::vector<std::string> names;
  std::vector<std::string> bytes;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
};

bool read_file(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size >= 0;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    ok = read_all(fd, &(*out)[0], out->size()) == static_cast<ssize_t>(out->size());
  }
  close(fd);
  return ok;
}

// Makes every missing directory above path (as an update making a new file's directory does).
bool make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

bool put(const std::string &path, const std::string &bytes) {
  std::string temp = path + ".write-floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT && make_parents(path))
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  bool ok = write_all(fd, bytes.data(), bytes.size());
  ok = close(fd) == 0 && ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

void *work(void *arg) {
  Floor *f = static_cast<Floor *>(arg);
  for (size_t i; (i = f->next++) < f->names.size();) {
    if (!put(f->root + "/" + f->names[i], f->bytes[i])) {
      fprintf(stderr, "write_floor: %s: %s\n", f->names[i].c_str(), strerror(errno));
      f->failed = true;
    }
  }
  return nullptr;
}

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5 || atoi(argv[4]) < 1) {
    fprintf(stderr, "usage: write_floor NEW_TREE INSTALLATION LIST THREADS\n");
    return 1;
  }
  Floor f;
  f.root = argv[2];
  FILE *list = fopen(argv[3], "r");
  if (!list) {
    fprintf(stderr, "write_floor: %s: %s\n", argv[3], strerror(errno));
    return 1;
  }
  char *line = nullptr;
  size_t room = 0;
  ssize_t got;
  while ((got = getline(&line, &room, list)) > 0) {
    if (line[got - 1] == '\n')
      line[--got] = '\0';
    if (got > 0)
      f.names.push_back(line);
  }
  free(line);
  fclose(list);
  f.bytes.resize(f.names.size());
  for (size_t i = 0; i < f.names.size(); i++) {
    if (!read_file(std::string(argv[1]) + "/" + f.names[i], &f.bytes[i])) {
      fprintf(stderr, "write_floor: cannot read %s\n", f.names[i].c_str());
      return 1;
    }
  }

  int threads = atoi(argv[4]);
  WorkerThreads started;
  double t0 = now_ms();
  bool any = false;
  for (int t = 0; t < threads; t++)
    any = started.Start(work, &f) || any;
  // With no thread started this one does the work.
  if (!any)
    work(&f);
  started.Join();
  double t1 = now_ms();
  sync();
  double t2 = now_ms();
  if (f.failed)
    return 1;
  printf("write-floor %.1f (write+rename %.1f, sync %.1f)\n", t2 - t0, t1 - t0, t2 - t1);
  return 0;
}
