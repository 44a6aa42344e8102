// The special folders on Linux: the XDG user directories.
//
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs) holds
// lines such as XDG_DOCUMENTS_DIR="$HOME/Documents", as xdg-user-dirs writes
// them: a value is a double-quoted "$HOME/..." or an absolute path, with a
// backslash escaping the character after it. A folder set to $HOME itself
// is one the user turned off and counts as absent; a folder the file does
// not name is absent, except the desktop, which is then ~/Desktop. Home is
// $HOME when it is an absolute path, else the password database's entry.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "folder/zrspecialfolders.h"
#include "text/zrunicode.h"

namespace {
namespace xdguserdirs {

constexpr char kHomeVariable[] = "$HOME";
constexpr char kUserDirsFile[] = "/user-dirs.dirs";
constexpr char kDefaultConfigFolder[] = "/.config";
constexpr char kDefaultDesktop[] = "/Desktop";
constexpr size_t kPasswdBufferSize = 16384;

// The value of an environment variable that holds an absolute path, or
// empty text.
std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::string();
  return value;
}

// Without its trailing slashes; "/" stays "/".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string homeFolder() {
  std::string home = absoluteVariable("HOME");
  if (home.empty()) {
    std::vector<char> buffer(kPasswdBufferSize);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  return withoutTrailingSlash(home);
}

// The folder a user-dirs.dirs value names, or empty text for a value that
// names none.
std::string folderOfValue(const std::string& value, const std::string& home) {
  if (value.size() < 2 || value.front() != '"') return std::string();
  std::string path;
  size_t at = 1;
  const size_t homeLength = sizeof(kHomeVariable) - 1;
  if (value.compare(at, homeLength, kHomeVariable) == 0 &&
      (value[at + homeLength] == '/' || value[at + homeLength] == '"')) {
    if (home.empty()) return std::string();
    path = home;
    at += homeLength;
  } else if (value[at] != '/') {
    return std::string();
  }
  for (; at < value.size() && value[at] != '"'; ++at) {
    if (value[at] == '\\' && at + 1 < value.size()) ++at;
    path += value[at];
  }
  if (at == value.size()) return std::string();  // no closing quote
  return withoutTrailingSlash(path);
}

// The folder user-dirs.dirs gives the key, or empty text.
std::string userDir(const std::string& key, const std::string& home) {
  std::string config = absoluteVariable("XDG_CONFIG_HOME");
  if (config.empty()) {
    if (home.empty()) return std::string();
    config = home + kDefaultConfigFolder;
  }
  std::ifstream file(withoutTrailingSlash(config) + kUserDirsFile);
  std::string line;
  std::string folder;
  while (std::getline(file, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (line.compare(start, key.size(), key) != 0 || line.size() <= start + key.size() ||
        line[start + key.size()] != '=') {
      continue;
    }
    folder = folderOfValue(line.substr(start + key.size() + 1), home);  // the last line for a key wins
  }
  if (folder == home) return std::string();
  return folder;
}

std::string folderOf(int csidl) {
  const std::string home = homeFolder();
  switch (csidl) {
    case kCsidlProfile:
      return home;
    case kCsidlDesktopDirectory: {
      const std::string desktop = userDir("XDG_DESKTOP_DIR", home);
      if (!desktop.empty() || home.empty()) return desktop;
      return home + kDefaultDesktop;
    }
    case kCsidlPersonal:
      return userDir("XDG_DOCUMENTS_DIR", home);
    case kCsidlMyPictures:
      return userDir("XDG_PICTURES_DIR", home);
    case kCsidlMyMusic:
      return userDir("XDG_MUSIC_DIR", home);
    case kCsidlMyVideo:
      return userDir("XDG_VIDEOS_DIR", home);
    default:  // favorites and the Windows folder have no counterpart
      return std::string();
  }
}

}  // namespace xdguserdirs
}  // namespace

std::wstring resolveSpecialFolderPath(int csidl) {
  const std::string folder = xdguserdirs::folderOf(csidl);
  if (folder == "/") return std::wstring();  // never a folder of the user's
  return zr::fromSystemPath(folder);
}
