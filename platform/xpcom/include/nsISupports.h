// The root interface: identity and reference counting.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSISUPPORTS_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSISUPPORTS_H

#include "nscore.h"

#define NS_ISUPPORTS_IID                                                                           \
  {                                                                                                \
    0x00000000, 0x0000, 0x0000, { 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 }                 \
  }

// No virtual destructor: an object is destroyed only by its own Release, and the table of
// operations must start with exactly these three.
class nsISupports {
public:
  static const nsIID &GetIID() {
    static const nsIID iid = NS_ISUPPORTS_IID;
    return iid;
  }
  // Stores the interface in *result with one added reference, or null with NS_ERROR_NO_INTERFACE.
  virtual nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) = 0;
  // Both return the new count.
  virtual nsrefcnt NS_CALLCONV AddRef() = 0;
  virtual nsrefcnt NS_CALLCONV Release() = 0;

protected:
  ~nsISupports() {}
};

#endif
