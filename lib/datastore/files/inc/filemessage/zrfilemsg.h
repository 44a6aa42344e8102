#pragma once
// ZrFileMsg: the body of every "GetFile" and "PushFile" request on the file
// channel: which version (file group datastore id and version key), which
// byte range, whether the sender can resume, the content hash of a pushed
// version, and the form of a download (plain bytes, or transformed by the
// FEN-on-demand service through a query).
//
// Fields in exchange order:
//   "group_path"       path, required
//   "group_key"        wide text, required
//   "offset"           signed 64-bit, required: first byte of the range
//   "bytes_requested"  signed 64-bit, required: length, -1 = to the end
//   "resumption"       bool, missing reads false; written when the record
//                      has it or the value is true
//   "hash"             embedded ZrFileHash, missing reads as none; written
//                      when a hash is set or the record has the field
//   "transform_query"  wide text, missing reads empty; written when the
//                      record has it or the text is not empty
//   "transform_type"   unsigned byte, missing or unreadable reads 0;
//                      written when the record has it or the value is not 0
// A required field that is missing or of another kind throws
// ZrRecordException "exchange of <name> failed with status <n>". Optional
// fields are written with the flags 128, which keeps an existing field's
// flags (a new one gets none).
//
// The body owns its hash. The channel's constructor always sets resumption
// and leaves the transform empty; the channel sends no other combination.
//
// Thread safety: none; a body belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "filehash/zrfilehash.h"
#include "object/zrobject.h"

class ZrRecordExchange;

class ZrFileMsg : public ZrObject {
 public:
  // "bytes_requested" of a range that runs to the end of the file.
  static constexpr int64_t kToEnd = -1;
  // "transform_type" values.
  static constexpr uint8_t kPlainBytes = 0;
  static constexpr uint8_t kFenOnDemand = 1;

  // Empty path and key, range 0+0, no resumption, no hash, no transform:
  // the state a record is loaded into.
  ZrFileMsg();
  // The channel's request: resumption true, no transform. The body takes
  // the hash (which may be null).
  ZrFileMsg(const ZrDsId& groupPath, const std::wstring& groupKey, int64_t offset, int64_t bytesRequested,
            std::unique_ptr<ZrFileHash> hash);
  // Copies hold their own copy of the hash.
  ZrFileMsg(const ZrFileMsg& other);
  ZrFileMsg& operator=(const ZrFileMsg& other);
  ~ZrFileMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getGroupPath() const { return m_groupPath; }
  const std::wstring& getGroupKey() const { return m_groupKey; }
  int64_t getOffset() const { return m_offset; }
  int64_t getBytesRequested() const { return m_bytesRequested; }
  bool getResumption() const { return m_resumption; }
  // The hash, or null.
  const ZrFileHash* getHash() const { return m_hash.get(); }
  // Hands the hash to the caller; the body is left without one.
  std::unique_ptr<ZrFileHash> releaseHash() { return std::move(m_hash); }
  const std::wstring& getTransformQuery() const { return m_transformQuery; }
  uint8_t getTransformType() const { return m_transformType; }

  void setResumption(bool resumption) { m_resumption = resumption; }
  void setHash(std::unique_ptr<ZrFileHash> hash) { m_hash = std::move(hash); }
  void setTransform(uint8_t type, const std::wstring& query) {
    m_transformType = type;
    m_transformQuery = query;
  }

 private:
  ZrDsId m_groupPath;
  std::wstring m_groupKey;
  int64_t m_offset;
  int64_t m_bytesRequested;
  bool m_resumption;
  std::unique_ptr<ZrFileHash> m_hash;
  std::wstring m_transformQuery;
  uint8_t m_transformType;
};
