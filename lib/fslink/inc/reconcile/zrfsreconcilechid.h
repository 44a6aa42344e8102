#pragma once
// ZrFsReconcileChid: the reconciliation change id of the sync engine, kept
// in the engine's database under the key "?recochid" so that it keeps
// rising across runs. Each start of the engine (and each volume mounted
// again) raises it by one; every record saved from then on carries the new
// value in reco_chid, so a record below it was not reached by the pass.
//
// Record type "ZrFsReconcileChid" (parent "ZrObject") with one field
// "chid" (unsigned 64-bit, 0 when new).
//
// Thread safety: a plain value used by one thread at a time; the engine
// manager loads and saves it (the database guards itself).

#include <cstdint>

#include "object/zrobject.h"

class ZrFsDb;

class ZrFsReconcileChid : public ZrObject {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrFsReconcileChid";
  // The key of the record in the engine's database.
  static constexpr wchar_t kKey[] = L"?recochid";
  static constexpr char kChidField[] = "chid";

  ZrFsReconcileChid() = default;
  ~ZrFsReconcileChid() override;
  ZrFsReconcileChid(const ZrFsReconcileChid&) = delete;
  ZrFsReconcileChid& operator=(const ZrFsReconcileChid&) = delete;

  void exchange(ZrRecordExchange& ex) override;

  // Reads the record from the database and loads it when it is there;
  // false (the value unchanged) when it is not or cannot be read.
  bool loadFromFsdb(ZrFsDb& db);
  // Writes the value under kKey in a transaction of its own; a failure is
  // logged and answered false.
  bool saveToFsdb(ZrFsDb& db);

  uint64_t getChid() const { return m_chid; }
  void setChid(uint64_t chid) { m_chid = chid; }

 private:
  uint64_t m_chid = 0;
};
