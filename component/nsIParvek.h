// The interface through which the application reads byte ranges of compressed content files.
#ifndef PARVEK_COMPONENT_NSIPARVEK_H
#define PARVEK_COMPONENT_NSIPARVEK_H

#include "nsISupports.h"

class nsACString;

#define NS_IPARVEK_IID                                                                             \
  {                                                                                                \
    0x47a0cab2, 0xa926, 0x48fa, { 0xbb, 0x98, 0x97, 0x43, 0x82, 0xb6, 0x6e, 0x14 }                 \
  }

class nsIParvek : public nsISupports {
public:
  static const nsIID &GetIID() {
    static const nsIID iid = NS_IPARVEK_IID;
    return iid;
  }
  // Appends to content the decompressed bytes of the bzip2 file at path from offset on: length
  // of them, or all up to the end when length is -1. Always NS_OK; a file that cannot be opened
  // replaces content with "can not fopen", a decoder that cannot be set up with
  // "can not BZ2_bzReadOpen", and damaged data only ends the appending.
  virtual nsresult NS_CALLCONV RetrieveBzip2Content(const char *path, uint32_t offset,
                                                    int32_t length, nsACString &content) = 0;
  // The same for a gzip file (a plain file is read as it stands); a file that cannot be opened
  // replaces content with "can not fopen".
  virtual nsresult NS_CALLCONV RetrieveGzipContent(const char *path, uint32_t offset,
                                                   int32_t length, nsACString &content) = 0;

protected:
  ~nsIParvek() {}
};

#endif
