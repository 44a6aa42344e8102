#pragma once
// ZrEncodedRecord: a datastore object that carries another record in a
// transformed form (compressed, for example), so that a database can store a
// smaller value than the plain record. The object owns a carrier record; the
// subclasses fill it and give the plain record's packed bytes back through
// decode(). Every access to the carrier goes through getRecord(), which
// stamps the carrier with the object's own type, so a stored carrier always
// bears the type of the encoding class and readers can recognise an encoded
// value by its record type alone (isEncoded).
//
// The Berkeley DB store adds plain fields of its own to the carrier before it
// packs it ("bdb-c", "bdb-t", "bdb-p", "bdb-o"); carrierPath and carrierType
// read two of them for the index key extractors.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <memory>

#include "object/zrobject.h"

class ZrDataBlock;
class ZrObjectType;
class ZrPath;
class ZrRecord;

class ZrEncodedRecord : public ZrObject {
 public:
  // The registered name of this abstract class.
  static constexpr const wchar_t* kTypeName = L"ZrEncodedRecord";
  // The plain key fields that the Berkeley DB store writes into a carrier.
  static constexpr const char* kChangeIdField = "bdb-c";
  static constexpr const char* kTypePathField = "bdb-t";
  static constexpr const char* kPathField = "bdb-p";
  static constexpr const char* kUserIdField = "bdb-o";

  ZrEncodedRecord();
  ZrEncodedRecord(const ZrEncodedRecord&) = delete;
  ZrEncodedRecord& operator=(const ZrEncodedRecord&) = delete;
  ~ZrEncodedRecord() override;

  // The carrier becomes a shallow copy of the record (it shares the record's
  // buffer; nothing is copied until decode).
  void load(const ZrRecord& record) override;

  // A new block owning the plain record's packed bytes. Throws on damaged or
  // oversized contents (the subclass's exception).
  virtual std::unique_ptr<ZrDataBlock> decode() = 0;

  // The carrier, typed as this object's class.
  ZrRecord& getRecord();

  // The path in "bdb-p", or the empty path when missing or not a path.
  ZrPath getCarrierPath();
  // The type built from the type path in "bdb-t" (the root type when missing).
  ZrObjectType getCarrierType();

  // Whether a record's type is ZrEncodedRecord or derives from it.
  static bool isEncoded(const ZrRecord& record);
  static ZrPath carrierPath(const ZrRecord& carrier);
  static ZrObjectType carrierType(const ZrRecord& carrier);

 private:
  std::unique_ptr<ZrRecord> m_carrier;
};
