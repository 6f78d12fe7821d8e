// Basic types of the component model: result codes, reference counts and 16-byte IDs.
#ifndef PARVEK_PLATFORM_XPCOM_INCLUDE_NSCORE_H
#define PARVEK_PLATFORM_XPCOM_INCLUDE_NSCORE_H

#include <stdint.h>
#include <string.h>

#include "xpcom-platform.h"

typedef uint32_t nsresult;
typedef uint32_t nsrefcnt;

// Success; every failure has the high bit set.
#define NS_OK ((nsresult)0)
#define NS_FAILED(rv) (((rv)&0x80000000u) != 0)
#define NS_SUCCEEDED(rv) (!NS_FAILED(rv))

#define NS_ERROR_NO_INTERFACE ((nsresult)0x80004002)   // the object has no such interface
#define NS_ERROR_NULL_POINTER ((nsresult)0x80004003)   // a required pointer argument is null
#define NS_ERROR_FAILURE ((nsresult)0x80004005)        // anything else went wrong
#define NS_ERROR_OUT_OF_MEMORY ((nsresult)0x8007000E)  // memory could not be obtained
#define NS_ERROR_NO_AGGREGATION ((nsresult)0x80040110) // the class cannot be aggregated
#define NS_ERROR_FACTORY_NOT_REGISTERED ((nsresult)0x80040154) // no class under that ID
#define NS_ERROR_INVALID_ARG ((nsresult)0x80070057)            // an argument is out of range

// A class or interface ID. Two IDs are equal when all 16 bytes are.
struct nsID {
  uint32_t m0;
  uint16_t m1;
  uint16_t m2;
  uint8_t m3[8];

  bool Equals(const nsID &other) const {
    return m0 == other.m0 && m1 == other.m1 && m2 == other.m2 &&
           memcmp(m3, other.m3, sizeof(m3)) == 0;
  }
};

typedef nsID nsIID;
typedef nsID nsCID;

#endif
