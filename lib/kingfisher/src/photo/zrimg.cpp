/*
 * Adds rotation, caption, source size and edit hashes to a file group. writeEditDescription() puts
 * the edits into a short text, computeEditHash() turns that text into an MD5 in hex, and
 * updateEditHash() stores it as the master edit hash. Replicating an image or linking it to
 * another file sets the fen edit hash to kRegenerate.
 */
#include "photo/zrimg.h"

#include <sstream>

#include "cache/zrreplaceall.h"
#include "crypto/zrhash.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecordfield.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace {
namespace scphoto {

ZrLogger* imgLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.scphoto");
  return logger;
}

constexpr int kMd5Size = 16;
// What a caption shows in place of an angle bracket.
constexpr wchar_t kCaptionBlank[] = L" ";

}  // namespace scphoto
}  // namespace

ZrImg::ZrImg() = default;
ZrImg::~ZrImg() = default;

void ZrImg::exchange(ZrRecordExchange& ex) {
  ZrFileGroup::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  exchangeInt32FieldWithDefault(ex, "rotation", m_rotation, 0, kFlags);
  exchangeStringFieldWithDefault(ex, "caption", m_caption, kFlags);
  exchangeInt32FieldWithDefault(ex, "source_width", m_sourceWidth, 0, kFlags);
  exchangeInt32FieldWithDefault(ex, "source_height", m_sourceHeight, 0, kFlags);
  exchangeStringField(ex, "variant_root", m_variantRoot);
  // The only one of the three hashes that carries the kLocal flag.
  exchangeStringFieldWithDefault(ex, "local_edit_hash", m_localEditHash, ZrRecordField::kLocal);
  exchangeStringField(ex, "master_edit_hash", m_masterEditHash);
  exchangeStringField(ex, "fen_edit_hash", m_fenEditHash);
}

void ZrImg::replicateFileGroup(const ZrDsId& destinationId, ZrFileGroup& destination, const KeySet& selected) {
  ZrFileGroup::replicateFileGroup(destinationId, destination, selected);
  // The destination may be a file group that is no image; the cast then gives null and there is no
  // hash to mark.
  if (auto* image = dynamic_cast<ZrImg*>(&destination)) image->m_fenEditHash = kRegenerate;
}

void ZrImg::writeEditDescription(std::wostream& os) const {
  // An unrotated image writes nothing, which lets computeEditHash() recognise an image without
  // edits; a rotation of 1 writes "rot1".
  if (m_rotation != 0) os << L"rot" << std::to_wstring(m_rotation);
}

// Empty text stands for no edits, and is also the result when the digest fails.
std::wstring ZrImg::computeEditHash() const {
  std::wostringstream description;
  writeEditDescription(description);
  const std::wstring text = description.str();
  if (text.empty()) return std::wstring();
  // Hashing UTF-8 keeps the result independent of the width of wchar_t, which differs between
  // platforms.
  const std::string bytes = zr::wstringToUtf8String(text);
  uint8_t digest[scphoto::kMd5Size];
  if (!ZrHash::instance()->digest(ZrHash::kMd5, bytes.data(), bytes.size(), nullptr, 0, digest)) {
    return std::wstring();
  }
  // The 16 bytes become 32 hex digits.
  return ZrHash::toHex(digest, sizeof(digest));
}

void ZrImg::updateEditHash() { m_masterEditHash = computeEditHash(); }

void ZrImg::setRotation(uint32_t n) {
  // Full turns drop out: kQuarterTurns itself gives 0. The new value must be in place before
  // updateEditHash(), which reads it through the description.
  m_rotation = n % kQuarterTurns;
  ZR_LOG(scphoto::imgLog(), ZR_LOG_DEBUG2, L"setRotation " << m_rotation);
  updateEditHash();
}

void ZrImg::setCaption(const std::wstring& caption) {
  m_caption = caption;
  // The replacement comes first and the searched text last. "<b>Hi</b>" ends up as " b Hi /b ".
  replaceAll(scphoto::kCaptionBlank, m_caption, L"<");
  replaceAll(scphoto::kCaptionBlank, m_caption, L">");
}

bool ZrImg::reLinkToFile(const std::wstring& path) {
  try {
    FileInfoIterator versions(*this);
    std::wstring key;
    bool fromGlobal = false;
    ZrFileInfo* info = nullptr;
    while (versions.next(key, fromGlobal, info)) {
      // Only the original is linked to the new file, but every version loses its server mark.
      if (key == kOriginalKey) info->linkToLocalFile(ZrPath(path));
      info->setPresentOnServer(false);
    }
  } catch (const ZrIoException& e) {
    ZR_LOG_LOC(scphoto::imgLog(), ZR_LOG_ERROR, L"reLinkToFile " << path << L" failed with i/o exception " << e);
    // Rotation and fen edit hash are still unchanged at this point.
    return false;
  }
  m_rotation = 0;
  m_fenEditHash = kRegenerate;
  return true;
}
