#pragma once
// ZrMapOp: a condition on the entries of a map field of a record: a nested
// record ("map_field_name") whose fields are the entries, each a nested
// record under its key. By mode:
//   1 (kModeKey): the entry under "map_key_name" must exist and pass the
//     entry operator ("map_entry_op"; absent: any entry passes);
//   2 (kModeAnyEntry): some entry must pass the entry operator;
//   3 (kModeKeyFromRecord): as 1, with the key read from the tested
//     record's text field "map_key_field_name";
//   anything else (0 for a factory-made operator not yet loaded): false.
// A missing map or a map field that holds no record counts as empty.
//
// When the entry operator needs a field of the tested record
// (ZrNestedTestRequiresParentField), that field's value is handed to it
// before the entries are tested; a tested record without the field fails.
//
//   ZrMapOp("email_addrs", "ann@example.com", nullptr)   // mode 1
//   ZrMapOp("global_map", std::make_unique<ZrEqualOp>("fs", ZrValue(1)))  // mode 2
//
// Record form under "ZrMapOp". Thread safety as for ZrTestOp.

#include <cstdint>
#include <memory>
#include <string>

#include "query/zrtestop.h"

class ZrMapOp : public ZrTestOp {
 public:
  static constexpr uint32_t kModeUnset = 0;
  static constexpr uint32_t kModeKey = 1;
  static constexpr uint32_t kModeAnyEntry = 2;
  static constexpr uint32_t kModeKeyFromRecord = 3;

  ZrMapOp() = default;
  // Mode 1: the entry under keyName.
  ZrMapOp(const std::string& mapFieldName, const std::string& keyName, std::unique_ptr<ZrTestOp> entryOp);
  // Mode 2: any entry.
  ZrMapOp(const std::string& mapFieldName, std::unique_ptr<ZrTestOp> entryOp);
  // Clones the entry operator.
  ZrMapOp(const ZrMapOp& other);
  ~ZrMapOp() override;

  void exchange(ZrRecordExchange& ex) override;
  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;

  const std::string& getMapFieldName() const { return m_mapFieldName; }
  uint32_t getMode() const { return m_mode; }
  const std::string& getMapKeyName() const { return m_mapKeyName; }
  ZrTestOp* getEntryOp() const { return m_entryOp.get(); }
  const std::string& getMapKeyFieldName() const { return m_mapKeyFieldName; }

 protected:
  void setEntryOp(std::unique_ptr<ZrTestOp> entryOp) { m_entryOp = std::move(entryOp); }

 private:
  // The entry under key must exist and pass the entry operator.
  bool testEntry(const ZrRecord& map, const char* key);

  std::string m_mapFieldName;
  uint32_t m_mode = kModeUnset;
  std::string m_mapKeyName;
  std::unique_ptr<ZrTestOp> m_entryOp;
  std::string m_mapKeyFieldName;
};
