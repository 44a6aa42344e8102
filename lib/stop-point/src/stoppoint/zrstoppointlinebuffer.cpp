#include "stoppoint/zrstoppointlinebuffer.h"

#include <cstdint>

#include "text/zrunicode.h"

namespace {

constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationBits = 0x80;
// The longest UTF-8 sequence.
constexpr size_t kMaxSequenceLength = 4;
// The system's UTF-8 writes a character above U+FFFF as two 3-byte
// surrogates; the first (ED A0..AF xx) needs the second to be decoded whole.
constexpr size_t kSurrogateLength = 3;
constexpr unsigned char kSurrogateLead = 0xED;
constexpr unsigned char kLeadSurrogateMask = 0xF0;
constexpr unsigned char kLeadSurrogateSecond = 0xA0;

bool isContinuation(unsigned char b) { return (b & kContinuationMask) == kContinuationBits; }

// The length of the sequence a lead byte opens; 0 for a byte that opens none.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// How many bytes at the end of the text may begin a character that later
// bytes complete: an unfinished sequence, or a whole lead surrogate. Only
// the framing is looked at here; decoding is the converter's.
size_t unfinishedTail(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The last lead byte within reach of the end.
  size_t start = n;
  for (size_t back = 1; back <= kMaxSequenceLength && back <= n; ++back) {
    if (!isContinuation(p[n - back])) {
      start = n - back;
      break;
    }
  }
  size_t tail = 0;
  if (start < n) {
    const size_t length = sequenceLength(p[start]);
    if (length > n - start) tail = n - start;
  }
  const size_t end = n - tail;
  if (end >= kSurrogateLength) {
    const unsigned char* s = p + end - kSurrogateLength;
    if (s[0] == kSurrogateLead && (s[1] & kLeadSurrogateMask) == kLeadSurrogateSecond && isContinuation(s[2])) {
      tail += kSurrogateLength;
    }
  }
  return tail;
}

}  // namespace

bool ZrStopPointLineBuffer::append(std::string_view bytes, std::vector<std::wstring>& lines) {
  std::string data;
  data.reserve(m_heldBytes.size() + bytes.size());
  data += m_heldBytes;
  data += bytes;
  const size_t tail = unfinishedTail(data);
  m_heldBytes.assign(data, data.size() - tail, tail);
  data.resize(data.size() - tail);

  const std::wstring text = zr::utf8ToWide(data);
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t feed = text.find(L'\n', pos);
    const size_t end = feed == std::wstring::npos ? text.size() : feed;
    m_pending.append(text, pos, end - pos);
    if (m_pending.size() > kMaxLineLength) return false;
    if (feed == std::wstring::npos) break;
    lines.push_back(std::move(m_pending));
    m_pending.clear();
    pos = feed + 1;
  }
  return true;
}
