#include "record/zrobjecttype.h"

#include <ostream>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "util/zrrecentcache.h"
#include "util/zrsoleowner.h"

namespace {

ZrLogger* bufLogger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.buf_reader");
  return s_log;
}

}  // namespace

const std::wstring& ZrObjectType::rootName() {
  static const std::wstring s_root = L"ZrObject";
  return s_root;
}

const ZrObjectType::Data& ZrObjectType::emptyData() {
  static const Data s_empty;
  return s_empty;
}

ZrObjectType::Data& ZrObjectType::mutableData() {
  if (!m_data || !zrIsSoleOwner(m_data)) {
    m_data = m_data ? std::make_shared<Data>(*m_data) : std::make_shared<Data>();
  }
  return const_cast<Data&>(*m_data);
}

ZrObjectType::ZrObjectType(std::wstring_view typePath) {
  // The last few types built from a path on this thread, shared by the copies.
  thread_local ZrRecentCache<std::wstring, ZrObjectType> cache;
  if (const ZrObjectType* known = cache.find(typePath)) {
    m_data = known->m_data;
    return;
  }
  setTypePath(typePath);
  cache.add(typePath, *this);
}

void ZrObjectType::appendComponent(std::wstring_view name) {
  if (name == rootName()) return;
  Data& d = mutableData();
  // The separator goes before every component but the first, so the path
  // always equals the components joined with "." (also after a leading empty
  // component, as in ".A").
  if (!d.components.empty()) {
    d.typePath.push_back(L'.');
    d.typePathUtf8.push_back('.');
  }
  d.typePath.append(name);
  zr::encodeUtf8Into(name, d.typePathUtf8);
  d.components.emplace_back(name);
}

void ZrObjectType::setTypePath(std::wstring_view typePath) {
  // Built aside, so a path that is a view of this type's own text stays valid.
  // Every piece counts, the one after a trailing dot too: the path of a type
  // built here then reads back as that same type, so a record's type
  // survives being stored and parsed any number of times.
  ZrObjectType type;
  if (!typePath.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t dot = typePath.find(L'.', start);
      if (dot == std::wstring_view::npos) {
        type.appendComponent(typePath.substr(start));
        break;
      }
      type.appendComponent(typePath.substr(start, dot - start));
      start = dot + 1;
    }
  }
  // A lone empty component has the root type's empty path: it is the root.
  if (type.getTypePath().empty()) type.clear();
  m_data = std::move(type.m_data);
}

void ZrObjectType::clear() { m_data.reset(); }

const std::wstring& ZrObjectType::getName() const { return hasComponents() ? m_data->components.front() : rootName(); }

bool ZrObjectType::isA(std::wstring_view name) const {
  if (name == rootName()) return true;
  for (const std::wstring& c : getComponents()) {
    if (c == name) return true;
  }
  return false;
}

bool ZrObjectType::isA(const ZrObjectType& other) const { return isA(other.getName()); }

bool ZrObjectType::getParentType(ZrObjectType& parent) const {
  if (getComponentCount() < 2) return false;
  // The type path minus its first component and the dot after it.
  const std::wstring path = getTypePath().substr(getComponents().front().size() + 1);
  parent.setTypePath(path);
  return true;
}

void ZrObjectType::print(std::wostream& os) const { os << getTypePath(); }

void ZrObjectType::write(ZrBufPosition& position) const {
  ZrBuf::writeVarint(position, getComponentCount());
  for (const std::wstring& c : getComponents()) ZrBuf::writeString(position, c.c_str());
}

void ZrObjectType::read(ZrBufPosition& position) {
  const uint64_t count = ZrBuf::readVarint(position);
  // Every component takes at least its one-byte length: a count beyond the
  // bytes left cannot be genuine and is refused before any work.
  if (count > position.remaining()) {
    ZR_THROW(bufLogger(), ZrIoException(L"Incomplete Read"));
  }
  clear();
  std::wstring component;
  for (uint64_t i = 0; i < count; ++i) {
    ZrBuf::readString(position, component);
    appendComponent(component);
  }
}

std::wostream& operator<<(std::wostream& os, const ZrObjectType& type) {
  type.print(os);
  return os;
}
