/*
 * Holds search results and their documents and moves both to and from records. A result carries a
 * page of documents with its status fields, and a document exchanges its own fields, some through
 * the helpers here. The helpers differ in strictness: the object type and the properties must load
 * or the exchange fails, while highlights may be absent. Scores are kept as text from construction
 * on. A separate function reduces a file type code to a small category number.
 */
#include "search/zrsearchresult.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordmapfield.h"
#include "record/zrrecord.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchscore.h"

namespace {

constexpr char kHiliteKey[] = "hilite";
constexpr char kPropsKey[] = "props";
constexpr char kOtypeKey[] = "otype";
constexpr int kCategoryShift = 28;
constexpr uint32_t kCategoryDocuments = 0x1;
constexpr uint32_t kCategoryVideo = 0x4;
constexpr int32_t kCategoryOther = 5;

// "otype": the dotted type path as text.
void exchangeResultObjectType(ZrRecordExchange& ex, ZrObjectType& member) {
  if (!ex.isLoading()) {
    ZrRecordAccess::setString(ex.record(), kOtypeKey, member.getTypePath(), ZrRecordAccess::kKeepFlags);
    return;
  }
  std::wstring text;
  const int status = ZrRecordAccess::getString(ex.record(), kOtypeKey, text);
  // Throwing before the assignment leaves the member unchanged when the text is missing or of
  // another kind.
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(kOtypeKey, status);
  member = ZrObjectType(text);
}

// "hilite": optional; a missing or damaged map loads as empty.
void exchangeResultHighlights(ZrRecordExchange& ex, ZrSearchResult::Document::Highlights& member) {
  if (!ex.isLoading()) {
    ZrRecordMapField::save(ex.record(), kHiliteKey, member, false, saveSearchTextList);
    return;
  }
  // The returned status is ignored, which is what makes this map optional; the properties below
  // throw on it.
  ZrRecordMapField::load(ex.record(), kHiliteKey, member, loadSearchTextList);
}

// "props": required; every non-empty entry must be text.
void exchangeResultProperties(ZrRecordExchange& ex, ZrSearchResult::Document::Properties& member) {
  if (!ex.isLoading()) {
    ZrRecordMapField::save(ex.record(), kPropsKey, member, true, [](ZrRecordField& field, const std::wstring& value) {
      field.setString(value, ZrRecordAccess::kKeepFlags);
    });
    return;
  }
  // The type test comes before the read, so getString is not called on an entry of another kind.
  const int status = ZrRecordMapField::load(
      ex.record(), kPropsKey, member,
      [](const ZrRecordField& f, std::wstring& v) { return f.getType() == ZrValue::kString && f.getString(v); });
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(kPropsKey, status);
}

}  // namespace

// The score becomes text with the stream's default six significant digits, so 0.123456789 is kept
// as 0.123457.
ZrSearchResult::Document::Document(float score, const ZrDsId& dsid, const std::wstring& file, int64_t size,
                                   int64_t mtime, const ZrDsId& parent, const ZrObjectType& otype,
                                   const std::wstring& snip, const Highlights& hilite, const Properties& props)
    : m_score(floatToScoreText(score)),
      m_dsid(dsid),
      m_file(file),
      m_size(size),
      m_mtime(mtime),
      m_parent(parent),
      m_otype(otype),
      m_snip(snip),
      m_hilite(hilite),
      m_props(props) {}

ZrSearchResult::Document::~Document() = default;

// The key strings are part of the stored form: a value saved under one key is not found under
// another.
void ZrSearchResult::Document::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSearchUtf8Field(ex, "score", m_score);
  exchangePathField(ex, "dsid", m_dsid);
  exchangeStringField(ex, "file", m_file);
  exchangeInt64Field(ex, "size", m_size);
  exchangeInt64Field(ex, "mtime", m_mtime);
  exchangePathField(ex, "parent", m_parent);
  exchangeResultObjectType(ex, m_otype);
  exchangeStringField(ex, "snip", m_snip);
  exchangeResultHighlights(ex, m_hilite);
  exchangeResultProperties(ex, m_props);
}

ZrSearchResult::~ZrSearchResult() = default;

void ZrSearchResult::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeBoolField(ex, "more", m_more);
  exchangeObjectVectorField(ex, "docs", m_docs);
  exchangeStringField(ex, "err", m_err);
  exchangeSignedInt32Field(ex, "id", m_id);
}

// The top four bits are the category. Shifting an unsigned value brings in zeros, so a negative
// code can't give a negative category. 0x20000005 gives 2; 0x00000005 gives 0 and 0x90000000 gives
// 9, both outside 1 to 4, so they return 5.
int32_t fileTypeCategory(int32_t fileTypeCode) {
  const uint32_t category = static_cast<uint32_t>(fileTypeCode) >> kCategoryShift;
  if (category >= kCategoryDocuments && category <= kCategoryVideo) return static_cast<int32_t>(category);
  return kCategoryOther;
}
