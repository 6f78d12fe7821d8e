// The host's string functions. An owned string keeps a zero byte after its bytes, so that
// callers that want a terminated text get one without copying.
#include <stdlib.h>
#include <string.h>

#include "nsStringAPI.h"

namespace {

const char kEmpty[1] = {0};

void release(nsACString &str) {
  if (str.mCapacity)
    free(const_cast<char *>(str.mData));
  str.mData = nullptr;
  str.mLength = 0;
  str.mCapacity = 0;
}

uint32_t text_length(const char *data, uint32_t dataLength) {
  if (!data)
    return 0;
  if (dataLength != NS_CSTRING_WHOLE)
    return dataLength;
  size_t n = strlen(data);
  return n < NS_CSTRING_WHOLE ? static_cast<uint32_t>(n) : NS_CSTRING_WHOLE - 1;
}

} // namespace

nsresult NS_CStringContainerInit2(nsCStringContainer &container, const char *data,
                                  uint32_t dataLength, uint32_t flags) {
  container.mData = nullptr;
  container.mLength = 0;
  container.mCapacity = 0;
  uint32_t length = text_length(data, dataLength);
  if (length == 0)
    return NS_OK;
  if (flags & NS_CSTRING_CONTAINER_INIT_DEPEND) {
    container.mData = data;
    container.mLength = length;
    return NS_OK;
  }
  return NS_CStringSetDataRange(container, 0, 0, data, length);
}

void NS_CStringContainerFinish(nsCStringContainer &container) { release(container); }

uint32_t NS_CStringGetData(const nsACString &str, const char **data, bool *terminated) {
  if (terminated)
    *terminated = str.mCapacity != 0 || str.mLength == 0;
  if (data)
    *data = str.mData ? str.mData : kEmpty;
  return str.mLength;
}

nsresult NS_CStringSetDataRange(nsACString &str, uint32_t cutOffset, uint32_t cutLength,
                                const char *data, uint32_t dataLength) {
  uint32_t length = str.mLength;
  if (cutOffset > length)
    cutOffset = length;
  if (cutLength > length - cutOffset)
    cutLength = length - cutOffset;
  uint32_t added = text_length(data, dataLength);
  uint32_t kept = length - cutLength;
  // The new length and its zero byte must fit in 32 bits.
  if (added > NS_CSTRING_WHOLE - 1 - kept)
    return NS_ERROR_OUT_OF_MEMORY;
  uint32_t newLength = kept + added;

  const char *old = str.mData;
  bool overlaps = added && old && data >= old && data < old + length;
  char *buf;
  if (str.mCapacity && str.mCapacity > newLength && !overlaps) {
    buf = const_cast<char *>(old);
  } else {
    // Grow by half again so that a string built by many appends is copied few times.
    uint32_t capacity = newLength + 1;
    if (capacity < NS_CSTRING_WHOLE / 3 * 2)
      capacity += capacity / 2;
    buf = static_cast<char *>(malloc(capacity));
    if (!buf)
      return NS_ERROR_OUT_OF_MEMORY;
    if (old)
      memcpy(buf, old, cutOffset);
    // The kept tail and the new bytes go in below; the old buffer stays until then.
    if (old)
      memcpy(buf + cutOffset + added, old + cutOffset + cutLength, length - cutOffset - cutLength);
    if (added)
      memcpy(buf + cutOffset, data, added);
    buf[newLength] = '\0';
    release(str);
    str.mData = buf;
    str.mLength = newLength;
    str.mCapacity = capacity;
    return NS_OK;
  }
  memmove(buf + cutOffset + added, buf + cutOffset + cutLength, length - cutOffset - cutLength);
  if (added)
    memcpy(buf + cutOffset, data, added);
  buf[newLength] = '\0';
  str.mLength = newLength;
  return NS_OK;
}

nsresult NS_CStringCopy(nsACString &dest, const nsACString &src) {
  if (&dest == &src)
    return NS_OK;
  const char *data;
  uint32_t length = NS_CStringGetData(src, &data, nullptr);
  return NS_CStringSetDataRange(dest, 0, NS_CSTRING_WHOLE, data, length);
}
