/*
 * Indexes records by the memberships they hold, one key per membership, so that child queries read
 * just the matching key ranges. extractKey takes its texts from
 * ZrBdbValueCodec::extractMembershipKeys: vector name, removed flag and owner path, with
 * separators between them. createIterator builds the same text from the query and opens one
 * RecordIterator per range. Both sides must spell the text alike, or a scan starts in the wrong
 * place and misses its records.
 */
#include "bdb/zrbdbrefvectormembershipindex.h"

#include <db_cxx.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "bdb/zrbdbkeycodec.h"
#include "bdb/zrbdbrecorditerator.h"
#include "bdb/zrbdbvaluecodec.h"
#include "bdb/zrdbt.h"
#include "bdb/zrrecorditeratorcontainer.h"
#include "log/zrlog.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"

// Berkeley DB reads an array of DBT; Dbt adds nothing to DBT.
static_assert(sizeof(Dbt) == sizeof(DBT));

namespace {

constexpr wchar_t kMembershipLayoutText[] = L"ZrDbt: membership setFromBuf p=";

std::string encodeText(const std::wstring& text) {
  std::string bytes;
  ZrBdbKeyCodec::appendText(bytes, text);
  return bytes;
}

// (prefix, owner path), each compared without regard to case; texts that
// differ only in case stay apart (their ranges differ: keys compare exactly).
struct CaselessPairLess {
  static int compare(const std::wstring& a, const std::wstring& b) {
    const int caseless = zr::compareCaseless(a, b);
    // Case decides only between texts that are otherwise equal: "/1/A" and "/1/a" become
    // neighbours in the set, yet both stay in it.
    return caseless != 0 ? caseless : a.compare(b);
  }
  bool operator()(const std::pair<std::wstring, std::wstring>& a,
                  const std::pair<std::wstring, std::wstring>& b) const {
    const int first = compare(a.first, b.first);
    if (first != 0) return first < 0;
    return compare(a.second, b.second) < 0;
  }
};

}  // namespace

// Scans one range of the index. With an owner path it covers the entries whose key equals prefix
// plus path; with an empty path it covers every key that begins with the prefix, whoever the owner
// is. The base gets an empty root, because these keys are not paths.
class ZrBdbRefVectorMembershipIndex::RecordIterator : public ZrBdbRecordIterator {
 public:
  RecordIterator(std::wstring prefix, std::wstring path, ZrBdbCursor cursor)
      : ZrBdbRecordIterator(L"ZrBdbRefVectorMembershipIndex", /*secondary=*/true, ZrPath(), std::move(cursor)),
        m_prefix(std::move(prefix)),
        m_path(std::move(path)),
        m_joined(m_prefix + m_path) {}

  void getStartKey(ZrDbt& key) override { key.setKeyBytes(encodeText(m_joined), kMembershipLayoutText); }

  bool shouldStop(const Dbt& key) override {
    ZrContigBuf buf;
    if (key.get_size() > 0) buf.appendBytes(key.get_data(), key.get_size());
    uint32_t offset = 0;
    const std::wstring text = ZrBdbKeyCodec::readText(buf, offset);
    // Several records can share one key, so an exact scan goes on through equal keys and ends at
    // the first different one.
    const bool stop = m_path.empty() ? text.compare(0, m_prefix.size(), m_prefix) != 0 : text != m_joined;
    static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.index.ref_vector_membership");
    ZR_LOG(s_log, ZR_LOG_DEBUG3,
           L" shouldStop(): query reference key " << m_joined << L", current key " << text << L", stop: "
                                                  << (stop ? 1 : 0));
    return stop;
  }

 private:
  std::wstring m_prefix;
  std::wstring m_path;
  std::wstring m_joined;
};

ZrBdbRefVectorMembershipIndex::~ZrBdbRefVectorMembershipIndex() = default;

int ZrBdbRefVectorMembershipIndex::extractKey(const Dbt& /*primaryKey*/, const Dbt& data, Dbt& result) {
  std::vector<std::wstring> texts;
  ZrBdbValueCodec::extractMembershipKeys(*plainRecord(data), texts);
  // A record without memberships gets no entry, so no scan of this index can return it.
  if (texts.empty()) return DB_DONOTINDEX;
  // One Dbt per membership, all handed to Berkeley DB at once; it frees the
  // array and every key (DB_DBT_APPMALLOC).
  auto* keys = static_cast<ZrDbt*>(std::calloc(texts.size(), sizeof(ZrDbt)));
  if (!keys) throw std::bad_alloc();
  for (size_t i = 0; i < texts.size(); ++i) {
    new (&keys[i]) ZrDbt();
    keys[i].setKeyBytes(encodeText(texts[i]), nullptr);
  }
  result.set_data(keys);
  // With DB_DBT_MULTIPLE the size is the number of keys, not of bytes.
  result.set_size(uint32_t(texts.size()));
  result.set_flags(DB_DBT_MULTIPLE | DB_DBT_APPMALLOC);
  return 0;
}

bool ZrBdbRefVectorMembershipIndex::createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) {
  std::set<std::pair<std::wstring, std::wstring>, CaselessPairLess> ranges;
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) {
    const auto* child = dynamic_cast<const ZrChildSpec*>(spec->getMemberSpec());
    // One spec that is not a child spec, or that names no vector, makes the index decline the
    // whole query, since its ranges could not cover that spec's matches.
    if (!child || child->getVecName().empty()) return false;
    ranges.emplace(child->getVecName() + kLiveInfix, child->getVecId().getPath());
    // The removed flag stands before the owner path in the key, so removed members lie in a range
    // of their own. Two specs for the same vector and owner, one of them including removed
    // members, give two ranges and not three, because the set drops the repeated live one.
    if (child->isIncludeRemoved()) ranges.emplace(child->getVecName() + kRemovedInfix, child->getVecId().getPath());
  }
  if (ranges.empty()) return false;
  auto container = std::make_unique<ZrRecordIteratorContainer>();
  for (const auto& [prefix, path] : ranges) {
    container->add(std::make_unique<RecordIterator>(prefix, path, newCursor()));
  }
  out = std::move(container);
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.index.ref_vector_membership");
  ZR_LOG(s_log, ZR_LOG_DEBUG2, L"ref_vector_membership index will handle this query");
  return true;
}
