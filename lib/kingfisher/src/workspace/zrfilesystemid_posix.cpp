#include "workspace/zrfilesystemid.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "log/zrlog.h"
#include "platform/zrerrors.h"

namespace {
namespace machineid {

// 32 hexadecimal digits (16 bytes); a longer file is no machine id.
constexpr size_t kMachineIdDigits = 32;
constexpr size_t kMachineIdBytes = kMachineIdDigits / 2;
constexpr size_t kReadLimit = 64;
// The bytes of the keyed digest that make the computer id.
constexpr size_t kComputerIdBytes = 4;

ZrLogger* workspaceLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.ZrWorkspace");
  return logger;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole file, up to kReadLimit bytes; 0 or the errno of the failure.
int readSmallFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[kReadLimit];
  int error = 0;
  while (out.size() < kReadLimit) {
    const ssize_t n = ::read(fd, buffer, kReadLimit - out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  return error;
}

// The machine id's bytes; false when the text holds none.
bool machineIdBytes(const std::string& text, uint8_t (&bytes)[kMachineIdBytes]) {
  if (text.size() < kMachineIdDigits) return false;
  const std::string rest = text.substr(kMachineIdDigits);
  if (!rest.empty() && rest != "\n") return false;
  for (size_t i = 0; i < kMachineIdBytes; ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = uint8_t(high << 4 | low);
  }
  return true;
}

// The computer id keyed from the machine id; false when the digest fails.
bool computerIdOf(const uint8_t (&machineId)[kMachineIdBytes], uint64_t& id) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), machineId, int(kMachineIdBytes), reinterpret_cast<const uint8_t*>(kComputerIdPurpose),
           std::strlen(kComputerIdPurpose), digest, &length) == nullptr ||
      length < kComputerIdBytes) {
    return false;
  }
  id = 0;
  for (size_t i = 0; i < kComputerIdBytes; ++i) id = id << 8 | digest[i];
  return true;
}

}  // namespace machineid
}  // namespace

uint64_t getFileSystemId() { return getFileSystemIdFrom({kMachineIdFile, kDbusMachineIdFile}); }

uint64_t getFileSystemIdFrom(const std::vector<std::string>& machineIdFiles) {
  int lastError = zr::kErrorFileNotFound;
  for (const std::string& path : machineIdFiles) {
    std::string text;
    const int error = machineid::readSmallFile(path, text);
    if (error != 0) {
      lastError = zr::systemErrorFromErrno(error);
      continue;
    }
    uint8_t machineId[machineid::kMachineIdBytes];
    if (!machineid::machineIdBytes(text, machineId)) {
      lastError = zr::kErrorInvalidParameter;
      continue;
    }
    uint64_t id = 0;
    if (machineid::computerIdOf(machineId, id)) return id;
    lastError = zr::kErrorNotSupported;
  }
  ZR_LOG_LOC(machineid::workspaceLog(), ZR_LOG_ERROR,
             L"Failed retrieving file system id with error code " << lastError);
  return 0;
}
