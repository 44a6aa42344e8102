/*
 * Turns a path into a usable data folder: it picks the default location, makes the folders and
 * closes them to others, claims them for one process and, at a first start, fills them with
 * certificates and a configuration. prepare() has to come before lock(), which opens a file inside
 * the folder but makes no folder itself. firstStart() draws the test user's password and hands its
 * salt and digest to defaultConfiguration() as hexadecimal text. Besides its path the object
 * remembers only the lock's descriptor and whether it wrote the ready file, and the destructor
 * cleans up by those two.
 */
#include "zrservicedatafolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/zrhash.h"
#include "handshake/zrunknownusersalt.h"
#include "services/zrconfiguserloader.h"
#include "session/zrprivatefiles.h"
#include "text/zrunicode.h"
#include "zrservicecertificates.h"
#include "zrservicefilewriter.h"

namespace {

constexpr mode_t kDataFolderMode = 0700;

std::string homeFolder() {
  // HOME counts only when it is an absolute path; unset, empty or relative, it gives way to the
  // password database's entry for the real user id. With neither, the empty string tells
  // defaultPath() that there is no default.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const struct passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return std::string();
}

// Makes the folder and its missing parents with the mode; a folder that is
// there already is left as it is.
void makeFolder(const std::string& path) {
  // mkdir makes one level at a time, so the path is cut at each slash, parents first: /home/u/data
  // gives /home, /home/u and then, when find returns npos, the whole path. The search starts at 1
  // so that a leading slash yields no empty first part.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), kDataFolderMode) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create the folder " + part + ": " + std::strerror(errno));
    }
    if (at == std::string::npos) break;
  }
  // EEXIST also comes back when a plain file has the name, so the result is checked by its type.
  // An empty path makes nothing in the loop and is refused here.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw std::runtime_error("not a folder: " + path);
  }
}

}  // namespace

std::string ZrServiceDataFolder::defaultPath() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/" + kFolderName;
  }
  const std::string home = homeFolder();
  if (home.empty()) return std::string();
  return home + "/.local/share/" + kFolderName;
}

ZrServiceDataFolder::~ZrServiceDataFolder() {
  // The ready file goes while the lock is still held. Once the lock is free another service may
  // write its own ready file at the same path, and a late unlink would take that one away.
  if (m_readyWritten) ::unlink(file(kReadyFileName).c_str());
  if (m_lockFd >= 0) ::close(m_lockFd);
}

bool ZrServiceDataFolder::writeReadyFile(const std::string& line) {
  try {
    ZrServiceFileWriter::write(file(kReadyFileName), line + "\n", ZrServiceFileWriter::kPrivateMode);
  } catch (const std::runtime_error&) {
    return false;
  }
  m_readyWritten = true;
  return true;
}

bool ZrServiceDataFolder::lock() {
  // A second call must not open the file again: an flock belongs to the open file description, so
  // a new descriptor would conflict with the lock this object already holds and the answer would
  // be false.
  if (m_lockFd >= 0) return true;
  const std::string path = file(kLockFileName);
  // O_CLOEXEC keeps the descriptor out of any program started by this process; one that inherited
  // it would hold the lock on after the service had closed its own copy.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may change errno. EWOULDBLOCK alone means that the lock is taken;
    // other errors throw, so they are not mistaken for a second service.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
  }
  m_lockFd = fd;
  return true;
}

void ZrServiceDataFolder::prepare() const {
  makeFolder(m_path);
  makeFolder(file(kLogFolderName));
  makeFolder(file(kFilesFolderName));
  // What an earlier start made under a looser umask (or the user made) is
  // the user's alone again before the service reads or writes any of it.
  if (!ZrPrivateFiles::secureTree(zr::fromSystemPath(m_path))) {
    throw std::runtime_error("cannot make everything in the data folder " + m_path +
                             " private to its owner (folders 0700, files 0600)");
  }
}

bool ZrServiceDataFolder::needsFirstStart(const std::string& configFile) {
  struct stat status {};
  // Only ENOENT counts as missing. When the file cannot be examined for another reason, such as
  // EACCES on a parent folder, the answer is false, so a configuration that may well be there is
  // not replaced.
  return ::stat(configFile.c_str(), &status) != 0 && errno == ENOENT;
}

ZrServiceDataFolder::FirstStart ZrServiceDataFolder::firstStart(const std::string& configFile) const {
  ZrServiceCertificates::generate(m_path);

  FirstStart out;
  out.userName = kTestUserName;
  out.password = generatePassword();
  uint8_t salt[ZrConfigUserLoader::kSaltSize];
  uint8_t digest[ZrConfigUserLoader::kDigestSize];
  ZrHash* hash = ZrHash::instance();
  hash->randomFill(salt, sizeof salt);
  if (!hash->digestWithSalt(zr::fromNarrow(out.password), salt, sizeof salt, digest)) {
    throw std::runtime_error("cannot make the test user's password digest");
  }
  // Raw bytes cannot stand in an XML attribute, so the file gets two hexadecimal digits for each
  // byte, while out carries the same salt and digest as bytes.
  const std::string configuration = defaultConfiguration(zr::toNarrow(ZrHash::toHex(salt, sizeof salt)),
                                                         zr::toNarrow(ZrHash::toHex(digest, sizeof digest)));
  // Last: its presence marks a finished first start.
  ZrServiceFileWriter::write(configFile, configuration, ZrServiceFileWriter::kPrivateMode);
  out.salt.assign(salt, salt + sizeof salt);
  out.digest.assign(digest, digest + sizeof digest);
  return out;
}

std::vector<uint8_t> ZrServiceDataFolder::unknownUserSaltSecret() const {
  constexpr size_t kBytes = ZrUnknownUserSalt::kSecretBytes;
  const std::string path = file(kUnknownUserSaltKeyFileName);
  std::vector<uint8_t> secret(kBytes + 1);
  // With O_NOFOLLOW a symbolic link at this name makes open fail with an error other than ENOENT,
  // so the call throws instead of reading a secret through the link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    // One byte more than a secret: a longer file is no secret of ours.
    size_t have = 0;
    // read may return less than asked, so the loop runs until the buffer is full or the data ends.
    // A file of the right size leaves have at kBytes; a longer one takes it to kBytes + 1 and
    // fails the test below.
    while (have < secret.size()) {
      const ssize_t n = ::read(fd, secret.data() + have, secret.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    ::close(fd);
    if (have == kBytes) {
      secret.resize(kBytes);
      return secret;
    }
  } else if (errno != ENOENT) {
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  secret.resize(kBytes);
  ZrHash::instance()->randomFill(secret);
  // Written before it is returned: a failed write throws, so no salts are derived from a secret
  // that the next start would not find again.
  ZrServiceFileWriter::write(path, std::string(secret.begin(), secret.end()), ZrServiceFileWriter::kPrivateMode);
  return secret;
}

std::string ZrServiceDataFolder::generatePassword() {
  // The subtraction leaves out the terminating null. 57 characters remain and 256 % 57 is 28, so
  // the limit is 228 and each character has exactly four byte values, for example 3, 60, 117 and
  // 174 for D.
  constexpr size_t kAlphabetSize = sizeof kPasswordAlphabet - 1;
  // Bytes at or above the last whole multiple of the alphabet's size are
  // drawn again, so every character is equally likely.
  constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;
  std::string password;
  // Twice the length needed: about 36 of the 40 bytes pass the limit on average, so a second draw
  // is seldom necessary.
  std::vector<uint8_t> bytes(2 * kPasswordLength);
  while (password.size() < kPasswordLength) {
    ZrHash::instance()->randomFill(bytes);
    for (const uint8_t byte : bytes) {
      if (byte >= kUnbiasedLimit || password.size() == kPasswordLength) continue;
      password.push_back(kPasswordAlphabet[byte % kAlphabetSize]);
    }
  }
  return password;
}

std::string ZrServiceDataFolder::defaultConfiguration(const std::string& saltHex, const std::string& digestHex) {
  // The volume's id and the user's vid are written from this one string, so the test user cannot
  // end up on a volume that the configuration does not define.
  const std::string volumeId = std::to_string(kVolumeId);
  // Values go in without XML escaping, so neither the constants nor the arguments may contain
  // quotes, ampersands or angle brackets. The ${...} names stay in the text unexpanded.
  return std::string() +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!-- nimbulark-service configuration, written at its first start. A test\n"
         "     service, not a production server. ${DataDirectory} is the data folder.\n"
         "     Delete this file to start afresh: the next start makes new\n"
         "     certificates and a new test user password. -->\n"
         "<config>\n"
         "  <!-- Where the service listens: the TLS port on this address (0: any\n"
         "       free port), and the unencrypted plain port beside it, which\n"
         "       listens on a loopback address only (plain_address, 127.0.0.1\n"
         "       unless set; a non-loopback one is refused at start). -->\n"
         "  <nimbulark_service address=\"127.0.0.1\" port=\"" +
         std::to_string(kDefaultTlsPort) + "\" plain_port=\"" + std::to_string(kDefaultPlainPort) +
         "\"/>\n"
         "  <ssl cert=\"${DataDirectory}/server.crt\" key=\"${DataDirectory}/server.key\"\n"
         "       cacerts=\"${DataDirectory}/ca.crt\"/>\n"
         "  <log_manager level=\"info\">\n"
         "    <appender type=\"file\" file_name=\"${DataDirectory}/logs/nimbulark-service.log\"\n"
         "              max_size=\"" +
         std::to_string(kLogMaxBytes) + "\" num_backups=\"" + std::to_string(kLogBackups) +
         "\"/>\n"
         "    <appender type=\"stderr\"/>\n"
         "  </log_manager>\n"
         "  <!-- Clients of every agent name and version are served. -->\n"
         "  <capabilities>\n"
         "    <capability key=\"pellucrow.agent\" name=\"*\" majorVersion=\"1\" minorVersion=\"0\"/>\n"
         "  </capabilities>\n"
         "  <!-- One server volume at \"/\". For Berkeley DB instead of SQLite:\n"
         "       <database type=\"BerkeleyDb\" path=\"${DataDirectory}/volume-bdb\" mode=\"server\"/> -->\n"
         "  <volume_manager server_type=\"volume\">\n"
         "    <local_volume mount_point=\"/\" id=\"" +
         volumeId +
         "\" server=\"true\">\n"
         "      <database type=\"Sqlite\" path=\"${DataDirectory}/volume\" mode=\"server\"/>\n"
         "    </local_volume>\n"
         "  </volume_manager>\n"
         "  <!-- The search cluster the volume's searches go to: the service's own\n"
         "       stand-in, an index of the volume's files, folders and users that\n"
         "       answers on 127.0.0.1 at a free port, whose address the service\n"
         "       puts in ${SearchClusterUrl}. Another cluster_url turns it off. -->\n"
         "  <search_query cluster_name=\"nimbulark-service\" cluster_url=\"${SearchClusterUrl}\"\n"
         "                index_alias=\"nimbulark\"/>\n"
         "  <!-- Where file contents are stored: one local provider over a file\n"
         "       server folder in the data folder. -->\n"
         "  <storage>\n"
         "    <provider type=\"local\">\n"
         "      <path>${DataDirectory}/files</path>\n"
         "    </provider>\n"
         "  </storage>\n"
         "  <!-- The users created at start (unless they exist), with their file\n"
         "       quotas in bytes. A password is given as \"password\" or, as here, in\n"
         "       its stored form: a 4-byte salt and the MD5 of the salt followed by\n"
         "       the password, both in hexadecimal. -->\n"
         "  <user_database domain=\"nimbulark.com\">\n"
         "    <user username=\"" +
         kTestUserName + "\" displayname=\"" + kTestUserDisplayName + "\" vid=\"" + volumeId +
         "\"\n"
         "          fileQuota=\"" +
         std::to_string(kTestUserFileQuota) + "\" password_salt=\"" + saltHex + "\"\n" + "          password_hash=\"" +
         digestHex +
         "\"/>\n"
         "  </user_database>\n"
         "</config>\n";
}
