#pragma once
// ZrPrivateDownloadFolder: the folder the update manager downloads the
// version file and the installer into. It is made with mkdtemp below the
// system's temporary folder ($TMPDIR, else /tmp) as "NKM" and six random
// characters, owner-only (0700), and reached through its own descriptor
// afterwards. Files are made in it under fixed names only: a name is
// removed first (whatever a previous download left there, a link included)
// and then created exclusively without following a link (O_EXCL,
// O_NOFOLLOW). When the folder cannot be made nothing is downloaded: there
// is no other place to fall back to. Destroying it removes the folder and
// the files it made.
//
// Thread safety: none; the update manager's thread uses it.

#include <sys/types.h>

#include <string>

class ZrDownloadedFile;

class ZrPrivateDownloadFolder {
 public:
  static constexpr char kNameTemplate[] = "NKMXXXXXX";
  static constexpr mode_t kFolderMode = 0700;

  // Makes the folder below base (empty: $TMPDIR, else /tmp).
  explicit ZrPrivateDownloadFolder(const std::string& base = {});
  ~ZrPrivateDownloadFolder();
  ZrPrivateDownloadFolder(const ZrPrivateDownloadFolder&) = delete;
  ZrPrivateDownloadFolder& operator=(const ZrPrivateDownloadFolder&) = delete;

  // Whether the folder exists; otherwise error() says why (an errno).
  bool isMade() const { return m_fd >= 0; }
  int error() const { return m_error; }
  // The folder's path; the template's path when it could not be made.
  const std::wstring& path() const { return m_path; }

  // A new empty file under the name (a plain name, no '/'), open for
  // reading and writing, with the mode. 0 or the errno of the failure.
  int createFile(const std::wstring& name, mode_t mode, ZrDownloadedFile& out);
  // Removes the file of that name, if any.
  void removeFile(const std::wstring& name);

 private:
  int m_fd = -1;
  int m_error = 0;
  std::wstring m_path;
};
