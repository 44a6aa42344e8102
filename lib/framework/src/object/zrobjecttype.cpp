#include "object/zrobjecttype.h"

#include <ostream>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"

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

ZrObjectType::ZrObjectType(std::wstring_view typePath) { setTypePath(typePath); }

void ZrObjectType::appendComponent(std::wstring_view name) {
  if (name == rootName()) return;
  // The separator goes before every component but the first, so the path
  // always equals the components joined with "." (also after a leading empty
  // component, as in ".A").
  if (!m_components.empty()) m_typePath.push_back(L'.');
  m_typePath.append(name);
  m_components.emplace_back(name);
}

void ZrObjectType::setTypePath(std::wstring_view typePath) {
  clear();
  size_t start = 0;
  while (start < typePath.size()) {
    const size_t dot = typePath.find(L'.', start);
    if (dot == std::wstring_view::npos) {
      appendComponent(typePath.substr(start));
      return;
    }
    appendComponent(typePath.substr(start, dot - start));
    start = dot + 1;
  }
}

void ZrObjectType::clear() {
  m_components.clear();
  m_typePath.clear();
}

const std::wstring& ZrObjectType::getName() const {
  return m_components.empty() ? rootName() : m_components.front();
}

bool ZrObjectType::isA(std::wstring_view name) const {
  if (name == rootName()) return true;
  for (const std::wstring& c : m_components) {
    if (c == name) return true;
  }
  return false;
}

bool ZrObjectType::isA(const ZrObjectType& other) const { return isA(other.getName()); }

bool ZrObjectType::getParentType(ZrObjectType& parent) const {
  if (m_components.size() < 2) return false;
  // The type path minus its first component and the dot after it.
  parent.setTypePath(std::wstring_view(m_typePath).substr(m_components.front().size() + 1));
  return true;
}

void ZrObjectType::print(std::wostream& os) const { os << m_typePath; }

void ZrObjectType::write(ZrBufPosition& position) const {
  ZrBuf::writeVarint(position, m_components.size());
  for (const std::wstring& c : m_components) ZrBuf::writeString(position, c.c_str());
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
