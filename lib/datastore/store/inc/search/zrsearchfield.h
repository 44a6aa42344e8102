#pragma once
// ZrSearchField: one field of a server-side search index: which index holds
// it ("f" the file and folder index, "u" the user index, empty for the
// relevance score), its name in the index documents ("props.title"), its
// kind and, for integers, its width in bits. Queries hold fields by value
// and refuse fields of the wrong kind; the fields the system uses are the
// constants of zrsearchfields.h.
//
// Record: "idxtyp" (text, default "f"), "name" (text, required), "type"
// (32-bit, required), "ibits" (32-bit, default 0), "mt" and "mis" (bool,
// default false). A field with a default is written only when the record
// has it already or the value differs from the default.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrSearchField : public ZrObject {
 public:
  // Field kinds.
  static constexpr int32_t kInteger = 0;        // numeric, of "ibits" bits
  static constexpr int32_t kDate = 1;           // date and time
  static constexpr int32_t kAnalysedText = 2;   // language-sensitive full text
  static constexpr int32_t kSubstringText = 3;  // n-gram text for substring search
  static constexpr int32_t kExactText = 4;      // exact string
  static constexpr int32_t kOther = 5;          // neither text nor numeric

  static constexpr wchar_t kFileIndex[] = L"f";
  static constexpr wchar_t kUserIndex[] = L"u";

  // Empty index type and name, kind kOther, no width, both flags false.
  ZrSearchField() = default;
  ZrSearchField(std::wstring indexType, std::wstring name, int32_t type, bool mt, int32_t integerBits);
  ZrSearchField(const ZrSearchField&) = default;
  ZrSearchField& operator=(const ZrSearchField&) = default;
  ~ZrSearchField() override;

  void exchange(ZrRecordExchange& ex) override;

  // Kinds 2, 3 and 4.
  bool isTextField() const;

  const std::wstring& getIndexType() const { return m_indexType; }
  const std::wstring& getName() const { return m_name; }
  int32_t getType() const { return m_type; }
  int32_t getIntegerBits() const { return m_integerBits; }
  bool getMt() const { return m_mt; }
  bool getMis() const { return m_mis; }

 private:
  std::wstring m_indexType;
  std::wstring m_name;
  int32_t m_type = kOther;
  int32_t m_integerBits = 0;
  bool m_mt = false;
  bool m_mis = false;
};

// Same index type, name and kind; width and flags are not compared.
bool operator==(const ZrSearchField& a, const ZrSearchField& b);
inline bool operator!=(const ZrSearchField& a, const ZrSearchField& b) { return !(a == b); }
