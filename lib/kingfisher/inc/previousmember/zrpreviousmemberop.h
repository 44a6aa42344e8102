#pragma once
// ZrPreviousMemberOp: the test operator that passes an object whose latest
// removal from a vector was from a given collection. The view of a folder's
// deleted files builds its query with it for the folder's DsId, so that the
// view lists the files last removed from that folder.
//
// test reads the object's membership map "vm": an entry of the collection
// ("vp") with removal change id ("rmch") 0 passes at once; otherwise the
// entry with the greatest "rmch" (the first one read on a tie; entries
// without "rmch" do not count) must be the collection's. A record without a
// readable "vm" fails. Unreadable entries are logged at error level on
// "datastore.testop.previousmemberop" and skipped.
//
//   ZrPreviousMemberOp(folderId)   // its "filefolder" vector
//
// As a ZrMemberOp it is also a membership test of the collection's vector
// (removed memberships included), which is what a database backend that
// translates the map operator into its own query language narrows by; test
// decides. Record form: that of ZrMapOp, then "prev_mem_id" (required
// path). Thread safety as for ZrTestOp.

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "query/zrmemberop.h"

class ZrPreviousMemberOp : public ZrMemberOp {
 public:
  static constexpr char kPreviousMemberIdField[] = "prev_mem_id";
  static constexpr wchar_t kFileFolderVector[] = L"filefolder";

  // An empty collection id (a factory-made operator that loading fills).
  ZrPreviousMemberOp();
  explicit ZrPreviousMemberOp(const ZrDsId& collection, const std::wstring& vectorName = kFileFolderVector);
  ZrPreviousMemberOp(const ZrPreviousMemberOp& other);
  ~ZrPreviousMemberOp() override;

  void exchange(ZrRecordExchange& ex) override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;

  const ZrDsId& getPreviousMemberId() const { return m_previousMemberId; }

 private:
  ZrDsId m_previousMemberId;
};
