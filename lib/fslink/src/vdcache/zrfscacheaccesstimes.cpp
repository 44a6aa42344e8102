/*
 * Keeps the last-use time of cached files as text, one line each of seconds, a tab and the id's
 * path. Loading replaces the times held in memory only if the whole file reads well.
 */
#include "vdcache/zrfscacheaccesstimes.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "text/zrunicode.h"

namespace {

constexpr char kAccessTimeSeparator = '\t';

}  // namespace

ZrFsCacheAccessTimes::ZrFsCacheAccessTimes(std::wstring file) : m_file(std::move(file)) {}

bool ZrFsCacheAccessTimes::load() {
  if (m_file.empty()) return false;
  std::ifstream in(zr::toSystemPath(m_file), std::ios::binary);
  if (!in) return false;
  std::map<ZrDsId, int64_t> times;
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find(kAccessTimeSeparator);
    if (tab == std::string::npos || tab == 0) return false;
    int64_t seconds = 0;
    try {
      size_t used = 0;
      // stoll stops at the first character that is no digit: for "12x" before the tab it uses 2 of
      // 3 characters, and the line is refused.
      seconds = std::stoll(line.substr(0, tab), &used);
      if (used != tab) return false;
    } catch (const std::exception&) {
      return false;
    }
    const std::wstring text = zr::fromNarrow(line.substr(tab + 1));
    if (!ZrDsId::isValid(text)) return false;
    times[ZrDsId(text)] = seconds;
  }
  // Not reached after a bad line, so the earlier times then stay as they were. Of two lines for
  // one id the later counts.
  m_times = std::move(times);
  return true;
}

int ZrFsCacheAccessTimes::save() const {
  if (m_file.empty()) return 0;
  std::ostringstream text;
  for (const auto& [dsId, seconds] : m_times) {
    text << seconds << kAccessTimeSeparator << zr::toNarrow(dsId.getPath()) << '\n';
  }
  return writeDurably(zr::toSystemPath(m_file), text.str());
}

std::optional<int64_t> ZrFsCacheAccessTimes::find(const ZrDsId& dsId) const {
  const auto it = m_times.find(dsId);
  if (it == m_times.end()) return std::nullopt;
  return it->second;
}
