// The host's narrow string and the functions through which components read and change it.
// The functions live in the host library; a string's storage belongs to the host.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSSTRINGAPI_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSSTRINGAPI_H

#include "nscore.h"

// A byte string that may hold zero bytes. Its fields are the host's: change them only through
// the functions below.
class nsACString {
public:
  // Null while the string is empty; otherwise the bytes, followed by a zero byte when owned.
  const char *mData;
  uint32_t mLength;
  // Bytes allocated at mData; 0 when mData is not owned by the string.
  uint32_t mCapacity;

protected:
  nsACString() : mData(nullptr), mLength(0), mCapacity(0) {}
  ~nsACString() {}
};

// A string the caller places anywhere; set up with NS_CStringContainerInit2 and released with
// NS_CStringContainerFinish.
class nsCStringContainer : public nsACString {};

// Flags of NS_CStringContainerInit2.
enum {
  NS_CSTRING_CONTAINER_INIT_DEPEND = 2 // refer to the given text without copying it
};

// Length value that means "up to the terminating zero byte" for data, "to the end" for offsets.
#define NS_CSTRING_WHOLE ((uint32_t)0xFFFFFFFF)

extern "C" {

// Sets up container with a copy of data (dataLength bytes, or up to its zero byte when
// NS_CSTRING_WHOLE), or, with NS_CSTRING_CONTAINER_INIT_DEPEND, referring to data itself, which
// must then outlive the container. Null data gives an empty string. NS_OK or
// NS_ERROR_OUT_OF_MEMORY (the container is then empty, and still to be finished).
NS_HOST_API nsresult NS_CStringContainerInit2(nsCStringContainer &container, const char *data,
                                              uint32_t dataLength, uint32_t flags);

// Releases what the container holds; it is empty afterwards.
NS_HOST_API void NS_CStringContainerFinish(nsCStringContainer &container);

// The string's length; *data points at its bytes (never null), *terminated (if given) tells
// whether a zero byte follows them.
NS_HOST_API uint32_t NS_CStringGetData(const nsACString &str, const char **data, bool *terminated);

// Replaces cutLength bytes at cutOffset (NS_CSTRING_WHOLE: the end; both are clamped to the
// string) with dataLength bytes of data (NS_CSTRING_WHOLE: up to its zero byte). Zero bytes in
// data are kept. NS_OK, or NS_ERROR_OUT_OF_MEMORY with the string unchanged.
NS_HOST_API nsresult NS_CStringSetDataRange(nsACString &str, uint32_t cutOffset, uint32_t cutLength,
                                            const char *data, uint32_t dataLength);

// Makes dest a copy of the whole of src. NS_OK, or NS_ERROR_OUT_OF_MEMORY with dest unchanged.
NS_HOST_API nsresult NS_CStringCopy(nsACString &dest, const nsACString &src);
}

#endif
