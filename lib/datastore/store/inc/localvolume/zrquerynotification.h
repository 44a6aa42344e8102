#pragma once
// ZrQueryNotification: one record change made inside a local volume's write
// scope and kept there until the commit, when the volume offers it to the
// open queries of the bucket. It holds its own copies of the record as
// saved and of the record it replaced.
//
// Thread safety: none; owned by one volume operation.

#include <cstdint>
#include <memory>

class ZrRecord;

class ZrQueryNotification {
 public:
  // kind: what happened to the record (the query notification kinds);
  // localChange: the change was made on this volume. previous may be null.
  ZrQueryNotification(int32_t kind, bool localChange, const ZrRecord& record, const ZrRecord* previous);
  ~ZrQueryNotification();
  ZrQueryNotification(const ZrQueryNotification&) = delete;
  ZrQueryNotification& operator=(const ZrQueryNotification&) = delete;

  int32_t getKind() const { return m_kind; }
  bool isLocalChange() const { return m_localChange; }
  const ZrRecord& getRecord() const { return *m_record; }
  // Null when the record replaced none.
  const ZrRecord* getPreviousRecord() const { return m_previous.get(); }

 private:
  int32_t m_kind;
  bool m_localChange;
  std::unique_ptr<ZrRecord> m_record;
  std::unique_ptr<ZrRecord> m_previous;
};
