/*
 * Indexes records by name and parent path together, and answers queries that ask for children of
 * given parents with given names. extractKey builds the stored key from a record, while
 * createIterator turns the query into one cursor scan for each distinct pair. Both sides go
 * through encodeKey, so a search key has the same bytes as the stored one.
 */
#include "bdb/zrbdbfsdnsingleparentindex.h"

#include <db_cxx.h>

#include <set>
#include <utility>

#include "bdb/zrbdbfssingleparentindex.h"
#include "bdb/zrbdbkeycodec.h"
#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrdbt.h"
#include "bdb/zrrecorditeratorcontainer.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"

namespace {

constexpr wchar_t kParentPathLayoutText[] = L"ZrDbt: dn/parentPath setFromBuf p=";

// The name comes first, then the parent path. decodeKey must read them in the same order, and
// changing the layout would make existing index files unsearchable.
std::string encodeKey(const std::wstring& name, const ZrPath& parent) {
  std::string bytes;
  ZrBdbKeyCodec::appendText(bytes, name);
  ZrBdbKeyCodec::appendText(bytes, parent.getPath());
  return bytes;
}

void decodeKey(const Dbt& key, std::wstring& name, std::wstring& parent) {
  ZrContigBuf buf;
  if (key.get_size() > 0) buf.appendBytes(key.get_data(), key.get_size());
  uint32_t offset = 0;
  name = ZrBdbKeyCodec::readText(buf, offset);
  parent = ZrBdbKeyCodec::readText(buf, offset);
}

}  // namespace

class ZrBdbFsDNSingleParentIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(std::wstring name, const ZrPath& parent, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbFsDNSingleParentIndex", /*secondary=*/true, ZrPath(), std::move(cursor)),
        m_name(std::move(name)),
        m_parent(parent) {}

  void getStartKey(ZrDbt& key) override { key.setKeyBytes(encodeKey(m_name, m_parent), kParentPathLayoutText); }

  // Records with the same name and parent share one key, so the scan runs on through them and ends
  // at the first key where either part differs.
  bool shouldStop(const Dbt& key) override {
    std::wstring name;
    std::wstring parent;
    decodeKey(key, name, parent);
    const bool stop = name != m_name || parent != m_parent.getPath();
    ZR_LOG(logger(), ZR_LOG_DEBUG2,
           L" shouldStop(): query path " << m_name << L"/" << m_parent << L", current path " << name << L"/" << parent
                                         << L", stop: " << (stop ? 1 : 0));
    return stop;
  }

 private:
  std::wstring m_name;
  ZrPath m_parent;
};

ZrBdbFsDNSingleParentIndex::~ZrBdbFsDNSingleParentIndex() = default;

int ZrBdbFsDNSingleParentIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  const std::unique_ptr<ZrRecord> record = plainRecord(data);
  const ZrPath parent = ZrBdbFsSingleParentIndex::parentOf(*record);
  // Without a parent the record stays out of this index, though the primary still holds it.
  if (parent.isEmpty()) return DB_DONOTINDEX;
  std::wstring name;
  // A record without a name is still indexed, under the empty name and its parent.
  ZrRecordAccess::getString(*record, kNameField, name);  // empty unless found
  static_cast<ZrDbt&>(result).setKeyBytes(encodeKey(name, parent), kParentPathLayoutText);
  return 0;
}

// Returns false, with out untouched, as soon as one test spec is not an equality test on the name
// field combined with a child spec. A partial answer would miss the records of that spec.
bool ZrBdbFsDNSingleParentIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.index.fs_dn_single_parent");
  // The set drops repeated specs, so no record is returned twice: (a, P), (a, P), (b, P) give two
  // scans, not three.
  std::set<std::pair<std::wstring, ZrPath>> pairs;
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  bool first = true;
  while (specs.next(spec)) {
    const auto* equal = dynamic_cast<const ZrEqualOp*>(spec->getTestOp());
    if (!equal || equal->getFieldName() != kNameField) return false;
    const auto* child = dynamic_cast<const ZrChildSpec*>(spec->getMemberSpec());
    if (!child) {
      // Logged just when an earlier spec did qualify, meaning the query mixes kinds; a first spec
      // of another kind is refused silently.
      if (!first) {
        ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
                   L"If you use a ZrChildSpec, ALL test specs of a query should have a ZrChildSpec.");
      }
      return false;
    }
    std::wstring name;
    equal->getValue().getString(name);
    pairs.emplace(name, child->getVecId());
    first = false;
  }
  if (pairs.empty()) return false;
  auto container = std::make_unique<ZrRecordIteratorContainer>();
  for (const auto& [name, parent] : pairs) {
    container->add(std::make_unique<RecordIterator>(name, parent, newCursor()));
  }
  out = std::move(container);
  return true;
}
