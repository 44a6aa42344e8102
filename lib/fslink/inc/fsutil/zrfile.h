#pragma once
// ZrFile::FileImpl (also ZrFile::File): a local file seen as its forks, the
// view the engine takes when a downloaded file replaces an existing one.
// A file holds a list of fork entries, each a fork name and a shared
// handle. Linux files have one fork, the data fork, which is the file
// itself: its handle says so, is named "DATA_FORK" and adds nothing to the
// file's path. Lines go to "filehandle".
//
// A plain value owned by one thread at a time; handles are shared between
// copies and never changed.

#include <memory>
#include <string>
#include <vector>

namespace ZrFile {

class FileImpl {
 public:
  // The handle of one fork; its virtual operations in slot order are the
  // destructor, isDataFork, getName and getPathSuffix.
  class OsSpecificForkHandleBase {
   public:
    virtual ~OsSpecificForkHandleBase() = default;
    virtual bool isDataFork() const = 0;
    virtual std::wstring getName() const = 0;
    // What follows the file's path in the fork's path.
    virtual std::wstring getPathSuffix() const = 0;
  };

  // The only fork of this platform: the data fork.
  class OsSpecificForkHandle : public OsSpecificForkHandleBase {
   public:
    bool isDataFork() const override { return true; }
    std::wstring getName() const override;
    std::wstring getPathSuffix() const override { return std::wstring(); }
  };

  // A fork's name and its handle.
  struct ForkEntry {
    explicit ForkEntry(std::wstring forkName);
    std::wstring name;
    std::shared_ptr<OsSpecificForkHandleBase> handle;
  };

  explicit FileImpl(std::wstring path) : m_path(std::move(path)) {}

  const std::wstring& getPath() const { return m_path; }
  const std::vector<ForkEntry>& getForks() const { return m_forks; }

  // Replaces the list by the file's forks: the data fork, "DATA_FORK".
  void enumerateForks();
  // The data fork, the forks enumerated first when none are listed; an
  // entry of an empty name (logged) when the list holds none.
  ForkEntry getDataFork();
  // The file's path and the fork's suffix.
  std::wstring getForkPath(const ForkEntry& fork) const;
  // "file://" and the fork's path.
  std::wstring getForkUrl(const ForkEntry& fork) const;
  // "file://" and the file's path.
  std::wstring getFileUrl() const;

 private:
  std::wstring m_path;
  std::vector<ForkEntry> m_forks;
};

using File = FileImpl;

}  // namespace ZrFile
