/*
 * Creates objects of one class by passing requests to the functions in its static record. The
 * count starts at zero, so the creator must call AddRef before use; the last Release deletes the
 * factory and runs the record's destructor function, if it has one.
 */
#include "nsGenericFactory.h"

#include "nsISupportsImpl.h"

nsGenericFactory::nsGenericFactory(const nsModuleComponentInfo *info) : mRefCnt(0), mInfo(info) {}

nsGenericFactory::~nsGenericFactory() {
  if (mInfo->mFactoryDestructor)
    mInfo->mFactoryDestructor();
}

nsresult NS_CALLCONV nsGenericFactory::QueryInterface(const nsIID &iid, void **result) {
  static const QITableEntry table[] = {
      {&nsIFactory::GetIID(), 0},
      {&nsISupports::GetIID(), 0},
      {nullptr, 0},
  };
  return NS_TableDrivenQI(this, table, iid, result);
}

nsrefcnt NS_CALLCONV nsGenericFactory::AddRef() {
  return static_cast<nsrefcnt>(ns_atomic_increment(&mRefCnt));
}

nsrefcnt NS_CALLCONV nsGenericFactory::Release() {
  long count = ns_atomic_decrement(&mRefCnt);
  if (count == 0)
    delete this;
  // The object may be gone by now, so the local count is returned.
  return static_cast<nsrefcnt>(count);
}

nsresult NS_CALLCONV nsGenericFactory::CreateInstance(nsISupports *outer, const nsIID &iid,
                                                      void **result) {
  return mInfo->mConstructor(outer, iid, result);
}

nsresult NS_CALLCONV nsGenericFactory::LockFactory(bool) { return NS_OK; }
