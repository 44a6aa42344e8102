#pragma once
// What a record merge (ZrRecord::mergeRecords) is told by its caller, and the
// state it keeps for each record level while it walks two versions of one
// record.
//
// Plain values; the caller holds whatever lock protects the records.

#include <cstdint>

class ZrRecord;

struct ZrMergeInfo {
  // Merge types: 0 and 1 a local save (FROM in memory, TO stored), 2 a sync
  // upload (FROM on the client, TO on the server), 3 a sync download (FROM
  // from the server, TO on the client). Any other value takes nothing over.
  static constexpr int32_t kLocalSave = 0;
  static constexpr int32_t kLocalSaveAlso = 1;
  static constexpr int32_t kSyncUpload = 2;
  static constexpr int32_t kSyncDownload = 3;

  int32_t type = kLocalSave;
  // The local volume's id: the new current volume of locally changed fields.
  uint32_t volumeId = 0;
  // A local save throws for a field only FROM holds that is neither dirty
  // nor manually resolved. When this is set, the merge leaves such a field
  // out and sets *refused instead, for a caller that then drops TO.
  bool* refused = nullptr;
};

struct ZrMergeContext {
  const ZrRecord* from = nullptr;
  ZrRecord* to = nullptr;
  const ZrMergeInfo* info = nullptr;
  // Why the last decision went the way it did (static text).
  const wchar_t* reason = L"";
  // 0 for the top-level records, one more for each sub-record level.
  int depth = 0;
};
