#pragma once
// ZrPhoto: a photo (a JPEG picture) in the user's cloud store: an image with
// the editing steps the photo service applied and the picture's EXIF data.
//
// Record, after the image's fields: "exif" (the EXIF data as an embedded
// object, written only while the photo holds one, and never read back: a
// record's stored "exif" stays in the record untouched), then the fifteen
// edit fields of ZrPhotoEdits, each optional, written as embedded objects
// with flags 8 (a step the photo no longer has becomes the null value in a
// record that had it).
//
// The photo holds its edits only while they count (ZrPhotoEdits::hasEdits):
// each exchange, in either direction, drops a set that does not count. The
// edit description is the edits' description followed by the image's
// rotation part, and its MD5 is master_edit_hash.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <iosfwd>
#include <memory>
#include <string>

#include "photo/zrexifdata.h"
#include "photo/zrimg.h"
#include "photo/zrphotoedits.h"

class ZrPhoto : public ZrImg {
 public:
  ZrPhoto();
  ~ZrPhoto() override;

  void exchange(ZrRecordExchange& ex) override;
  void writeEditDescription(std::wostream& os) const override;
  // Drops the edits and recomputes the hash (of the rotation alone, before
  // the re-link resets it), then the image's re-link.
  bool reLinkToFile(const std::wstring& path) override;

  virtual void exchangeExif(ZrRecordExchange& ex);
  virtual void exchangeEdits(ZrRecordExchange& ex);

  // The photo's edits, created empty when it has none.
  ZrPhotoEdits& getEdits();
  bool hasEditsRecord() const { return m_edits != nullptr; }
  // Replaces the edits (null: none), destroying the ones before.
  void setEdits(std::unique_ptr<ZrPhotoEdits> edits);

  const ZrExifData* getExif() const { return m_exif.get(); }
  void setExif(std::unique_ptr<ZrExifData> exif) { m_exif = std::move(exif); }
  // Whether the EXIF data was written into a record.
  bool isExifWritten() const { return m_exifWritten; }

 private:
  std::unique_ptr<ZrExifData> m_exif;
  std::unique_ptr<ZrPhotoEdits> m_edits;
  bool m_exifWritten = false;
};
