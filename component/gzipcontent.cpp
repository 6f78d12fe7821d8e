#include "gzipcontent.h"

#include <stdlib.h>

#include <zlib.h>

#include "content.h"

nsresult retrieve_gzip_content(const char *path, uint32_t offset, int32_t length,
                               nsACString &content) {
  // Skipped bytes are decoded into this and never looked at.
  char discard[kContentBlockSize];

  // The offset is an unsigned count: offsets above 0x7FFFFFFF skip that many bytes too.
  uint32_t fullBlocks = offset / kContentBlockSize;
  uint32_t rest = offset % kContentBlockSize;

  gzFile gz = gzopen(path, "rb");
  if (!gz) {
    // The same text as for a bzip2 file, so that callers need one check.
    content_replace(content, kCannotFopen);
    return NS_OK;
  }

  const bool toEnd = length == -1;
  uint32_t remaining = length > 0 ? static_cast<uint32_t>(length) : 0;
  // One block at most, whatever the length: a long range is read in several blocks.
  size_t bufSize = toEnd || remaining > kContentBlockSize ? kContentBlockSize : remaining;
  char *buf = static_cast<char *>(malloc(bufSize ? bufSize : 1));
  if (!buf) {
    gzclose(gz);
    return NS_OK;
  }

  // Reads past the end of the data return 0, so the skip needs no early end but a failure.
  bool failed = false;
  for (uint32_t i = 0; i < fullBlocks && !failed; ++i)
    failed = gzread(gz, discard, kContentBlockSize) < 0;
  if (!failed)
    failed = gzread(gz, discard, rest) < 0;

  // A read returns 0 at the end of the data and a negative count when it fails; neither adds
  // anything, and both end the reading.
  while (!failed && (toEnd || remaining > 0)) {
    uint32_t want = toEnd || remaining > kContentBlockSize ? kContentBlockSize : remaining;
    int got = gzread(gz, buf, want);
    if (got <= 0)
      break;
    if (!content_append(content, buf, static_cast<uint32_t>(got)))
      break;
    if (!toEnd)
      remaining -= static_cast<uint32_t>(got);
  }

  gzclose(gz);
  free(buf);
  return NS_OK;
}
