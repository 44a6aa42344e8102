#include "zrbackupreport.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "text/zrunicode.h"

namespace zr::backup {

void reportToConsole(ZrLogger* logger, int level, const char* sourceFile, int line, std::wstring_view text) {
  std::wstring composed = ZR_MSG(L"[" << zrLogLevelName(level) << L"] [" << logger->getName() << L"] ["
                                      << std::string_view(sourceFile) << L":" << line << L"] [" << text << L"]");
  std::string bytes = zr::toStandardUtf8(composed);
  bytes.push_back('\n');
  const int fd = level > ZR_LOG_INFO ? 2 : 1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace zr::backup
