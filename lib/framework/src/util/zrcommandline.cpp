#include "util/zrcommandline.h"

#include <limits>

namespace zr {

namespace {

// "65535" is the longest port number.
constexpr size_t kMaxPortDigits = 5;

}  // namespace

bool commandLineOptionValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
                            std::string& value, bool& missing) {
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) {
      missing = true;
      return true;
    }
    value = args[++i];
    return true;
  }
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

bool parsePortNumber(const std::string& text, uint16_t minimum, uint16_t& out) {
  if (text.empty() || text.size() > kMaxPortDigits) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < minimum || value > std::numeric_limits<uint16_t>::max()) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace zr
