#include "bzip2content.h"

#include <stdio.h>
#include <stdlib.h>

#include <bzlib.h>

#include "content.h"

nsresult retrieve_bzip2_content(const char *path, uint32_t offset, int32_t length,
                                nsACString &content) {
  // Skipped bytes are decoded into this and never looked at.
  char discard[kContentBlockSize];

  const bool toEnd = length == -1;
  uint32_t remaining = length > 0 ? static_cast<uint32_t>(length) : 0;
  // One block at most, whatever the length: a long range is read in several blocks.
  size_t bufSize = toEnd || remaining > kContentBlockSize ? kContentBlockSize : remaining;
  char *buf = static_cast<char *>(malloc(bufSize ? bufSize : 1));
  if (!buf)
    return NS_OK;

  FILE *fp = fopen(path, "rb");
  if (!fp) {
    content_replace(content, kCannotFopen);
    free(buf);
    return NS_OK;
  }
  int status = BZ_OK;
  BZFILE *bz = BZ2_bzReadOpen(&status, fp, 0, 0, nullptr, 0);
  if (status != BZ_OK) {
    int closeStatus;
    BZ2_bzReadClose(&closeStatus, bz);
    fclose(fp);
    content_replace(content, kCannotBzReadOpen);
    free(buf);
    return NS_OK;
  }

  // The offset is an unsigned count: offsets above 0x7FFFFFFF skip that many bytes too.
  uint32_t fullBlocks = offset / kContentBlockSize;
  uint32_t rest = offset % kContentBlockSize;
  status = BZ_OK;
  for (uint32_t i = 0; i < fullBlocks && status == BZ_OK; ++i)
    BZ2_bzRead(&status, bz, discard, static_cast<int>(kContentBlockSize));
  if (status == BZ_OK)
    BZ2_bzRead(&status, bz, discard, static_cast<int>(rest));

  // Reading goes on while the stream is good. The read that meets the end of the stream
  // returns the last, short block with BZ_STREAM_END; a failed read returns 0. Once the status
  // has left BZ_OK (also during the skip) a further read could only return 0.
  const uint32_t lengthOnEntry = toEnd ? 0 : content_length(content);
  bool cutShort = false; // by damaged data or a string that cannot grow, not by the data's end
  while (status == BZ_OK && (toEnd || remaining > 0)) {
    uint32_t want = toEnd || remaining > kContentBlockSize ? kContentBlockSize : remaining;
    int got = BZ2_bzRead(&status, bz, buf, static_cast<int>(want));
    if (got <= 0)
      break;
    if (!content_append(content, buf, static_cast<uint32_t>(got))) {
      cutShort = true;
      break;
    }
    if (!toEnd)
      remaining -= static_cast<uint32_t>(got);
  }
  // A fixed-length read gives every byte asked for or nothing, so that fewer bytes than asked
  // only ever mean that the data ended. Read to the end, the blocks before the damage stay.
  if (!toEnd && (cutShort || (status != BZ_OK && status != BZ_STREAM_END)))
    content_truncate(content, lengthOnEntry);

  int closeStatus;
  BZ2_bzReadClose(&closeStatus, bz);
  fclose(fp);
  free(buf);
  return NS_OK;
}
