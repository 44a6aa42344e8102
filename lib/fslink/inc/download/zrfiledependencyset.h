#pragma once
// ZrFileDependencySet<T>: the file keys one download waits for, each of
// which may hold one payload (a cached file's reference), with one key
// marked primary: the version's own content; the others are forks of the
// same file. The download listener makes a set per pending download and
// attaches each reference as it arrives; the file releaser takes the
// payloads out again, primary first, then the other keys in key order
// (UTF-16 code-unit order, case-sensitive). The set owns its payloads: a
// payload it refuses is deleted at once, one still held is deleted with
// the set. Misuse (an unknown key, a second payload, a release of nothing,
// stepping past the end) is logged at error level and answered with false
// or a harmless value; nothing throws. Lines go to "fs.depset".
//
// T is printable on a wide stream (the text form and the audit form show
// each payload's own text).
//
// Thread safety: none. A set is shared (std::shared_ptr) by its pending
// download and the releasers built for it, and one thread at a time uses
// it: the download listener hands it from one to the next.

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "audit/zrauditdump.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace zr_depset_detail {
inline ZrLogger* depsetLog() {
  static ZrLogger* const log = zrGetLogger(L"fs.depset");
  return log;
}
}  // namespace zr_depset_detail

template <typename T>
class ZrFileDependencySet {
  using Members = std::map<std::wstring, std::unique_ptr<T>, zr::Utf16Less>;

 public:
  // Walks the primary member first, then every other member in key order.
  class iterator {
   public:
    enum State { kAtPrimary = 0, kAtMember = 1, kAtEnd = 2 };

    iterator(const ZrFileDependencySet* set, int state, typename Members::const_iterator position)
        : m_set(set), m_state(state), m_position(position) {}

    // The member's key (the primary's in the primary state and, logged as
    // misuse, at the end).
    const std::wstring& operator*() const {
      switch (m_state) {
        case kAtMember:
          return m_position->first;
        case kAtPrimary:
          return m_set->primaryKeyRef();
        case kAtEnd:
          ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                     L"Attempt to dereference dependency set iterator end()");
          return m_set->primaryKeyRef();
        default:
          ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                     L"Bad state found in dereferencing dependency set iterator");
          return m_set->primaryKeyRef();
      }
    }
    iterator& operator++() {
      step();
      // The primary member was visited first.
      if (m_state == kAtMember && m_position == m_set->m_primary) step();
      return *this;
    }
    bool operator==(const iterator& other) const {
      return m_set == other.m_set && m_state == other.m_state && m_position == other.m_position;
    }
    bool operator!=(const iterator& other) const { return !(*this == other); }

   private:
    friend class ZrFileDependencySet;
    void step() {
      switch (m_state) {
        case kAtPrimary:
          m_state = kAtMember;
          m_position = m_set->m_members.begin();
          break;
        case kAtMember:
          ++m_position;
          break;
        case kAtEnd:
          ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                     L"Attempt to increment dependency set iterator past end ()");
          return;
        default:
          ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                     L"Bad state found in incrementing dependency set iterator");
          return;
      }
      if (m_state == kAtMember && m_position == m_set->m_members.end()) m_state = kAtEnd;
    }
    // The member the iterator stands on.
    typename Members::const_iterator member() const {
      return m_state == kAtPrimary ? m_set->m_primary : m_state == kAtMember ? m_position : m_set->m_members.end();
    }

    const ZrFileDependencySet* m_set;
    int m_state;
    typename Members::const_iterator m_position;
  };

  ZrFileDependencySet() : m_primary(m_members.end()) {}
  ZrFileDependencySet(const ZrFileDependencySet&) = delete;
  ZrFileDependencySet& operator=(const ZrFileDependencySet&) = delete;
  // Deletes every payload still held, one debug1 line each.
  ~ZrFileDependencySet() {
    auto drop = [](const std::wstring& key, std::unique_ptr<T>& payload) {
      if (!payload) return;
      ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG1,
             L"Dependency set deconstructor deleting held payload for " << key);
      payload.reset();
    };
    if (hasPrimary()) {
      for (iterator it = begin(); it != end(); ++it) drop(*it, m_members.find(*it)->second);
    }
    for (auto& [key, payload] : m_members) drop(key, payload);
  }

  // Adds the key without a payload; the first key of a set without a
  // primary becomes it. False when the key is a member already.
  bool add(const std::wstring& key) {
    if (m_members.count(key) != 0) {
      ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                 L"Add into dependency map for " << key << L" failed: key already existed in map");
      return false;
    }
    m_members.emplace(key, nullptr);
    if (!hasPrimary()) setPrimary(key);
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG1, L"Dependency set added file key " << key);
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG2, text());
    return true;
  }

  // Marks a member primary; a key that is no member changes nothing.
  void setPrimary(const std::wstring& key) {
    auto position = m_members.find(key);
    if (position == m_members.end()) {
      ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                 L"Attempt to set primary key which does not exist in dependency set");
      return;
    }
    m_primary = position;
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG1, L"Dependency set marked file key " << key << L" as primary");
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG2, text());
  }

  // The primary member's key; empty (logged) when there is none.
  std::wstring getPrimaryKey() const {
    if (!hasPrimary()) {
      ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR, L"Attempt to return nonexistent primary key");
      return std::wstring();
    }
    return m_primary->first;
  }

  // Stores the member's payload. The set takes the payload in every case:
  // one it refuses (no such member, a payload already there) is deleted.
  bool attach(const std::wstring& key, std::unique_ptr<T> payload) {
    auto position = m_members.find(key);
    if (position == m_members.end()) {
      ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                 L"Attach into dependency map for " << key << L" failed: key did not exist in map");
      return false;
    }
    if (position->second) {
      ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                 L"Attach into dependency map for " << key << L" failed: key already contained value");
      return false;
    }
    position->second = std::move(payload);
    if (!m_complete) m_complete = isComplete();
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG1, L"Attached payload for key " << key);
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG2, text());
    return true;
  }

  // Takes the member's payload out (the member stays, without one); a
  // different payload out held is deleted first.
  bool release(std::unique_ptr<T>& out, const std::wstring& key) {
    auto position = m_members.find(key);
    if (position == m_members.end()) {
      ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                 L"Release from dependency map for " << key << L" failed: key did not exist in map");
      return false;
    }
    if (!position->second) {
      ZR_LOG_LOC(zr_depset_detail::depsetLog(), ZR_LOG_ERROR,
                 L"Release from dependency map for " << key << L" failed: value was null");
      return false;
    }
    out = std::move(position->second);
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG1, L"Released payload for key " << key);
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG2, text());
    return true;
  }

  // Whether every member holds a payload now.
  bool isComplete() const {
    for (const auto& [key, payload] : m_members) {
      if (!payload) {
        ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG1, L"Dependencies incomplete");
        ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG2, text());
        return false;
      }
    }
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG1, L"Dependencies complete");
    ZR_LOG(zr_depset_detail::depsetLog(), ZR_LOG_DEBUG2, text());
    return true;
  }
  // Set by attach once every member held a payload; never cleared.
  bool getCompleteFlag() const { return m_complete; }

  // The position of the key: the primary state for the primary member, end
  // when it is no member.
  iterator find(const std::wstring& key) const {
    auto position = m_members.find(key);
    if (position == m_members.end()) return end();
    if (position == m_primary) return iterator(this, iterator::kAtPrimary, m_members.end());
    return iterator(this, iterator::kAtMember, position);
  }
  // A set without a primary member is never walked: begin is then end.
  iterator begin() const { return hasPrimary() ? iterator(this, iterator::kAtPrimary, m_members.end()) : end(); }
  iterator end() const { return iterator(this, iterator::kAtEnd, m_members.end()); }
  size_t size() const { return m_members.size(); }
  // The payload at the iterator's member (null when none is held).
  const T* payloadAt(const iterator& it) const {
    auto position = it.member();
    return position == m_members.end() ? nullptr : position->second.get();
  }

  // For each member in walking order: a line break, "File key " and the
  // key, a line break, then "File payload" and the payload's text or
  // "File payload: NULL", and a line break.
  void print(std::wostream& os) const {
    for (iterator it = begin(); it != end(); ++it) {
      os << L"\n" << L"File key " << *it << L"\n";
      if (const T* payload = payloadAt(it)) {
        os << L"File payload" << *payload;
      } else {
        os << L"File payload: " << L"NULL";
      }
      os << L"\n";
    }
  }
  std::wstring text() const {
    std::wostringstream os;
    print(os);
    return os.str();
  }

  // Element "Dependency set" with a "Members" element per member, or the
  // attribute "Members" "[empty]" when there is none.
  void dump(ZrAuditDump& dump) const {
    dump.startElement(L"Dependency set");
    if (m_members.empty()) dump.writeAttribute(L"Members", L"[empty]");
    for (iterator it = begin(); it != end(); ++it) {
      dump.startElement(L"Members");
      dump.writeAttribute(L"File key", *it);
      if (const T* payload = payloadAt(it)) {
        std::wostringstream os;
        os << *payload;
        dump.writeAttribute(L"File payload", os.str());
      } else {
        dump.writeAttribute(L"File payload: ", L"NULL");
      }
      dump.endElement();
    }
    dump.endElement();
  }

 private:
  bool hasPrimary() const { return m_primary != m_members.end(); }
  const std::wstring& primaryKeyRef() const {
    static const std::wstring kNone;
    return hasPrimary() ? m_primary->first : kNone;
  }

  Members m_members;
  typename Members::const_iterator m_primary;
  bool m_complete = false;
};
