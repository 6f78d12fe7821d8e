// The class behind nsIParvek. It holds nothing but its reference count.
#ifndef PARVEK_COMPONENT_NSPARVEK_H
#define PARVEK_COMPONENT_NSPARVEK_H

#include "nsIParvek.h"

// Class ID of nsParvek, distinct from the interface ID.
#define NS_PARVEK_CID                                                                              \
  {                                                                                                \
    0x3b1a35c4, 0x6bc2, 0x472b, { 0xac, 0xb5, 0x0e, 0xdf, 0x28, 0x74, 0x30, 0x3d }                 \
  }

#define NS_PARVEK_CONTRACTID "@parvek.org/cpp_nsParvek;1"
#define NS_PARVEK_CLASSNAME "parvek Component"

class nsParvek final : public nsIParvek {
public:
  nsParvek() : mRefCnt(0) {}

  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override;
  // A plain counter: one instance is used by one thread at a time.
  nsrefcnt NS_CALLCONV AddRef() override;
  // Destroys the object when the count reaches 0.
  nsrefcnt NS_CALLCONV Release() override;

  nsresult NS_CALLCONV RetrieveBzip2Content(const char *path, uint32_t offset, int32_t length,
                                            nsACString &content) override;
  nsresult NS_CALLCONV RetrieveGzipContent(const char *path, uint32_t offset, int32_t length,
                                           nsACString &content) override;

private:
  // Not virtual: only Release destroys the object.
  ~nsParvek() {}

  nsrefcnt mRefCnt;
};

#endif
