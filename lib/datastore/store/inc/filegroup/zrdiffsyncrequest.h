#pragma once
// ZrDiffSyncRequest: the datastore object through which a client and the
// service upload one new version of a large file as an rsync delta against
// the version before it. It is a file group (its own versions are
// "signature", written by the service, and "delta", written by the client)
// with, after the group's fields, "state" (required), "have_local_target"
// (a local field, default false), "target" (the DsId path of the group whose
// version is uploaded, required) and "target_key" (that version's key,
// required).
//
// The state moves: client creates it signature pending (1); the service
// stores the signature and sets delta pending (2); the client stores the
// delta and sets patch pending (3); the service patches and sets complete
// (4), or either side sets failed (5).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"

class ZrRecord;
class ZrURLHandle;

class ZrDiffSyncRequest : public ZrFileGroup {
 public:
  enum State : int32_t {
    kUninitialized = 0,
    kSignaturePending = 1,
    kDeltaPending = 2,
    kPatchPending = 3,
    kComplete = 4,
    kFailed = 5,
  };

  // The request's own versions.
  static constexpr wchar_t kSignatureKey[] = L"signature";
  static constexpr wchar_t kDeltaKey[] = L"delta";
  // Whether a transfer of this version key is one of differential sync's
  // own (its progress goes to the diff sync manager, not a file's).
  static bool isTransferKey(const std::wstring& key) { return key == kSignatureKey || key == kDeltaKey; }
  // The media type of the delta's version.
  static constexpr char kDeltaMediaType[] = "basic";
  static constexpr char kDeltaMediaSubtype[] = "file";

  ZrDiffSyncRequest();
  ~ZrDiffSyncRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getState() const { return m_state; }
  void setState(int32_t state) { m_state = state; }
  bool getHaveLocalTarget() const { return m_haveLocalTarget; }
  void setHaveLocalTarget(bool have) { m_haveLocalTarget = have; }
  const ZrDsId& getTarget() const { return m_target; }
  void setTarget(const ZrDsId& target) { m_target = target; }
  const std::wstring& getTargetKey() const { return m_targetKey; }
  void setTargetKey(const std::wstring& key) { m_targetKey = key; }
  // The target's path, "/" and the version key: how both ends name the
  // uploaded version.
  std::wstring targetVersionPath() const;
  // The "target" of a request's record, without making the object; false
  // when it has none.
  static bool readTarget(const ZrRecord& record, ZrDsId& out);

  // Links a new version to the contents stored under key (with the media
  // type "basic-file"), reading them through openRead, and adds it as the
  // global version "delta". False (an error line) when the link fails.
  bool linkDelta(const std::wstring& storageKey, const std::wstring& storageClass,
                 const std::function<std::shared_ptr<ZrURLHandle>(const std::wstring& key)>& openRead);

 private:
  int32_t m_state = kUninitialized;
  bool m_haveLocalTarget = false;
  ZrDsId m_target;
  std::wstring m_targetKey;
};
