#pragma once
// ZrReceivedShareInfo: a share that another user offered to this user, as
// the service reports it: when it arrived ("recv_time"), its local read
// state ("unread", "notified", "hidden", "modified", "noti", "syncStatus")
// and the permissions granted ("permset"). The client stores in
// "local_share_hash" the share hash it last saw; a computed hash that
// differs from it means the share changed.
//
// The share hash is the MD5 of describeShare's text (its UTF-8 form), as 32
// upper-case hexadecimal digits.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>

#include "acl/zrpermissionsset.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrReceivedShareInfo : public ZrDatastoreObject {
 public:
  // "syncStatus" when the record has none.
  static constexpr int32_t kSyncStatusDefault = -1;

  ZrReceivedShareInfo() = default;
  ZrReceivedShareInfo(const ZrReceivedShareInfo&) = default;
  ZrReceivedShareInfo& operator=(const ZrReceivedShareInfo&) = default;
  ~ZrReceivedShareInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  // True when the object's own DsId is valid and its unique part contains
  // "default_perms".
  bool isDefaultPerms() const;
  // The visible state as canonical text: "hidden;" "unread;" "notified;"
  // (each when set), "time received=<t>;", "permissions=" and "<key>,<value>,"
  // per entry in key order, ";", "colperms=<value>;".
  std::wstring describeShare() const;
  // The MD5 of describeShare as 32 upper-case hexadecimal digits.
  std::wstring computeShareHash() const;
  std::wstring getLocalShareHash() const { return m_localShareHash; }
  void setLocalShareHash(const std::wstring& hash) { m_localShareHash = hash; }

  int64_t getRecvTime() const { return m_recvTime; }
  void setRecvTime(int64_t time) { m_recvTime = time; }
  bool isUnread() const { return m_unread; }
  void setUnread(bool unread) { m_unread = unread; }
  bool isNotified() const { return m_notified; }
  void setNotified(bool notified) { m_notified = notified; }
  bool isHidden() const { return m_hidden; }
  void setHidden(bool hidden) { m_hidden = hidden; }
  bool isModified() const { return m_modified; }
  void setModified(bool modified) { m_modified = modified; }
  bool getNoti() const { return m_noti; }
  void setNoti(bool noti) { m_noti = noti; }
  int32_t getSyncStatus() const { return m_syncStatus; }
  void setSyncStatus(int32_t status) { m_syncStatus = status; }
  const ZrPermissionsSet& getPermissionsSet() const { return m_permset; }
  ZrPermissionsSet& getPermissionsSet() { return m_permset; }
  void setPermissionsSet(const ZrPermissionsSet& set) { m_permset = set; }

 private:
  int64_t m_recvTime = 0;
  bool m_unread = false;
  bool m_notified = false;
  bool m_hidden = false;
  bool m_modified = false;
  bool m_noti = false;
  int32_t m_syncStatus = 0;
  ZrPermissionsSet m_permset;
  std::wstring m_localShareHash;
};

// The DsId of a user's received-share-info object: what the id manager
// builds for the user's bucket from the name, the number and the second name.
ZrDsId getReceivedShareInfoDsId(int32_t userId, const std::wstring& name, int32_t number,
                                const std::wstring& secondName);
