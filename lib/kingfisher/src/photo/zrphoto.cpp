/*
 * Adds Exif data and edit steps to an image and puts the steps into the description that ZrImg
 * hashes.
 */
#include "photo/zrphoto.h"

#include "field/zrcloudfieldexchange.h"
#include "record/zrrecordfield.h"

ZrPhoto::ZrPhoto() = default;
ZrPhoto::~ZrPhoto() = default;

void ZrPhoto::exchange(ZrRecordExchange& ex) {
  ZrImg::exchange(ex);
  exchangeExif(ex);
  exchangeEdits(ex);
}

void ZrPhoto::exchangeExif(ZrRecordExchange& ex) {
  // Exif data is only written here; loading leaves m_exif as it is.
  if (ex.isLoading() || !m_exif) return;
  ZrCloudFieldExchange::saveEmbeddedObject(ex.record(), "exif", m_exif.get(), ZrRecordField::kExtra);
  m_exifWritten = true;
}

void ZrPhoto::exchangeEdits(ZrRecordExchange& ex) {
  // Loading needs an object to fill; it is dropped again below if no step turned up.
  if (!m_edits) m_edits = std::make_unique<ZrPhotoEdits>();
  m_edits->exchange(ex);
  if (!m_edits->hasEdits()) m_edits.reset();
}

void ZrPhoto::writeEditDescription(std::wostream& os) const {
  if (m_edits) m_edits->writeEditDescription(os);
  ZrImg::writeEditDescription(os);
}

bool ZrPhoto::reLinkToFile(const std::wstring& path) {
  m_edits.reset();
  updateEditHash();
  return ZrImg::reLinkToFile(path);
}

// Neither this nor setEdits() renews the edit hash, so updateEditHash() has to follow a change.
ZrPhotoEdits& ZrPhoto::getEdits() {
  if (!m_edits) m_edits = std::make_unique<ZrPhotoEdits>();
  return *m_edits;
}

void ZrPhoto::setEdits(std::unique_ptr<ZrPhotoEdits> edits) { m_edits = std::move(edits); }
