#pragma once
// ZrFileHash: the hash of a version's contents as it travels with the
// version (its "file_hash" and "file_hash_ex" fields) and to the storage
// service. It holds the digest bytes in one required binary record field,
// "hash_data"; subclasses name the kind of hash: the protocol header that
// can carry it and the algorithm word sent beside it ("; algorithm=" and the
// name). The base names neither.
//
// Loading a record without "hash_data", or with a value that is not binary,
// throws ZrRecordException "exchange of hash_data failed with status <n>".
// clone gives an independent object of the same registered type.
//
// Thread safety: none; a hash belongs to one thread at a time. Copies share
// the digest bytes, which nobody changes in place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "object/zrobject.h"
#include "record/zrvalue.h"

class ZrRecordExchange;

class ZrFileHash : public ZrObject {
 public:
  // Empty digest.
  ZrFileHash();
  // A copy of the length bytes.
  ZrFileHash(const uint8_t* bytes, size_t length);
  ZrFileHash(const ZrFileHash&) = default;
  ZrFileHash& operator=(const ZrFileHash&) = default;
  ~ZrFileHash() override;

  void exchange(ZrRecordExchange& ex) override;
  // Text of the protocol header that can carry this kind of hash.
  virtual std::wstring getHeaderName() const;
  // The algorithm word sent beside the hash.
  virtual std::wstring getAlgorithmName() const;
  // A new object of this object's registered type with the same digest,
  // made through its record; null when the record does not make a hash.
  std::unique_ptr<ZrFileHash> clone() const;

  // The digest bytes (null with length 0 when empty).
  const uint8_t* getHashBytes() const;
  size_t getHashLength() const;
  const ZrValue& getHashData() const { return m_hashData; }

 private:
  ZrValue m_hashData;
};
