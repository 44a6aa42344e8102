#pragma once
// ZrImg: a picture in the user's cloud store: a file group with what every
// image has: a caption, the size of the source picture, its rotation in
// quarter turns, and the edit hashes by which the client and the photo
// service tell which edited images are current. ZrPhoto adds the service's
// edits and the EXIF data.
//
// Record, after the file group's fields: "rotation", "caption",
// "source_width", "source_height" (optional, 0 and empty), "variant_root"
// (required text), "local_edit_hash" (optional text, a local field written
// with flags 1), "master_edit_hash" (required text, "NO_EDITS" in a new
// image: the hash of the current edits and rotation), "fen_edit_hash"
// (required text, "NONE" in a new image, "REGEN" once the service must make
// the derived images again). Loading keeps the stored hashes as they are.
//
// The edit hash is the upper-case hexadecimal MD5 of the edit description
// (the empty text when the description is empty). An image's description
// is "rot" and the rotation when it is not 0.
//
// Logger "libclient.scphoto".
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "filegroup/zrfilegroup.h"

class ZrImg : public ZrFileGroup {
 public:
  static constexpr wchar_t kNoEdits[] = L"NO_EDITS";
  static constexpr wchar_t kNoDerivedImages[] = L"NONE";
  static constexpr wchar_t kRegenerate[] = L"REGEN";
  // The version holding the original picture.
  static constexpr wchar_t kOriginalKey[] = L"orig";
  static constexpr uint32_t kQuarterTurns = 4;

  ZrImg();
  ~ZrImg() override;

  void exchange(ZrRecordExchange& ex) override;

  // The file group's replication; a destination that is an image then has
  // its derived images made again ("REGEN").
  void replicateFileGroup(const ZrDsId& destinationId, ZrFileGroup& destination, const KeySet& selected) override;

  // The edit description (see above) written to the stream.
  virtual void writeEditDescription(std::wostream& os) const;

  // Links the "orig" version to the local file at path (media type from its
  // extension), marks every version as not present on the server, sets the
  // rotation to 0 and asks for new derived images. On an i/o failure while
  // linking: logged, false, and the rotation, the hash and the versions not
  // yet walked stay as they were.
  virtual bool reLinkToFile(const std::wstring& path);

  // The hash of the current edit description.
  std::wstring computeEditHash() const;
  // master_edit_hash = computeEditHash().
  void updateEditHash();

  uint32_t getRotation() const { return m_rotation; }
  // Keeps n modulo 4 and recomputes the edit hash.
  void setRotation(uint32_t n);
  const std::wstring& getCaption() const { return m_caption; }
  // Stores the text with every "<" and ">" replaced by a blank.
  void setCaption(const std::wstring& caption);

  uint32_t getSourceWidth() const { return m_sourceWidth; }
  void setSourceWidth(uint32_t width) { m_sourceWidth = width; }
  uint32_t getSourceHeight() const { return m_sourceHeight; }
  void setSourceHeight(uint32_t height) { m_sourceHeight = height; }
  const std::wstring& getVariantRoot() const { return m_variantRoot; }
  void setVariantRoot(const std::wstring& root) { m_variantRoot = root; }
  const std::wstring& getLocalEditHash() const { return m_localEditHash; }
  void setLocalEditHash(const std::wstring& hash) { m_localEditHash = hash; }
  const std::wstring& getMasterEditHash() const { return m_masterEditHash; }
  const std::wstring& getFenEditHash() const { return m_fenEditHash; }
  void setFenEditHash(const std::wstring& hash) { m_fenEditHash = hash; }

 private:
  uint32_t m_rotation = 0;
  std::wstring m_caption;
  uint32_t m_sourceWidth = 0;
  uint32_t m_sourceHeight = 0;
  std::wstring m_variantRoot;
  std::wstring m_localEditHash;
  std::wstring m_masterEditHash = kNoEdits;
  std::wstring m_fenEditHash = kNoDerivedImages;
};
