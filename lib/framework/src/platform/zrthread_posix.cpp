#include "platform/zrthread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "text/zrunicode.h"

namespace zr {

uint32_t currentThreadId() {
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void setCurrentThreadName(std::wstring_view name) {
  std::string narrow = toStandardUtf8(name);
  if (narrow.size() > 15) {
    narrow.resize(15);
    // Do not leave half a UTF-8 sequence at the end.
    while (!narrow.empty() && (static_cast<unsigned char>(narrow.back()) & 0xC0) == 0x80) narrow.pop_back();
    if (!narrow.empty() && (static_cast<unsigned char>(narrow.back()) & 0x80)) narrow.pop_back();
  }
  pthread_setname_np(pthread_self(), narrow.c_str());
}

int processorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

}  // namespace zr
