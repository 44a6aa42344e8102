/*
 * Maps file extensions to MIME types and stores a type as two strings in a record. Two constant
 * tables drive it: one holds the type and subtype for each Known value, the other links extensions
 * to Known values. Lookups by file name or path end in fromExtension(), which takes its result
 * from the shared objects behind known() and falls back to application/octet-stream.
 */
#include "storage/zrmediatype.h"

#include <array>
#include <utility>

#include "object/zrrecordaccess.h"
#include "util/zrpath.h"

namespace {

constexpr wchar_t kNameSeparator = L'/';

struct KnownRow {
  const char* type;
  const char* subtype;
};

// In the order of ZrMediaType::Known.
constexpr KnownRow kKnownRows[] = {
    {"application", "octet-stream"},
    {"application", "javascript"},
    {"audio", "mpeg"},
    {"audio", "x-ms-wma"},
    {"audio", "vnd.rn-realaudio"},
    {"audio", "x-wav"},
    {"audio", "mp4"},
    {"image", "jpeg"},
    {"image", "gif"},
    {"image", "png"},
    {"image", "tiff"},
    {"text", "css"},
    {"text", "html"},
    {"text", "plain"},
    {"text", "xml"},
    {"video", "avi"},
    {"video", "mpeg"},
    {"video", "mp4"},
    {"video", "quicktime"},
    {"video", "x-ms-wmv"},
    {"video", "x-flv"},
    {"video", "x-matroska"},
    {"video", "3gpp"},
};
// Catches a missing or extra row but not two swapped ones: known() indexes by enum value, so the
// order has to be kept by hand.
static_assert(std::size(kKnownRows) == ZrMediaType::kKnownCount);

// Extensions include the dot. Several may share one type, as .mpe, .mpeg and .mpg do; one without
// a row, such as .zip, becomes application/octet-stream.
constexpr ZrMediaType::ExtensionRow kExtensionRows[] = {
    {L".3gp", ZrMediaType::kVideo3gpp},
    {L".avi", ZrMediaType::kVideoAvi},
    {L".css", ZrMediaType::kTextCss},
    {L".flv", ZrMediaType::kVideoXFlv},
    {L".gif", ZrMediaType::kImageGif},
    {L".html", ZrMediaType::kTextHtml},
    {L".jpeg", ZrMediaType::kImageJpeg},
    {L".jpg", ZrMediaType::kImageJpeg},
    {L".js", ZrMediaType::kApplicationJavascript},
    {L".m4a", ZrMediaType::kAudioMp4},
    {L".mkv", ZrMediaType::kVideoXMatroska},
    {L".mov", ZrMediaType::kVideoQuicktime},
    {L".mp3", ZrMediaType::kAudioMpeg},
    {L".mp4", ZrMediaType::kVideoMp4},
    {L".mpe", ZrMediaType::kVideoMpeg},
    {L".mpeg", ZrMediaType::kVideoMpeg},
    {L".mpg", ZrMediaType::kVideoMpeg},
    {L".png", ZrMediaType::kImagePng},
    {L".tiff", ZrMediaType::kImageTiff},
    {L".txt", ZrMediaType::kTextPlain},
    {L".xml", ZrMediaType::kTextXml},
    {L".wav", ZrMediaType::kAudioXWav},
    {L".wma", ZrMediaType::kAudioXMsWma},
    {L".wmv", ZrMediaType::kVideoXMsWmv},
};
static_assert(std::size(kExtensionRows) == ZrMediaType::kExtensionRowCount);

// Upper case as the classic locale has it: ASCII letters only.
constexpr wchar_t classicUpper(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool equalsIgnoringClassicCase(const std::wstring& text, const wchar_t* row) {
  size_t i = 0;
  for (; i < text.size(); ++i) {
    // Testing for the row's end first keeps the index inside the row: ".mpeg" against ".mpe" stops
    // at index 4.
    if (row[i] == L'\0' || classicUpper(text[i]) != classicUpper(row[i])) return false;
  }
  // Rejects text that is only a prefix of the row, as ".mp" is of ".mp4".
  return row[i] == L'\0';
}

using KnownTypes = std::array<ZrMediaType, ZrMediaType::kKnownCount>;

KnownTypes* makeKnownTypes() {
  auto* types = new KnownTypes();
  for (size_t i = 0; i < std::size(kKnownRows); ++i) {
    (*types)[i] = ZrMediaType(kKnownRows[i].type, kKnownRows[i].subtype);
  }
  return types;
}

}  // namespace

ZrMediaType::ZrMediaType(std::string type, std::string subtype)
    : m_type(std::move(type)), m_subtype(std::move(subtype)) {}

ZrMediaType::~ZrMediaType() = default;

void ZrMediaType::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  // Pairs each field name with a pointer to its member, so loading and storing share one list and
  // cannot drift apart.
  for (auto [name, member] : {std::pair{"type", &m_type}, std::pair{"subtype", &m_subtype}}) {
    if (ex.isLoading()) {
      const int status = ZrRecordAccess::getUtf8(ex.record(), name, *member);
      // Both fields are required: anything but kFound is reported as a failed exchange, with no
      // default put in.
      if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(name, status);
    } else {
      ZrRecordAccess::setUtf8(ex.record(), name, *member, ZrRecordAccess::kKeepFlags);
    }
  }
}

// The reference stays valid for the life of the process. A value of kKnownCount or above yields
// application/octet-stream instead of reading past the array. The first call builds the array, and
// C++ makes threads arriving meanwhile wait for it.
const ZrMediaType& ZrMediaType::known(Known which) {
  // Never destroyed: threads may classify files up to process exit.
  static const KnownTypes* const types = makeKnownTypes();
  return (*types)[which < kKnownCount ? which : kApplicationOctetStream];
}

// Hands out the static table itself, so the caller must not free it; count is the number of rows,
// as there is no end marker.
const ZrMediaType::ExtensionRow* ZrMediaType::extensionTable(size_t& count) {
  count = std::size(kExtensionRows);
  return kExtensionRows;
}

ZrMediaType ZrMediaType::fromExtension(const std::wstring& extension) {
  if (!extension.empty()) {
    // Rows are tried in order and the first match wins, without regard to ASCII case: ".JPG" gives
    // image/jpeg.
    for (const ExtensionRow& row : kExtensionRows) {
      if (equalsIgnoringClassicCase(extension, row.extension)) return known(row.type);
    }
  }
  return known(kApplicationOctetStream);
}

ZrMediaType ZrMediaType::fromFileName(const std::wstring& name) { return fromPath(ZrPath(name, kNameSeparator)); }

// The extension has to arrive with its dot, since "mp4" alone matches no row.
ZrMediaType ZrMediaType::fromPath(const ZrPath& path) { return fromExtension(path.getExtension()); }
