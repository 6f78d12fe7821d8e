// Measures applying a binary patch as the updater does against Debian's bspatch applying its own
// patch of the same change (the same records). Both run as child processes, alternately, so
// that start-up, reading the patch and the source, decompressing and writing the result count
// on both sides:
//   ours     the patch stored as mkupdate stores it (one bzip2 stream of the DFX patch, item
//            "patch" of an update archive); as the updater's Prepare does, the archive reader
//            decompresses it into memory (over the cores where the item has several blocks), the
//            source is loaded and CRC-checked, and DFX_ApplyBlocks applies the patch from there;
//            the result is written as it is made (Prepare holds it for Execute to write)
//   bspatch  reads its patch (three bzip2 streams), decompresses it on one thread (it has no
//            others), reads the source, applies, writes the result
//
//   patch_bench convert OLD BSDIFF OUT.dfx   re-encode a bsdiff patch of OLD as a DFX patch
//   patch_bench tobsdiff PATCH.dfx OUT       re-encode a DFX patch as a bsdiff patch (the same
//                                            records), for bspatch to apply the same change
//   patch_bench store PATCH.dfx OUT.kob      an archive holding the patch as mkupdate stores it
//   patch_bench stored-size OLD BSDIFF       the size of the item a bsdiff patch of OLD makes,
//                                            converted and stored as mkupdate stores patches
//   patch_bench apply OLD ARCHIVE.kob OUT    what the updater does: decompress, load, check, apply
//   patch_bench idle                         the baseline of the apply process's memory
//   patch_bench compare OLD NEW PATCH.dfx ARCHIVE.kob BSDIFF ROUNDS
//
// bsdiff's layout: "BSDIFF40", the bzip2-compressed lengths of the control and diff blocks and
// the new file's size as 8-byte sign-magnitude little-endian numbers, then the control, diff and
// extra blocks, each compressed with bzip2. The control block holds triples of such numbers: add
// length, copy length and seek, with the same meaning as a DFX record's fields.
#include <bzlib.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archivereader.h"
#include "bz2compress.h"
#include "common.h"
#include "dfxdiff.h"
#include "dfxpatch.h"
#include "kob_write.h"
#include "memorybudget.h"

namespace {

const size_t kBsdiffHeaderSize = 32;
const char kItemName[] = "patch";

bool read_file(const char *path, std::string *out) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_file(const char *path, const std::string &data) {
  FILE *f = fopen(path, "wb");
  if (!f)
    return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

int64_t read_offt(const unsigned char *p) {
  uint64_t magnitude = 0;
  for (int i = 7; i >= 0; i--)
    magnitude = magnitude << 8 | (i == 7 ? p[i] & 0x7F : p[i]);
  return p[7] & 0x80 ? -(int64_t)magnitude : (int64_t)magnitude;
}

void put_be32(std::string *out, uint32_t v) {
  const char bytes[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
  out->append(bytes, 4);
}

bool bunzip(const std::string &in, std::string *out) {
  bz_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
    return false;
  strm.next_in = (char *)in.data();
  strm.avail_in = (unsigned)in.size();
  out->clear();
  char buf[65536];
  int rv;
  // Output comes in pieces of at most one buffer.
  do {
    strm.next_out = buf;
    strm.avail_out = sizeof(buf);
    rv = BZ2_bzDecompress(&strm);
    out->append(buf, sizeof(buf) - strm.avail_out);
  } while (rv == BZ_OK && (strm.avail_out == 0 || strm.avail_in > 0));
  BZ2_bzDecompressEnd(&strm);
  return rv == BZ_STREAM_END;
}

void put_offt(std::string *out, int64_t v) {
  uint64_t magnitude = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  unsigned char bytes[8];
  for (int i = 0; i < 8; i++)
    bytes[i] = (unsigned char)(magnitude >> (8 * i));
  if (v < 0)
    bytes[7] |= 0x80;
  out->append((const char *)bytes, 8);
}

bool bzip(const std::string &in, std::string *out) {
  // bzip2's bound for its output: 1% and 600 bytes more than the input.
  unsigned int size = (unsigned int)(in.size() + in.size() / 100 + 600);
  out->assign(size, '\0');
  if (BZ2_bzBuffToBuffCompress(&(*out)[0], &size, (char *)in.data(), (unsigned int)in.size(), 9, 0,
                               0) != BZ_OK)
    return false;
  out->resize(size);
  return true;
}

int to_bsdiff(const char *dfxPath, const char *outPath) {
  std::string patch;
  if (!read_file(dfxPath, &patch) || patch.size() < kDFXHeaderSize ||
      memcmp(patch.data(), kDFXMagic, kDFXMagicSize) != 0) {
    fprintf(stderr, "tobsdiff: %s is not a DFX patch\n", dfxPath);
    return 1;
  }
  const unsigned char *h = (const unsigned char *)patch.data();
  const uint64_t controlLength = get_be32(h + kDFXControlLengthOffset);
  const uint64_t diffLength = get_be32(h + kDFXDiffLengthOffset);
  const uint64_t extraLength = get_be32(h + kDFXExtraLengthOffset);
  if (patch.size() - kDFXHeaderSize != controlLength + diffLength + extraLength ||
      controlLength % kDFXControlRecordSize != 0) {
    fprintf(stderr, "tobsdiff: %s: the blocks do not fit\n", dfxPath);
    return 1;
  }
  std::string triples;
  int64_t newSize = 0;
  for (uint64_t at = 0; at < controlLength; at += kDFXControlRecordSize) {
    const unsigned char *r = h + kDFXHeaderSize + at;
    const uint32_t add = get_be32(r + kDFXAddLengthOffset);
    const uint32_t copy = get_be32(r + kDFXCopyLengthOffset);
    put_offt(&triples, add);
    put_offt(&triples, copy);
    put_offt(&triples, (int32_t)get_be32(r + kDFXSeekOffsetOffset));
    newSize += (int64_t)add + copy;
  }
  std::string control, diff, extra;
  if (!bzip(triples, &control) ||
      !bzip(patch.substr(kDFXHeaderSize + controlLength, diffLength), &diff) ||
      !bzip(patch.substr(kDFXHeaderSize + controlLength + diffLength), &extra)) {
    fprintf(stderr, "tobsdiff: compression failed\n");
    return 1;
  }
  std::string out = "BSDIFF40";
  put_offt(&out, (int64_t)control.size());
  put_offt(&out, (int64_t)diff.size());
  put_offt(&out, newSize);
  out += control;
  out += diff;
  out += extra;
  if (!write_file(outPath, out)) {
    fprintf(stderr, "tobsdiff: cannot write %s\n", outPath);
    return 1;
  }
  return 0;
}

// Re-encodes the bsdiff patch `patch` of `old` as a DFX patch with the same records into *out.
// Gives null, or what is wrong with the patch.
const char *bsdiff_to_dfx(const std::string &old, const std::string &patch, std::string *out,
                          size_t *recordCount) {
  if (patch.size() < kBsdiffHeaderSize || memcmp(patch.data(), "BSDIFF40", 8) != 0)
    return "not a bsdiff patch";
  const unsigned char *h = (const unsigned char *)patch.data();
  const int64_t controlSize = read_offt(h + 8);
  const int64_t diffSize = read_offt(h + 16);
  const uint64_t rest = patch.size() - kBsdiffHeaderSize;
  if (controlSize < 0 || diffSize < 0 || (uint64_t)controlSize > rest ||
      rest - (uint64_t)controlSize < (uint64_t)diffSize)
    return "block sizes do not fit";
  std::string control, diff, extra;
  if (!bunzip(patch.substr(kBsdiffHeaderSize, (size_t)controlSize), &control) ||
      !bunzip(patch.substr(kBsdiffHeaderSize + controlSize, (size_t)diffSize), &diff) ||
      !bunzip(patch.substr(kBsdiffHeaderSize + controlSize + diffSize), &extra))
    return "a block does not decompress";
  if (control.empty() || control.size() % 24 != 0)
    return "control block is not whole triples";

  // Re-encode the triples, checking that each fits a DFX record and keeps to the source.
  std::string records;
  int64_t sourcePos = 0;
  for (size_t at = 0; at < control.size(); at += 24) {
    const unsigned char *t = (const unsigned char *)control.data() + at;
    const int64_t add = read_offt(t), copy = read_offt(t + 8), seek = read_offt(t + 16);
    if (add < 0 || add > UINT32_MAX || copy < 0 || copy > UINT32_MAX || seek < INT32_MIN ||
        seek > INT32_MAX || add > (int64_t)old.size() - sourcePos)
      return "a triple does not fit a record";
    sourcePos += add + seek;
    if (sourcePos < 0 || sourcePos > (int64_t)old.size())
      return "a seek leaves the source";
    put_be32(&records, (uint32_t)add);
    put_be32(&records, (uint32_t)copy);
    put_be32(&records, (uint32_t)(int32_t)seek);
  }

  *out = kDFXMagic;
  put_be32(out, (uint32_t)old.size());
  put_be32(out, DFX_Crc32((const unsigned char *)old.data(), old.size()));
  put_be32(out, (uint32_t)read_offt(h + 24));
  put_be32(out, (uint32_t)records.size());
  put_be32(out, (uint32_t)diff.size());
  put_be32(out, (uint32_t)extra.size());
  *out += records;
  *out += diff;
  *out += extra;
  *recordCount = control.size() / 24;
  return nullptr;
}

int convert(const char *oldPath, const char *bsdiffPath, const char *outPath) {
  std::string old, patch, out;
  if (!read_file(oldPath, &old) || !read_file(bsdiffPath, &patch)) {
    fprintf(stderr, "convert: cannot read the inputs\n");
    return 1;
  }
  size_t records = 0;
  if (const char *why = bsdiff_to_dfx(old, patch, &out, &records)) {
    fprintf(stderr, "convert: %s\n", why);
    return 1;
  }
  if (!write_file(outPath, out)) {
    fprintf(stderr, "convert: cannot write %s\n", outPath);
    return 1;
  }
  printf("converted: %zu records, diff %u, extra %u bytes\n", records,
         get_be32((const unsigned char *)out.data() + kDFXDiffLengthOffset),
         get_be32((const unsigned char *)out.data() + kDFXExtraLengthOffset));
  return 0;
}

// The size of bsdiff's patch of OLD once converted to DFX and stored as mkupdate stores a patch
// item (one bzip2 stream), in the smaller of mkupdate's two block layouts: blocks ending after the
// control block and each piece of the diff block, or only where they fill.
int stored_size(const char *oldPath, const char *bsdiffPath) {
  std::string old, patch, dfx;
  size_t records = 0;
  if (!read_file(oldPath, &old) || !read_file(bsdiffPath, &patch)) {
    fprintf(stderr, "stored-size: cannot read the inputs\n");
    return 1;
  }
  if (const char *why = bsdiff_to_dfx(old, patch, &dfx, &records)) {
    fprintf(stderr, "stored-size: %s: %s\n", bsdiffPath, why);
    return 1;
  }
  ByteBuffer raw, segmented, whole;
  if (!raw.Append(dfx.data(), dfx.size()) || dfx_compress_patch(raw, &segmented) != kResultOk ||
      bz2_compress(raw.Data(), raw.Size(), &whole) != kResultOk) {
    fprintf(stderr, "stored-size: compression failed\n");
    return 1;
  }
  printf("%zu\n", std::min(segmented.Size(), whole.Size()));
  return 0;
}

int store(const char *dfxPath, const char *outPath) {
  std::string patch;
  if (!read_file(dfxPath, &patch)) {
    fprintf(stderr, "store: cannot read %s\n", dfxPath);
    return 1;
  }
  ByteBuffer raw, stored;
  KobArchiveWriter writer;
  if (!raw.Append(reinterpret_cast<const uint8_t *>(patch.data()), patch.size()) ||
      dfx_compress_patch(raw, &stored) != kResultOk || writer.Open(outPath) != kResultOk ||
      writer.AddStored(kItemName, 0644, stored.Data(), stored.Size()) != kResultOk ||
      writer.Finish() != kResultOk) {
    fprintf(stderr, "store: cannot write %s\n", outPath);
    return 1;
  }
  printf("stored: DFX patch %zu bytes, item %zu bytes\n", patch.size(), stored.Size());
  return 0;
}

// The steps of a patch action in the updater's Prepare: the item decompressed into memory by the
// archive reader and its header read, the whole source loaded a megabyte at a time and its size
// and checksum checked, the patch applied from memory; the result is written as it is made.
int apply(const char *oldPath, const char *archivePath, const char *outPath) {
  // As the updater sets the C library up before it starts.
  return_large_blocks();
  ArchiveReader reader;
  KobItem *item = nullptr;
  HeldBuffer patch;
  DFXPatchHeader header;
  if (reader.Open(archivePath) != kResultOk || !(item = kob_find_item(reader.File(), kItemName)) ||
      reader.ExtractItemToMemory(item, &patch, UINT32_MAX) != kResultOk ||
      patch.Size() < kDFXHeaderSize ||
      DFX_ParseHeader(patch.Data(), patch.Size(), &header) != kResultOk)
    return 1;
  int sourceFd = open(oldPath, O_RDONLY);
  int outFd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  unsigned char *source = nullptr;
  int rv = 1;
  struct stat st;
  if (sourceFd >= 0 && outFd >= 0 && fstat(sourceFd, &st) == 0 &&
      (uint64_t)st.st_size == header.sourceLength &&
      (source = (unsigned char *)malloc(header.sourceLength ? header.sourceLength : 1))) {
    size_t filled = 0;
    ssize_t n = 1;
    while (filled < header.sourceLength && n > 0) {
      n = read(sourceFd, source + filled, std::min<size_t>(1 << 20, header.sourceLength - filled));
      if (n > 0)
        filled += (size_t)n;
    }
    GatheredOutput out(outFd);
    if (filled == header.sourceLength &&
        DFX_Crc32(source, header.sourceLength) == header.sourceCrc &&
        DFX_ApplyBlocks(&header, patch.Data() + kDFXHeaderSize, source, &out) == 0)
      rv = 0;
  }
  free(source);
  if (outFd >= 0 && close(outFd) != 0)
    rv = 1;
  if (sourceFd >= 0)
    close(sourceFd);
  return rv;
}

struct Run {
  double seconds;
  long maxRssKiB;
};

// Runs `argv` as a child and gives its wall time and peak resident size.
bool run_child(const std::vector<std::string> &args, Run *run) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back((char *)a.c_str());
  argv.push_back(nullptr);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0)
    return false;
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid)
    return false;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  run->seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  run->maxRssKiB = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether two files hold the same bytes, read in pieces so that this process stays small.
bool same_file(const char *a, const char *b) {
  FILE *fa = fopen(a, "rb");
  FILE *fb = fopen(b, "rb");
  bool same = fa && fb;
  char ba[65536], bb[65536];
  while (same) {
    size_t na = fread(ba, 1, sizeof(ba), fa);
    size_t nb = fread(bb, 1, sizeof(bb), fb);
    same = na == nb && memcmp(ba, bb, na) == 0;
    if (na == 0)
      break;
  }
  if (fa)
    fclose(fa);
  if (fb)
    fclose(fb);
  return same;
}

off_t file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_size : -1;
}

// The children's peak resident sizes include what they shared with this process before exec, so
// this process holds no file contents, and the idle run is the baseline of the apply runs.
int compare(const char *self, const char *oldPath, const char *newPath, const char *dfxPath,
            const char *archivePath, const char *bsdiffPath, int rounds) {
  const off_t oldSize = file_size(oldPath), newSize = file_size(newPath);
  const off_t dfxSize = file_size(dfxPath), archiveSize = file_size(archivePath);
  const off_t bsdiffSize = file_size(bsdiffPath);
  if (oldSize < 0 || newSize < 0 || dfxSize < kDFXHeaderSize || archiveSize < 0 || bsdiffSize < 0 ||
      rounds < 1) {
    fprintf(stderr, "compare: cannot examine the inputs\n");
    return 1;
  }
  const std::string ourOut = std::string(archivePath) + ".out";
  const std::string theirOut = std::string(bsdiffPath) + ".out";
  std::vector<double> ours, theirs;
  long ourRss = 0, theirRss = 0, idleRss = 0;
  for (int i = 0; i < rounds; i++) {
    Run a, b, idle;
    if (!run_child({self, "apply", oldPath, archivePath, ourOut}, &a) ||
        !run_child({"bspatch", oldPath, theirOut, bsdiffPath}, &b) ||
        !run_child({self, "idle"}, &idle)) {
      fprintf(stderr, "compare: a run failed\n");
      return 1;
    }
    if (!same_file(ourOut.c_str(), newPath)) {
      fprintf(stderr, "compare: the updater's steps made a wrong result\n");
      return 1;
    }
    if (!same_file(theirOut.c_str(), newPath)) {
      fprintf(stderr, "compare: bspatch made a wrong result\n");
      return 1;
    }
    ours.push_back(a.seconds);
    theirs.push_back(b.seconds);
    ourRss = std::max(ourRss, a.maxRssKiB);
    theirRss = std::max(theirRss, b.maxRssKiB);
    idleRss = std::max(idleRss, idle.maxRssKiB);
  }
  unlink(ourOut.c_str());
  unlink(theirOut.c_str());

  const double body = (double)(dfxSize - kDFXHeaderSize);
  const double ourMem = (double)(ourRss - idleRss) * 1024;
  // The source, the patch as the archive reader gives it, and at most as much again while it is
  // decoded (decompressors and decoded blocks waiting for their turn to be written).
  const double budget = (double)oldSize + 2 * body + 1048576;
  const double ratio = median(ours) / median(theirs);
  printf("source %lld bytes, result %lld bytes, DFX body %.0f bytes; stored item %lld bytes "
         "(archive), bsdiff patch %lld bytes; %d rounds\n",
         (long long)oldSize, (long long)newSize, body, (long long)archiveSize,
         (long long)bsdiffSize, rounds);
  printf("median updater's steps %.2f ms, bspatch %.2f ms, ratio %.3f (target <= 0.5)\n",
         median(ours) * 1e3, median(theirs) * 1e3, ratio);
  printf("memory above an idle process %.2f MiB, budget source + 2 x body + 1 MiB %.2f MiB (%s); "
         "bspatch peak %.2f MiB\n",
         ourMem / 1048576, budget / 1048576, ourMem <= budget ? "within" : "OVER",
         (double)theirRss / 1024);
  return ratio <= 0.5 && ourMem <= budget ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "convert" && argc == 5)
    return convert(argv[2], argv[3], argv[4]);
  if (mode == "tobsdiff" && argc == 4)
    return to_bsdiff(argv[2], argv[3]);
  if (mode == "store" && argc == 4)
    return store(argv[2], argv[3]);
  if (mode == "stored-size" && argc == 4)
    return stored_size(argv[2], argv[3]);
  if (mode == "apply" && argc == 5)
    return apply(argv[2], argv[3], argv[4]);
  if (mode == "idle" && argc == 2)
    return 0;
  if (mode == "compare" && argc == 8)
    return compare(argv[0], argv[2], argv[3], argv[4], argv[5], argv[6], atoi(argv[7]));
  fprintf(stderr, "usage: patch_bench convert OLD BSDIFF OUT.dfx | tobsdiff PATCH.dfx OUT | store "
                  "PATCH.dfx OUT.kob | stored-size OLD BSDIFF | apply OLD ARCHIVE.kob OUT | idle | "
                  "compare OLD NEW "
                  "PATCH.dfx ARCHIVE.kob BSDIFF ROUNDS\n");
  return 1;
}
