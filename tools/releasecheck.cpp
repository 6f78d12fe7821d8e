/*
 * Hashes the files of a new tree into a text with one line per file, and proves the patches by
 * applying them in memory. make_release_hashes runs one pool task per file; a task writes its own
 * slots of two shared vectors, which are read once RunAll has returned. A task hashes the new file
 * first, because that size and hash are what the patch's result is compared with. The patch then
 * goes through check_patch_result, which decompresses it, matches its header with the old bytes
 * and passes it to apply_and_compare.
 */
#include "releasecheck.h"

#include <bzlib.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "dfxpatch.h"
#include "fileutils.h"
#include "parallel.h"
#include "releasehashes.h"

namespace {

const size_t kPiece = 1024 * 1024;

// Decompresses the stored bytes (one bzip2 stream) into the file open at fd.
bool decompress_into(const ByteBuffer &stored, int fd) {
  bz_stream stream;
  // Zeroed allocator fields make bzip2 use malloc and free, so this must come before the init
  // call.
  memset(&stream, 0, sizeof(stream));
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    return false;
  std::vector<char> out(kPiece);
  stream.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(stored.Data()));
  stream.avail_in = static_cast<unsigned>(stored.Size());
  // avail_in is an unsigned int: a larger size would have been cut short by the cast above, so the
  // loop is not entered at all.
  bool sound = stored.Size() <= UINT32_MAX;
  while (sound) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<unsigned>(out.size());
    int bz = BZ2_bzDecompress(&stream);
    size_t made = out.size() - stream.avail_out;
    // The output is written before the end mark is looked at, since the call that gives
    // BZ_STREAM_END can also give the last bytes. A call that makes nothing with no input left
    // would repeat forever, so the last branch ends the loop.
    if ((bz != BZ_OK && bz != BZ_STREAM_END) || (made != 0 && !write_all(fd, out.data(), made)))
      sound = false;
    else if (bz == BZ_STREAM_END)
      break;
    else if (made == 0 && stream.avail_in == 0)
      sound = false; // the stream ends before its end mark
  }
  BZ2_bzDecompressEnd(&stream);
  return sound;
}

// The hash and size of the file in memory open at fd.
bool hash_memory_file(int fd, unsigned char hash[kReleaseHashSize], uint64_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  *size = uint64_t(st.st_size);
  // mmap() refuses a length of 0, so an empty file is hashed without a mapping.
  if (st.st_size == 0) {
    release_hash(nullptr, 0, hash);
    return true;
  }
  // The mapping starts at offset 0 whatever the descriptor's position, so no lseek() is needed
  // after the writes.
  void *bytes = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (bytes == MAP_FAILED)
    return false;
  release_hash(static_cast<const unsigned char *>(bytes), size_t(st.st_size), hash);
  munmap(bytes, size_t(st.st_size));
  return true;
}

std::string hex(const unsigned char *hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < kReleaseHashSize; ++i) {
    // High half first: the byte 0xa7 gives "a", then "7".
    text += kDigits[hash[i] >> 4];
    text += kDigits[hash[i] & 15];
  }
  return text;
}

// Applies the patch held at patchFd (just past its header) to old into a file in memory, and
// compares the result. Gives 0, or 1 with *why.
int apply_and_compare(const DFXPatchHeader &header, int patchFd, const ByteBuffer &old,
                      uint64_t size, const unsigned char *hash, std::string *why) {
  int outFd = memfd_create("patched", MFD_CLOEXEC);
  if (outFd < 0) {
    *why = std::string("no file in memory for the patched file: ") + strerror(errno);
    return 1;
  }
  int rc = DFX_ApplyPatch(&header, patchFd, old.Data(), outFd);
  unsigned char got[kReleaseHashSize];
  uint64_t gotSize = 0;
  // The result is hashed only after a successful apply; got and gotSize are not used otherwise.
  bool hashed = rc == kResultOk && hash_memory_file(outFd, got, &gotSize);
  close(outFd);
  if (rc != kResultOk) {
    *why = "the patch does not apply to the old file (result " + std::to_string(rc) + ")";
    return 1;
  }
  if (!hashed) {
    *why = std::string("the patched file cannot be read back: ") + strerror(errno);
    return 1;
  }
  if (gotSize != size || memcmp(got, hash, kReleaseHashSize) != 0) {
    *why = "the patch gives " + std::to_string(gotSize) + " bytes of BLAKE2b-256 " + hex(got) +
           ", the new file is " + std::to_string(size) + " bytes of " + hex(hash);
    return 1;
  }
  return 0;
}

} // namespace

int hash_release_file(const std::string &path, ReleaseFile *file) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return kResultCannotRead;
  std::vector<unsigned char> piece(kPiece);
  ReleaseHasher hasher;
  int rc = kResultOk;
  for (;;) {
    ssize_t got = read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      rc = kResultCannotRead;
      break;
    }
    if (got == 0)
      break;
    hasher.Update(piece.data(), size_t(got));
  }
  // close() may change errno, which callers turn into their message.
  int saved = errno;
  close(fd);
  errno = saved;
  hasher.Final(file->hash);
  // The size counts the bytes that were read, not what stat() says, so it belongs to the hash.
  // After a read error both cover just the part read so far.
  file->size = hasher.Length();
  return rc;
}

int check_patch_result(const ByteBuffer &stored, const ByteBuffer &old, uint64_t size,
                       const unsigned char *hash, std::string *why) {
  int patchFd = memfd_create("patch", MFD_CLOEXEC);
  if (patchFd < 0) {
    *why = std::string("no file in memory for the patch: ") + strerror(errno);
    return 1;
  }
  DFXPatchHeader header;
  // Stays 1 through every refusal below; only apply_and_compare can turn it into 0.
  int rc = 1;
  // Decompressing leaves the offset at the end of the file, so it goes back to 0 for the header to
  // be read. Reading the header then leaves it where the patch's body begins.
  if (!decompress_into(stored, patchFd) || lseek(patchFd, 0, SEEK_SET) != 0)
    *why = "the stored patch does not decompress";
  else if (DFX_ReadHeader(patchFd, &header) != kResultOk)
    *why = "the patch has no sound header";
  else if (header.sourceLength != old.Size() ||
           DFX_Crc32(old.Data(), old.Size()) != header.sourceCrc)
    *why = "the patch is not for the old file (its size or checksum differs)";
  else
    rc = apply_and_compare(header, patchFd, old, size, hash, why);
  close(patchFd);
  return rc;
}

int make_release_hashes(const char *oldDir, const char *newDir,
                        const std::vector<ReleaseTreeFile> &files, TaskPool *pool,
                        std::string *text, std::string *error) {
  // Sized before the tasks start, so no task moves another's slot.
  std::vector<ReleaseFile> lines(files.size());
  std::vector<std::string> errors(files.size());
  pool->RunAll(files.size(), [&](size_t i) {
    const ReleaseTreeFile &file = files[i];
    ReleaseFile &line = lines[i];
    line.path = file.path;
    // Drops the file type bits: 0100644 becomes 0644, while setuid, setgid and sticky bits stay.
    line.mode = file.mode & 07777;
    std::string newPath = std::string(newDir) + "/" + file.path;
    if (hash_release_file(newPath, &line) != kResultOk) {
      errors[i] = newPath + ": " + strerror(errno);
      return;
    }
    if (!file.patch)
      return;
    std::string oldPath = std::string(oldDir) + "/" + file.path;
    ByteBuffer old;
    int rc = read_whole_file(oldPath.c_str(), &old);
    std::string why;
    if (rc != kResultOk)
      errors[i] = oldPath + ": " +
                  (rc == kResultCannotRead ? strerror(errno)
                   : rc == kResultNoMemory ? "out of memory"
                                           : "changed while it was read");
    else if (check_patch_result(*file.patch, old, line.size, line.hash, &why) != 0)
      errors[i] = file.path + ": mkupdate's own patch fails its check against the new file's " +
                  "hash, a fault in mkupdate or a tree that changed while it ran (" + why +
                  "); nothing written";
  });
  // Scanned in the order of files, so with several failures the one reported does not depend on
  // which task ended first. *text is still untouched then.
  for (const std::string &message : errors)
    if (!message.empty()) {
      *error = message;
      return 1;
    }
  *text = "# update.hashes: BLAKE2b-256 size mode path\n";
  for (const ReleaseFile &line : lines)
    *text += release_hash_line(line);
  return 0;
}
