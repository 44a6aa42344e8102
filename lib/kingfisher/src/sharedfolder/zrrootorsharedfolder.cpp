/*
 * Holds at most one of two objects, a root folder or a shared folder reference, and gives callers
 * one interface to both. The setters keep the invariant: they fill one pointer, reset the other
 * and derive m_kind from what is then held. Path and exclusion calls go through mappings(), which
 * picks the held object's ZrWorkspaceMappings; with nothing held they return false or an empty
 * list.
 */
#include "sharedfolder/zrrootorsharedfolder.h"

#include <utility>

#include "rootfolder/zrrootfolder.h"
#include "rootfolder/zrworkspacemappings.h"
#include "sharedfolder/zrsharedfolderref.h"

ZrRootOrSharedFolder::ZrRootOrSharedFolder() = default;

ZrRootOrSharedFolder::ZrRootOrSharedFolder(std::unique_ptr<ZrRootFolder> rootFolder) {
  setRootFolder(std::move(rootFolder));
}

ZrRootOrSharedFolder::ZrRootOrSharedFolder(std::unique_ptr<ZrSharedFolderRef> reference) {
  setReference(std::move(reference));
}

ZrRootOrSharedFolder::ZrRootOrSharedFolder(ZrRootOrSharedFolder&& other) noexcept
    : m_kind(std::exchange(other.m_kind, kNothing)),
      m_rootFolder(std::move(other.m_rootFolder)),
      m_reference(std::move(other.m_reference)) {}

ZrRootOrSharedFolder& ZrRootOrSharedFolder::operator=(ZrRootOrSharedFolder&& other) noexcept {
  if (this != &other) {
    m_kind = std::exchange(other.m_kind, kNothing);
    m_rootFolder = std::move(other.m_rootFolder);
    m_reference = std::move(other.m_reference);
  }
  return *this;
}

ZrRootOrSharedFolder::~ZrRootOrSharedFolder() = default;

// Takes ownership only of the two known kinds. For anything else object keeps its pointer, and the
// caller still owns it. The static_casts rely on kindOf() having tested the type with
// dynamic_cast.
ZrRootOrSharedFolder ZrRootOrSharedFolder::fromObject(std::unique_ptr<ZrDatastoreObject>& object) {
  switch (kindOf(object.get())) {
    case kRootFolder:
      return ZrRootOrSharedFolder(std::unique_ptr<ZrRootFolder>(static_cast<ZrRootFolder*>(object.release())));
    case kSharedFolderRef:
      return ZrRootOrSharedFolder(
          std::unique_ptr<ZrSharedFolderRef>(static_cast<ZrSharedFolderRef*>(object.release())));
    case kNothing:
      break;
  }
  return ZrRootOrSharedFolder();
}

// A null pointer gives kNothing, since dynamic_cast of null yields null.
ZrRootOrSharedFolder::Kind ZrRootOrSharedFolder::kindOf(const ZrDatastoreObject* object) {
  if (dynamic_cast<const ZrRootFolder*>(object) != nullptr) return kRootFolder;
  if (dynamic_cast<const ZrSharedFolderRef*>(object) != nullptr) return kSharedFolderRef;
  return kNothing;
}

ZrDatastoreObject* ZrRootOrSharedFolder::object() const {
  if (ZrRootFolder* root = rootFolder()) return root;
  return reference();
}

void ZrRootOrSharedFolder::setRootFolder(std::unique_ptr<ZrRootFolder> rootFolder) {
  // If the caller wraps the pointer already held here, two unique_ptrs own one object. Moving it
  // in would delete the object and keep a dangling pointer, so the second owner lets go instead.
  if (rootFolder != nullptr && rootFolder.get() == m_rootFolder.get()) {
    rootFolder.release();  // already held
  } else {
    m_rootFolder = std::move(rootFolder);
  }
  m_reference.reset();
  // Taken from the pointer, not from the call, so that passing null leaves the holder empty with
  // kNothing.
  m_kind = m_rootFolder ? kRootFolder : kNothing;
}

void ZrRootOrSharedFolder::setReference(std::unique_ptr<ZrSharedFolderRef> reference) {
  // The same double ownership as in setRootFolder() is resolved here for the reference.
  if (reference != nullptr && reference.get() == m_reference.get()) {
    reference.release();  // already held
  } else {
    m_reference = std::move(reference);
  }
  m_rootFolder.reset();
  m_kind = m_reference ? kSharedFolderRef : kNothing;
}

ZrDsId ZrRootOrSharedFolder::folderId() const {
  if (const ZrRootFolder* root = rootFolder()) return root->getDsId();
  // For a reference this is the id of the shared folder it points to, not the id of the reference
  // object.
  if (const ZrSharedFolderRef* ref = reference()) return ref->getSharedFolderDsId();
  return ZrDsId();
}

// The pointer is borrowed from the held object and dies with it, so it must not be kept across a
// setter call or a move assignment to this holder.
ZrWorkspaceMappings* ZrRootOrSharedFolder::mappings() const {
  if (ZrRootFolder* root = rootFolder()) return &root->getMappings();
  if (ZrSharedFolderRef* ref = reference()) return &ref->getMappings();
  return nullptr;
}

bool ZrRootOrSharedFolder::getLocalPath(const ZrDsId& workspace, std::wstring& out) const {
  const ZrWorkspaceMappings* held = mappings();
  return held != nullptr && held->getLocalPath(workspace, out);
}

bool ZrRootOrSharedFolder::getVirtualPath(const ZrDsId& workspace, std::wstring& out) const {
  const ZrWorkspaceMappings* held = mappings();
  return held != nullptr && held->getVirtualPath(workspace, out);
}

bool ZrRootOrSharedFolder::setLocalPath(const ZrDsId& workspace, const std::wstring& path) {
  ZrWorkspaceMappings* held = mappings();
  return held != nullptr && held->setLocalPath(workspace, path);
}

bool ZrRootOrSharedFolder::setVirtualPath(const ZrDsId& workspace, const std::wstring& path) {
  ZrWorkspaceMappings* held = mappings();
  return held != nullptr && held->setVirtualPath(workspace, path);
}

std::vector<std::wstring> ZrRootOrSharedFolder::excludedPaths(bool native) const {
  const ZrWorkspaceMappings* held = mappings();
  return held != nullptr ? held->excludedPaths(native) : std::vector<std::wstring>();
}
