#pragma once
// ZrSearchResult: the answer to one file and folder search: a page of hits
// (Document), whether the cluster holds more hits beyond the page, the id of
// the request answered and an error text (empty on success). The side that
// runs the search fills it from the cluster's answer and filters it by
// access; the relay carries it back in its record form, which is the wire
// form; the caller's listener receives it.
//
// Record: "more" (bool), "docs" (list of Document), "err" (text) and "id"
// (32-bit), all required. Document: "score" (the score text,
// zrsearchscore.h), "dsid" and "parent" (paths), "file" and "snip" (text),
// "size" and "mtime" (64-bit), "otype" (the dotted type path) and "props"
// (a sub-record of one text field per property), all required; "hilite" (a
// sub-record of one text list per field) is written only when the record
// has it or the map is not empty, and loads as empty when missing or
// damaged. A "props" entry that is not text fails the load with status 1.
//
// Thread safety: none; a result belongs to one thread at a time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "object/zrobject.h"
#include "record/zrobjecttype.h"
#include "text/zrunicode.h"

class ZrSearchResult : public ZrObject {
 public:
  class Document : public ZrObject {
   public:
    using Highlights = std::map<std::wstring, std::vector<std::wstring>, zr::Utf16Less>;
    using Properties = std::map<std::wstring, std::wstring, zr::Utf16Less>;

    // Score "0.0", empty ids and texts, zero numbers, the root type.
    Document() = default;
    Document(float score, const ZrDsId& dsid, const std::wstring& file, int64_t size, int64_t mtime,
             const ZrDsId& parent, const ZrObjectType& otype, const std::wstring& snip, const Highlights& hilite,
             const Properties& props);
    Document(const Document&) = default;
    Document& operator=(const Document&) = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    ~Document() override;

    void exchange(ZrRecordExchange& ex) override;

    const std::string& getScore() const { return m_score; }
    const ZrDsId& getDsId() const { return m_dsid; }
    const std::wstring& getFile() const { return m_file; }
    int64_t getSize() const { return m_size; }
    int64_t getMtime() const { return m_mtime; }
    const ZrDsId& getParent() const { return m_parent; }
    const ZrObjectType& getObjectType() const { return m_otype; }
    const std::wstring& getSnippet() const { return m_snip; }
    const Highlights& getHighlights() const { return m_hilite; }
    const Properties& getProperties() const { return m_props; }

   private:
    std::string m_score = "0.0";
    ZrDsId m_dsid;
    std::wstring m_file;
    int64_t m_size = 0;
    int64_t m_mtime = 0;
    ZrDsId m_parent;
    ZrObjectType m_otype;
    std::wstring m_snip;
    Highlights m_hilite;
    Properties m_props;
  };

  explicit ZrSearchResult(int32_t id = 0) : m_id(id) {}
  ZrSearchResult(const ZrSearchResult&) = default;
  ZrSearchResult& operator=(const ZrSearchResult&) = default;
  ~ZrSearchResult() override;

  void exchange(ZrRecordExchange& ex) override;

  bool getMore() const { return m_more; }
  void setMore(bool more) { m_more = more; }
  int32_t getId() const { return m_id; }
  const std::vector<Document>& getDocs() const { return m_docs; }
  // The parser appends hits; the access filter removes them.
  std::vector<Document>& docs() { return m_docs; }
  const std::wstring& getErr() const { return m_err; }
  void setErr(const std::wstring& err) { m_err = err; }

 private:
  bool m_more = false;
  int32_t m_id = 0;
  std::vector<Document> m_docs;
  std::wstring m_err;
};

// The kind of a file-type code, by its top four bits: 0x1 documents (1),
// 0x2 images (2), 0x3 audio (3), 0x4 video (4), anything else 5.
int32_t fileTypeCategory(int32_t fileTypeCode);
