#pragma once
// ZrObject: the root of the object model. Every object that is stored or
// sent has a registered type (ZrObjectManager) and one virtual exchange that
// lists its record fields once; exchange loads the fields from a record or
// saves them into it, depending on the direction of the ZrRecordExchange.
//
// load fills the object from a record, save writes it into one (giving an
// untyped record this object's type first). The base exchange moves nothing,
// so a plain ZrObject (the answer for unknown types) loads and saves nothing.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <iosfwd>
#include <memory>

class ZrObjectType;
class ZrRecord;
class ZrRecordExchange;

class ZrObject {
 public:
  ZrObject() = default;
  ZrObject(const ZrObject&) = default;
  ZrObject& operator=(const ZrObject&) = default;
  virtual ~ZrObject();

  // Fills the object from the record (exchange in the load direction).
  virtual void load(const ZrRecord& record);
  // Takes the record over. The base class only frees it, without loading;
  // classes that cache their record keep it and load from it.
  virtual void loadOwned(std::unique_ptr<ZrRecord> record);
  // The field hook that every subclass overrides; the base moves nothing.
  virtual void exchange(ZrRecordExchange& exchange);

  // Saves the object's fields into the record. A record without an object
  // type is given this object's type first (ZrRecordException "tried to set
  // object type to empty" when the class has no factory of its own); a
  // record that already has a type keeps it.
  void save(ZrRecord& record);

  // The type registered for this object's run-time class (the root type when
  // the class is not registered).
  const ZrObjectType& getObjectType() const;

  // Saves the object into a temporary record and prints that record.
  void print(std::wostream& os) const;
};

std::wostream& operator<<(std::wostream& os, const ZrObject& object);
// A null pointer prints as "null".
std::wostream& operator<<(std::wostream& os, const ZrObject* object);
