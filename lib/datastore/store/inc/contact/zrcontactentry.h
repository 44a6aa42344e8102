#pragma once
// ZrContactEntry: the shape shared by the entries of a contact's keyed maps
// (e-mail addresses, phone numbers): the kind of entry ("type"), its label
// ("name") and the entry's value, kept in a field each subclass names
// ("email", "phone"). All three fields are optional texts, empty by default;
// an empty one is not written.
//
// Subclasses are plain value types (copies are independent); one thread at a
// time.

#include <string>
#include <utility>

#include "object/zrobject.h"

class ZrContactEntry : public ZrObject {
 public:
  ~ZrContactEntry() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getType() const { return m_type; }
  void setType(const std::wstring& type) { m_type = type; }
  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }

 protected:
  ZrContactEntry() = default;
  ZrContactEntry(std::wstring type, std::wstring name, std::wstring value)
      : m_type(std::move(type)), m_name(std::move(name)), m_value(std::move(value)) {}
  ZrContactEntry(const ZrContactEntry&) = default;
  ZrContactEntry& operator=(const ZrContactEntry&) = default;

  // The name of the record field that holds the value.
  virtual const char* valueFieldName() const = 0;

  const std::wstring& value() const { return m_value; }
  void setValue(const std::wstring& value) { m_value = value; }
  // Every field equal.
  bool sameFields(const ZrContactEntry& other) const {
    return m_type == other.m_type && m_name == other.m_name && m_value == other.m_value;
  }

 private:
  std::wstring m_type;
  std::wstring m_name;
  std::wstring m_value;
};
