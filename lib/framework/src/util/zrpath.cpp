#include "util/zrpath.h"

#include <ostream>
#include <string_view>
#include <utility>

#include "util/zrpathutil.h"

ZrPath::ZrPath(const std::wstring& text, wchar_t separator) : m_separator(separator) { setPath(text); }

ZrPath::ZrPath(std::wstring&& text, wchar_t separator) : m_separator(separator) { setPath(std::move(text)); }

ZrPath::ZrPath(const wchar_t* text, wchar_t separator) : m_separator(separator) {
  setPath(text ? std::wstring(text) : std::wstring());
}

namespace {

// The number of components of text when normalising would keep it as it is
// (leading separators, then non-empty components other than "." and "..",
// one separator between two of them and none at the end); -1 otherwise.
int32_t normalComponentCount(std::wstring_view text, wchar_t sep) {
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n && text[pos] == sep) ++pos;
  if (pos == n) return 0;
  int32_t count = 0;
  while (true) {
    size_t end = text.find(sep, pos);
    if (end == std::wstring_view::npos) end = n;
    const std::wstring_view token = text.substr(pos, end - pos);
    if (token.empty() || token == L"." || token == L"..") return -1;
    ++count;
    if (end == n) return count;
    pos = end + 1;
    if (pos == n) return -1;  // a separator at the end
  }
}

}  // namespace

void ZrPath::setPath(const std::wstring& text) {
  // Text that is normal already is kept as it is, without rebuilding it.
  const int32_t normalCount = normalComponentCount(text, m_separator);
  if (normalCount >= 0) {
    if (&text != &m_text) m_text = text;
    m_count = normalCount;
    return;
  }
  // Build into fresh fields: text may be this path's own text.
  const std::wstring input = text;
  m_text.clear();
  m_count = 0;
  const wchar_t sep = m_separator;
  const size_t n = input.size();

  const bool rooted = n > 0 && input[0] == sep;
  size_t lead = 0;
  while (lead < n && input[lead] == sep) ++lead;
  if (rooted) m_text.assign(lead, sep);

  int depth = 0;
  size_t pos = 0;
  while (pos < n) {
    if (input[pos] == sep) ++pos;  // exactly one separator per step
    size_t end = input.find(sep, pos);
    if (end == std::wstring::npos) end = n;
    const std::wstring_view token(input.data() + pos, end - pos);
    pos = end;
    if (token.empty() || token == L".") continue;
    if (token == L"..") {
      if (depth > 0) {
        removeLastComponent();
        --depth;
      } else if (!rooted) {
        appendComponent(std::wstring(token));
      }
      continue;
    }
    appendComponent(std::wstring(token));
    ++depth;
  }
}

void ZrPath::setPath(std::wstring&& text) {
  const int32_t normalCount = normalComponentCount(text, m_separator);
  if (normalCount < 0) {
    setPath(static_cast<const std::wstring&>(text));
    return;
  }
  if (&text != &m_text) m_text = std::move(text);
  m_count = normalCount;
}

bool ZrPath::isNormal(std::wstring_view text, wchar_t separator) { return normalComponentCount(text, separator) >= 0; }

void ZrPath::clear() {
  m_text.clear();
  m_count = 0;
}

void ZrPath::appendComponent(const std::wstring& name) {
  if (m_count > 0) m_text += m_separator;
  m_text += name;
  ++m_count;
}

void ZrPath::removeLastComponent() {
  if (m_count == 0) return;
  const size_t last = m_text.rfind(m_separator);
  size_t cut = last == std::wstring::npos ? 0 : last;
  // Only a leading separator stays; a drive ("C:") or a leading backslash
  // belongs to the component and goes with it.
  if (cut == 0 && !m_text.empty() && m_text[0] == m_separator) cut = 1;
  if (cut == m_text.size()) return;
  m_text.resize(cut);
  --m_count;
}

bool ZrPath::isAbsolute() const {
  if (m_text.size() >= 2 && (m_text[1] == L':' || m_text[0] == L'\\')) return true;
  return !m_text.empty() && m_text[0] == m_separator;
}

bool ZrPath::isDescendantOf(const ZrPath& ancestor) const {
  if (!isAbsolute() || !ancestor.isAbsolute()) return false;
  const std::wstring& a = ancestor.m_text;
  if (m_text.compare(0, a.size(), a) != 0 || m_text.size() < a.size()) return false;
  return m_text.size() == a.size() || m_text[a.size()] == ancestor.m_separator ||
         (!a.empty() && a.back() == ancestor.m_separator);
}

std::wstring ZrPath::getName() const {
  const size_t last = m_text.rfind(m_separator);
  return last == std::wstring::npos ? m_text : m_text.substr(last + 1);
}

std::wstring ZrPath::getExtension() const {
  const size_t dot = m_text.rfind(L'.');
  if (dot == std::wstring::npos) return std::wstring();
  const size_t last = m_text.rfind(m_separator);
  if (last != std::wstring::npos && dot < last) return std::wstring();
  return m_text.substr(dot);
}

ZrPath ZrPath::getParent() const {
  ZrPath parent(*this);
  parent.append(ZrPath(L"..", m_separator));
  return parent;
}

ZrPath& ZrPath::append(const ZrPath& relative, wchar_t separatorOverride) {
  const wchar_t c = separatorOverride ? separatorOverride : m_separator;
  std::wstring joined = m_text;
  if (m_count > 0) joined += c;
  const std::wstring& r = relative.m_text;
  size_t skip = 0;
  while (skip < r.size() && r[skip] == c) ++skip;
  if (m_text.empty()) joined = L"/";
  joined.append(r, skip, std::wstring::npos);
  setPath(joined);
  return *this;
}

ZrPath& ZrPath::append(const std::wstring& relative, wchar_t separatorOverride) {
  return append(ZrPath(relative, m_separator), separatorOverride);
}

ZrPath& ZrPath::appendNumber(uint32_t number, wchar_t separatorOverride) {
  return append(ZrPath(std::to_wstring(number), L'/'), separatorOverride);
}

ZrPath ZrPath::appended(const ZrPath& relative, wchar_t separatorOverride) const {
  ZrPath copy(*this);
  copy.append(relative, separatorOverride);
  return copy;
}

void ZrPath::makeAbsolute(const ZrPath& base, ZrPath& target) {
  if (target.isAbsolute()) return;
  if (base.isAbsolute() && base.m_text.size() == 1) {
    // The root alone: no second separator in front of the target.
    target.setPath(base.m_text + target.m_text);
    return;
  }
  target.setPath(base.m_text + target.m_separator + target.m_text);
}

void ZrPath::resolve(const ZrPath& path, ZrPath& base) {
  if (path.isAbsolute()) {
    base = path;
    return;
  }
  std::wstring joined = base.m_text;
  // A base that is the root alone already ends in its separator.
  if (!joined.empty() && joined.back() != base.m_separator) joined += base.m_separator;
  joined += path.m_text;
  base.setPath(joined);
}

ZrPath ZrPath::fromCurrentDirectory(const ZrPath& relative) {
  std::wstring dir = zr::getCurrentDirectory();
  for (wchar_t& ch : dir) {
    if (ch == L'\\') ch = L'/';
  }
  return ZrPath(dir + L"/" + relative.m_text, L'/');
}

std::wostream& operator<<(std::wostream& os, const ZrPath& path) { return os << path.getPath(); }
