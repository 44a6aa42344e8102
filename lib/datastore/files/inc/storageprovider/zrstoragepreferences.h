#pragma once
// ZrStoragePreferences: a user's choice of where new files go, kept at the
// user's storage-preferences id ("storage_prefs" under the user's working
// id). Its one field of its own, "new_file_provider_name" (optional text,
// empty by default, written keeping its flags), names the storage provider
// that receives the user's new files; the storage manager looks the name up
// among its registered providers. A new record has access flags 12 where
// other datastore objects start with 15.
//
// lookup reads the record through a datastore session. Sessions stand above
// the storage layer, so the session layer installs the reader at start-up
// (setObjectReader); without one every lookup finds nothing.
//
// Thread safety: a record belongs to one thread at a time. The reader is
// installed before sessions are used and read by any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrDatastoreSession;
class ZrDsId;

class ZrStoragePreferences : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kPreferencesAccessFlags = 12;
  static constexpr int32_t kNoUser = -1;

  // Reads the object stored at the path through the session: 0 with the
  // object, another volume status when there is none or it cannot be read.
  using ObjectReader = int32_t (*)(ZrDatastoreSession& session, const ZrDsId& path,
                                   std::unique_ptr<ZrDatastoreObject>& out);

  ZrStoragePreferences();
  ~ZrStoragePreferences() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getNewFileProviderName() const { return m_newFileProviderName; }
  void setNewFileProviderName(const std::wstring& name) { m_newFileProviderName = name; }

  // The user's preferences, blocking; none (logged at debug2) without a
  // session or user, when the read fails, and when the stored object is of
  // another type.
  static std::unique_ptr<ZrStoragePreferences> lookup(ZrDatastoreSession* session, int32_t userId);
  // Installs the session's object read (null: none).
  static void setObjectReader(ObjectReader reader);

 private:
  std::wstring m_newFileProviderName;
};
