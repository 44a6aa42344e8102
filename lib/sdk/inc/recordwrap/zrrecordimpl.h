#pragma once
// ZRIMPL::ZrRecordImpl: the common part of every record the library hands
// out. It wraps one core datastore object (not owned: the record that embeds
// the wrapper owns it, or the result set it came from does) and answers the
// ZR::ZrRecord operations: identity, name, flags, the host's user data and
// commit.
//
// User data lives in the object's record as string fields named "sdk:" and
// the key, marked to be synced to the service or to stay local. It reaches
// the datastore when the object is saved (commit or a module operation).
// Texts returned point into the object or into the wrapper's cache of user
// data values and stay valid while the record lives (a later read of the
// same key replaces the cached text).
//
// Thread safety: one thread at a time, the one that owns the object.

#include <cstdint>
#include <map>
#include <string>

#include "api/zrrecord.h"

class ZrDatastoreObject;
class ZrObject;

namespace ZRIMPL {

class ZrRecordImpl : public ZR::ZrRecord {
 public:
  // The prefix of the user data fields.
  static constexpr char kUserDataPrefix[] = "sdk:";
  // Field flags of user data synced to the service, and of user data that
  // stays on this computer.
  static constexpr uint8_t kSyncedUserDataFlags = 128;
  static constexpr uint8_t kLocalUserDataFlags = 1;

  // The object is not owned.
  explicit ZrRecordImpl(ZrDatastoreObject* object);
  ZrRecordImpl(const ZrRecordImpl&) = delete;
  ZrRecordImpl& operator=(const ZrRecordImpl&) = delete;
  ~ZrRecordImpl() override;

  // The DsId text ("p"); null when empty.
  const wchar_t* getId() override;
  // The "sdk:<key>" string; null when missing, empty or not a string.
  const wchar_t* getUserData(const char* key) override;
  // Sets "sdk:<key>" (created when missing) to the value (empty for null).
  void setUserData(const char* key, const wchar_t* value, bool synced) override;
  // "dn"; null when empty.
  const wchar_t* getName() override;
  void setName(const wchar_t* name) override;
  bool isDeleted() override;
  bool getFsFlag() override;
  int64_t getTc() override;
  ::ZrObject* getDatastoreObject() override;
  // Saves the object through the live result set it came from: 0 saved, 1
  // when the save failed or the object has no result set (then nothing is
  // done). After a save the result set's live copy follows.
  int commit() override;

  ZrDatastoreObject* getObject() const { return m_dsObject; }

 private:
  ::ZrObject* const m_object;
  ZrDatastoreObject* const m_dsObject;
  std::map<std::string, std::wstring> m_userData;
};

}  // namespace ZRIMPL
