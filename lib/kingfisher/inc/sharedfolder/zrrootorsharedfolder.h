#pragma once
// ZrRootOrSharedFolder: an owning holder of either a root folder or a
// shared-folder reference, with the mapping operations both have, so the
// sync engine's roots manager treats the two alike. The holder owns what it
// holds: the object goes with the holder, or when another object replaces
// it; moving a holder moves the object (the source is left empty).
//
// The id of the folder whose contents are synced (folderId) is the root
// folder's own id, or the reference's "sharedfolderdsid", never the
// reference's own id.
//
// Thread safety: none; a holder belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"

class ZrDatastoreObject;
class ZrRootFolder;
class ZrSharedFolderRef;
class ZrWorkspaceMappings;

class ZrRootOrSharedFolder {
 public:
  enum Kind : int32_t { kNothing = 0, kRootFolder = 1, kSharedFolderRef = 2 };

  ZrRootOrSharedFolder();
  // A null pointer gives an empty holder.
  explicit ZrRootOrSharedFolder(std::unique_ptr<ZrRootFolder> rootFolder);
  explicit ZrRootOrSharedFolder(std::unique_ptr<ZrSharedFolderRef> reference);
  ZrRootOrSharedFolder(ZrRootOrSharedFolder&& other) noexcept;
  ZrRootOrSharedFolder& operator=(ZrRootOrSharedFolder&& other) noexcept;
  ~ZrRootOrSharedFolder();

  // A holder of the object when it is a root folder or a reference, which
  // the holder then takes (object is left null); for any other object, or
  // none, an empty holder, and the caller keeps its object.
  static ZrRootOrSharedFolder fromObject(std::unique_ptr<ZrDatastoreObject>& object);
  // 1 for a ZrRootFolder (or subclass), 2 for a ZrSharedFolderRef, 0 for
  // anything else and for null.
  static Kind kindOf(const ZrDatastoreObject* object);

  Kind kind() const { return m_kind; }
  // True for kind 0 and for a kind whose object is null.
  bool isEmpty() const { return object() == nullptr; }
  // The held object, or null.
  ZrDatastoreObject* object() const;
  // The slot of the kind held; null for the other kinds.
  ZrRootFolder* rootFolder() const { return m_kind == kRootFolder ? m_rootFolder.get() : nullptr; }
  ZrSharedFolderRef* reference() const { return m_kind == kSharedFolderRef ? m_reference.get() : nullptr; }
  // Hold this object instead: what was held before is deleted unless it is
  // the same object.
  void setRootFolder(std::unique_ptr<ZrRootFolder> rootFolder);
  void setReference(std::unique_ptr<ZrSharedFolderRef> reference);

  ZrDsId folderId() const;

  // The held object's mappings (ZrWorkspaceMappings); with nothing held the
  // getters and setters answer false without touching out, and there are no
  // excluded paths.
  bool getLocalPath(const ZrDsId& workspace, std::wstring& out) const;
  bool getVirtualPath(const ZrDsId& workspace, std::wstring& out) const;
  bool setLocalPath(const ZrDsId& workspace, const std::wstring& path);
  bool setVirtualPath(const ZrDsId& workspace, const std::wstring& path);
  std::vector<std::wstring> excludedPaths(bool native) const;

 private:
  ZrWorkspaceMappings* mappings() const;

  Kind m_kind = kNothing;
  std::unique_ptr<ZrRootFolder> m_rootFolder;
  std::unique_ptr<ZrSharedFolderRef> m_reference;
};
