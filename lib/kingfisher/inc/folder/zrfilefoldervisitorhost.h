#pragma once
// ZrFileFolderVisitorHost: a folder record that a ZrFileFolderVisitor can be
// handed to. A folder passes itself to visitFolder, a root folder to
// visitRootFolder, so a visitor tells root folders from ordinary folders
// without a type test. The visitor's operations do nothing by default: a
// visitor overrides the kinds it handles (a root folder does not reach
// visitFolder). The generic ZrVisitorHost accept of these records is the
// collection's (visitCollection).
//
// Thread safety: none of its own; a visit runs on the caller's thread over
// an object the caller holds.

class ZrFolder;
class ZrRootFolder;

class ZrFileFolderVisitor {
 public:
  virtual ~ZrFileFolderVisitor();
  virtual void visitRootFolder(ZrRootFolder& rootFolder);
  virtual void visitFolder(ZrFolder& folder);
};

class ZrFileFolderVisitorHost {
 public:
  virtual ~ZrFileFolderVisitorHost();
  virtual void accept(ZrFileFolderVisitor& visitor) = 0;
};
