/*
 * Produces alternative file names by putting a bracketed suffix between stem and extension. The
 * constructor splits the base name and removes one earlier suffix, setOrigin may look up a name to
 * show, and each call of next() raises the count and builds another candidate. setOrigin therefore
 * belongs before next(); without a name the candidates carry plain numbers.
 */
#include "sync/zrnamegenerator.h"

#include <cwctype>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrobjectmanager.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrobjecttype.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "share/zrsharelistelem.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"

namespace {

// Whether the text between "(" and the final ")" of a stem marks an
// earlier conflict suffix.
bool nameGeneratorIsSuffix(const std::wstring& inner, const std::wstring& word) {
  // The word must be followed by at least one more character; failing that, the text has to be all
  // digits. Empty text passes too, so "a ()" counts as having a suffix.
  if (inner.size() > word.size() && inner.compare(0, word.size(), word) == 0) return true;
  for (wchar_t c : inner) {
    if (!std::iswdigit(c)) return false;
  }
  return true;
}

// Keeps the share-list entries a query delivers.
class NameGeneratorShareCollector : public ZrQueryListener {
 public:
  explicit NameGeneratorShareCollector(ZrQuerySession* session) : ZrQueryListener(session) {}
  using ZrQueryListener::handleUpdate;
  // Objects of other types are dropped. The pair holds the sharer first and the recipient second,
  // an order setOrigin relies on.
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    auto* entry = dynamic_cast<ZrShareListElem*>(object.get());
    if (entry == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.emplace_back(entry->getSharerEmail(), entry->getRecipEmail());
  }
  std::vector<std::pair<std::wstring, std::wstring>> entries() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<std::wstring, std::wstring>> m_entries;
};

}  // namespace

ZrNameGenerator::ZrNameGenerator(const std::wstring& baseName, const std::wstring& word) : m_word(word) {
  const size_t dot = baseName.rfind(L'.');
  // A leading dot does not start an extension: ".profile" is all stem.
  if (dot != std::wstring::npos && dot > 0) {
    m_stem = baseName.substr(0, dot);
    m_extension = baseName.substr(dot);
  } else {
    m_stem = baseName;
  }
  if (m_stem.size() > 3 && m_stem.back() == L')') {
    // Starting at index 2 keeps at least one character of the stem, so "a(1)" stays whole while "a
    // (1)" becomes "a".
    for (size_t open = m_stem.find(L'(', 2); open != std::wstring::npos && open < m_stem.size() - 1;
         open = m_stem.find(L'(', open + 1)) {
      // The text reaches to the final parenthesis. In "a (b) (2)" the first try sees "b) (2" and
      // moves on, the second sees "2" and leaves "a (b)".
      const std::wstring inner = m_stem.substr(open + 1, m_stem.size() - open - 2);
      if (!nameGeneratorIsSuffix(inner, m_word)) continue;
      const size_t cut = m_stem[open - 1] == L' ' ? open - 1 : open;
      m_stem.erase(cut);
      break;
    }
  }
}

ZrNameGenerator::~ZrNameGenerator() = default;

void ZrNameGenerator::setOrigin(const ZrDsId&, int32_t) {}

// The returned reference is to a member that the next call overwrites.
const std::wstring& ZrNameGenerator::next() {
  ++m_count;
  std::wstring suffix;
  if (!m_suffixName.empty()) {
    suffix = m_word + m_suffixName;
    // The first candidate shows the name alone; the second adds " - 2" after it.
    if (m_count > 1) suffix += L" - " + std::to_wstring(m_count);
  } else {
    suffix = std::to_wstring(m_count);
  }
  suffix += L")" + m_extension;
  // A candidate must fit a file name (255 bytes): a long stem gives up its
  // end, else no candidate of a long name could ever be made.
  constexpr size_t kMaxNameBytes = 255;
  // Shortening works on a copy, so later candidates start from the full stem again. The limit
  // applies to the narrow text: 300 ASCII letters with " (1).txt" are cut to 247, as 247 + 8 =
  // 255.
  std::wstring stem = m_stem;
  const auto candidate = [&] { return stem + (stem.empty() ? L"(" : L" (") + suffix; };
  while (!stem.empty() && zr::toNarrow(candidate()).size() > kMaxNameBytes) stem.pop_back();
  m_candidate = candidate();
  return m_candidate;
}

ZrWorkspaceSuffixNameGenerator::ZrWorkspaceSuffixNameGenerator(const std::wstring& baseName,
                                                               ZrDatastoreSession* session)
    : ZrNameGenerator(baseName, kWorkspaceWord), m_session(session) {}

// If the session is null or the object cannot be loaded, the suffix name stays as it was.
void ZrWorkspaceSuffixNameGenerator::setOrigin(const ZrDsId& origin, int32_t) {
  if (m_session == nullptr) return;
  std::unique_ptr<ZrDatastoreObject> workspace;
  if (m_session->getObject(workspace, origin) != ZrVolume::OK || workspace == nullptr) return;
  setSuffixName(workspace->getName());
}

ZrUserSuffixNameGenerator::ZrUserSuffixNameGenerator(const std::wstring& baseName, ZrDatastoreSession* session)
    : ZrNameGenerator(baseName, kUserWord), m_session(session) {}

void ZrUserSuffixNameGenerator::setOrigin(const ZrDsId& origin, int32_t parentBucket) {
  if (!origin.isValid() || m_session == nullptr) return;
  const int32_t originBucket = origin.getBucketId();
  // An origin in the parent's own bucket is looked up as the sharer, one from another bucket as
  // the recipient.
  const bool sharer = originBucket == parentBucket;
  ZrQuery query(m_session);
  query.setName(L"ShareListFromBucketId");
  query.setPath(ZrDsId(L"/"));
  const ZrObjectType& type = ZrObjectManager::instance().getFactory(L"ZrShareListElem").getObjectType();
  query.addTest(type, std::make_unique<ZrEqualOp>(sharer ? "sharer_id" : "recip_id", ZrValue(originBucket)));
  NameGeneratorShareCollector collector(m_session);
  query.execute(&collector, 3);
  query.close();
  // The entries are read only after the query is closed and the listener shut down, so no delivery
  // is still under way.
  collector.shutdown();
  const auto entries = collector.entries();
  // Only a single entry gives a clear address. With none or several, bucket 42 yields "User 42".
  if (entries.size() == 1) {
    setSuffixName(sharer ? entries.front().first : entries.front().second);
  } else {
    setSuffixName(L"User " + std::to_wstring(originBucket));
  }
}
