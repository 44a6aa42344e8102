// Media types: the known constants, the extension table and the lookup by
// file name, and the record form.

#include "storage/zrmediatype.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "acl/zracltestutil.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "zrdatastoreobjecttypes.h"

namespace zrmediatype_test {
namespace {

// Joins both halves, so that one comparison covers type and subtype.
std::string text(const ZrMediaType& type) { return type.getType() + "/" + type.getSubtype(); }

// The position in the list is the numeric value of ZrMediaType::Known, so a constant added or
// moved in the enum needs the same change here.
TEST(ZrMediaTypeTest, KnownTypesInTheirOrder) {
  const std::vector<std::string> expected = {
      "application/octet-stream",
      "application/javascript",
      "audio/mpeg",
      "audio/x-ms-wma",
      "audio/vnd.rn-realaudio",
      "audio/x-wav",
      "audio/mp4",
      "image/jpeg",
      "image/gif",
      "image/png",
      "image/tiff",
      "text/css",
      "text/html",
      "text/plain",
      "text/xml",
      "video/avi",
      "video/mpeg",
      "video/mp4",
      "video/quicktime",
      "video/x-ms-wmv",
      "video/x-flv",
      "video/x-matroska",
      "video/3gpp",
  };
  // Stops the test on a different count, since the loop casts each index of this list to Known and
  // must not go past the last constant.
  ASSERT_EQ(expected.size(), size_t(ZrMediaType::kKnownCount));
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(text(ZrMediaType::known(static_cast<ZrMediaType::Known>(i))), expected[i]) << i;
  }
}

// Rows are compared by position, so the table's order is fixed here too. It is not strictly
// alphabetical: ".xml" stands before ".wav".
TEST(ZrMediaTypeTest, EveryTableRowMapsItsExtensionInAnyCase) {
  const std::vector<std::pair<std::wstring, std::string>> expected = {
      {L".3gp", "video/3gpp"},  {L".avi", "video/avi"},        {L".css", "text/css"},
      {L".flv", "video/x-flv"}, {L".gif", "image/gif"},        {L".html", "text/html"},
      {L".jpeg", "image/jpeg"}, {L".jpg", "image/jpeg"},       {L".js", "application/javascript"},
      {L".m4a", "audio/mp4"},   {L".mkv", "video/x-matroska"}, {L".mov", "video/quicktime"},
      {L".mp3", "audio/mpeg"},  {L".mp4", "video/mp4"},        {L".mpe", "video/mpeg"},
      {L".mpeg", "video/mpeg"}, {L".mpg", "video/mpeg"},       {L".png", "image/png"},
      {L".tiff", "image/tiff"}, {L".txt", "text/plain"},       {L".xml", "text/xml"},
      {L".wav", "audio/x-wav"}, {L".wma", "audio/x-ms-wma"},   {L".wmv", "video/x-ms-wmv"},
  };
  size_t count = 0;
  const ZrMediaType::ExtensionRow* rows = ZrMediaType::extensionTable(count);
  // Must hold before the loop, which uses one index for both the table and the expected list.
  ASSERT_EQ(count, expected.size());
  for (size_t i = 0; i < count; ++i) {
    const auto& [extension, type] = expected[i];
    SCOPED_TRACE(zr::toNarrow(extension));
    EXPECT_EQ(rows[i].extension, extension);
    EXPECT_EQ(text(ZrMediaType::known(rows[i].type)), type);
    std::wstring upper = extension;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    std::wstring mixed = extension;
    // Index 0 is the dot, so this raises the first character after it: ".jpeg" becomes ".Jpeg".
    // For ".3gp" that character is a digit and the name stays as it was.
    mixed[1] = static_cast<wchar_t>(std::towupper(mixed[1]));
    // For ".mp3" the names are "clip.mp3", "/home/u/My.Files/clip.MP3" and "a.Mp3". The second
    // also has a dot in a folder name, which must not be taken for the start of the extension.
    for (const std::wstring& name : {L"clip" + extension, L"/home/u/My.Files/clip" + upper, L"a" + mixed}) {
      EXPECT_EQ(text(ZrMediaType::fromFileName(name)), type) << zr::toNarrow(name);
    }
  }
}

// Matching takes the whole extension: "a.jp" is too short and "a.jpgx" too long for ".jpg", and
// "jpg" has no dot at all. A few names that do match stand among the others, such as ".mp3", which
// is nothing but an extension.
TEST(ZrMediaTypeTest, NamesWithoutAMatchingExtensionAreOctetStream) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"photo.JPEG", "image/jpeg"},
      {L"archive.tar.gz", "application/octet-stream"},  // only ".gz" counts
      {L"README", "application/octet-stream"},
      {L"", "application/octet-stream"},
      {L"photos.jpg/README", "application/octet-stream"},  // a dot in a folder name does not count
      {L"photos.jpg/scan", "application/octet-stream"},
      {L"a.jp", "application/octet-stream"},
      {L"a.jpgx", "application/octet-stream"},
      {L"a.", "application/octet-stream"},
      {L"jpg", "application/octet-stream"},
      {L"a.j\u0131s", "application/octet-stream"},  // dotless i is not an ASCII letter
      {L".mp3", "audio/mpeg"},
      // On Linux a backslash is part of the name, not a separator.
      {L"dir.v1\\clip.mov", "video/quicktime"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(text(ZrMediaType::fromFileName(name)), type) << zr::toNarrow(name);
  }
  // A path whose own separator is the backslash ends the extension there.
  EXPECT_EQ(text(ZrMediaType::fromPath(ZrPath(L"C:\\a.b\\file", L'\\'))), "application/octet-stream");
  // The extension is taken from the last part of the path and its case is ignored, so ".Png" finds
  // the ".png" row.
  EXPECT_EQ(text(ZrMediaType::fromPath(ZrPath(L"C:\\a.b\\file.Png", L'\\'))), "image/png");
}

TEST(ZrMediaTypeTest, ExtensionsShareOneConstant) {
  size_t count = 0;
  const ZrMediaType::ExtensionRow* rows = ZrMediaType::extensionTable(count);
  // Gives the address of the constant behind an extension, or null when the table has no such row.
  // Comparing addresses tells one shared object from two equal ones.
  auto constantOf = [&](const std::wstring& extension) -> const ZrMediaType* {
    for (size_t i = 0; i < count; ++i) {
      if (rows[i].extension == extension) return &ZrMediaType::known(rows[i].type);
    }
    return nullptr;
  };
  // Without this check two extensions missing from the table would both give null and pass as
  // equal below.
  ASSERT_NE(constantOf(L".mpeg"), nullptr);
  EXPECT_EQ(constantOf(L".mpe"), constantOf(L".mpeg"));
  EXPECT_EQ(constantOf(L".mpg"), constantOf(L".mpeg"));
  ASSERT_NE(constantOf(L".jpg"), nullptr);
  EXPECT_EQ(constantOf(L".jpeg"), constantOf(L".jpg"));
  // Shows that the equal addresses above are not just one object returned for everything.
  EXPECT_NE(constantOf(L".jpg"), constantOf(L".mpg"));
}

// Follows "movie.mkv" from the file name to a media type, into a record and back to an object,
// then loads records that lack one of the two fields.
TEST(ZrMediaTypeTest, RecordHoldsTypeAndSubtype) {
  // Registered before the round trip, which hands back a plain ZrObject; the cast further down
  // shows that a ZrMediaType was built.
  zrRegisterDatastoreObjectTypes();
  ZrMediaType type = ZrMediaType::fromFileName(L"movie.mkv");
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(type, &parsed);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrMediaType");
  std::string value;
  ASSERT_EQ(ZrRecordAccess::getUtf8(parsed, "type", value), ZrRecordAccess::kFound);
  EXPECT_EQ(value, "video");
  ASSERT_EQ(ZrRecordAccess::getUtf8(parsed, "subtype", value), ZrRecordAccess::kFound);
  EXPECT_EQ(value, "x-matroska");
  auto* loaded = dynamic_cast<ZrMediaType*>(object.get());
  // Checked before the dereference below, as the cast gives null for an object of another type.
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(text(*loaded), "video/x-matroska");

  // Both fields are required.
  for (const char* missing : {"type", "subtype"}) {
    // Each pass builds a record with just the other field: when "type" is the missing one, only
    // "subtype" is set, to "x".
    ZrRecord record;
    record.setObjectTypePath(L"ZrMediaType", false);
    for (const char* name : {"type", "subtype"}) {
      if (std::string(name) != missing) ZrRecordAccess::setUtf8(record, name, "x", ZrRecordAccess::kKeepFlags);
    }
    ZrMediaType target("keep", "keep");
    try {
      target.load(record);
      ADD_FAILURE() << "loaded without " << missing;
    } catch (const ZrRecordException& e) {
      // The message names the field that is absent, so the two passes expect different texts:
      // "exchange of type failed with status 2", then the same with "subtype".
      EXPECT_EQ(e.message(), L"exchange of " + zr::fromNarrow(missing) + L" failed with status 2");
    }
  }
}

}  // namespace
}  // namespace zrmediatype_test
