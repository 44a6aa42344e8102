#include "record/zrobjecttype.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "text/zrunicode.h"

namespace zrobjecttype_test {
namespace {

std::vector<uint8_t> bytesOf(ZrBuf& buf) {
  ZrBufPosition reader(buf);
  std::vector<uint8_t> out(buf.dataSize());
  ZrBuf::readExact(reader, out.data(), out.size());
  return out;
}

TEST(ZrObjectTypeTest, SetTypePathSplitsAtDots) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> components;
    const wchar_t* path;
    const wchar_t* name;
  };
  const Case cases[] = {
      {L"A.B.C", {L"A", L"B", L"C"}, L"A.B.C", L"A"},
      {L"ZrObject.A", {L"A"}, L"A", L"A"},
      {L"A.ZrObject", {L"A"}, L"A", L"A"},
      {L"", {}, L"", L"ZrObject"},
      {L"ZrObject", {}, L"", L"ZrObject"},
      // Empty pieces are components wherever they lie.
      {L"A.", {L"A", L""}, L"A.", L"A"},
      {L"A..", {L"A", L"", L""}, L"A..", L"A"},
      {L"A..B", {L"A", L"", L"B"}, L"A..B", L"A"},
      {L".A", {L"", L"A"}, L".A", L""},
      {L".", {L"", L""}, L".", L""},
      // A lone empty component would have the root's empty path.
      {L"ZrObject.", {}, L"", L"ZrObject"},
      {L".ZrObject", {}, L"", L"ZrObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZrObjectType type(c.text);
    EXPECT_EQ(type.getComponents(), c.components);
    EXPECT_EQ(type.getTypePath(), c.path);
    EXPECT_EQ(type.getName(), c.name);
    EXPECT_EQ(type.getRootName(), L"ZrObject");
    EXPECT_EQ(type.getTypePathUtf8(), zr::wstringToUtf8String(c.path));
  }
  // setTypePath replaces what was there.
  ZrObjectType type(L"X.Y");
  type.setTypePath(L"Z");
  EXPECT_EQ(type.getComponents(), std::vector<std::wstring>{L"Z"});
}

TEST(ZrObjectTypeTest, IsAParentAndEquality) {
  const ZrObjectType root;
  const ZrObjectType folder(L"ZrFolder.ZrCollection.ZrDatastoreObject");
  const ZrObjectType collection(L"ZrCollection.ZrDatastoreObject");
  EXPECT_TRUE(root.isA(L"ZrObject"));
  EXPECT_TRUE(folder.isA(L"ZrObject"));
  EXPECT_TRUE(folder.isA(L"ZrCollection"));
  EXPECT_FALSE(folder.isA(L"ZrContact"));
  EXPECT_TRUE(folder.isA(collection));
  EXPECT_FALSE(collection.isA(folder));
  EXPECT_TRUE(folder.isA(root));

  ZrObjectType parent(L"Untouched");
  EXPECT_FALSE(ZrObjectType(L"Single").getParentType(parent));
  EXPECT_FALSE(root.getParentType(parent));
  EXPECT_EQ(parent.getTypePath(), L"Untouched");
  ASSERT_TRUE(folder.getParentType(parent));
  EXPECT_EQ(parent, collection);
  EXPECT_EQ(parent.getTypePath(), L"ZrCollection.ZrDatastoreObject");

  EXPECT_NE(folder, collection);
  EXPECT_EQ(ZrObjectType(L"ZrObject.A"), ZrObjectType(L"A"));
  ZrObjectType copy(folder);
  copy.clear();
  EXPECT_EQ(copy, root);
  EXPECT_EQ(folder.getComponentCount(), 3u);  // the copy is independent

  std::wostringstream os;
  os << folder;
  EXPECT_EQ(os.str(), L"ZrFolder.ZrCollection.ZrDatastoreObject");
}

TEST(ZrObjectTypeTest, WritesCountAndStringsAndReadsThemBack) {
  ZrBuf buf(4, true);
  ZrBufPosition writer(buf);
  ZrObjectType(L"A.\u00e9").write(writer);
  ZrObjectType().write(writer);
  EXPECT_EQ(bytesOf(buf), (std::vector<uint8_t>{0x02, 0x01, 'A', 0x02, 0xC3, 0xA9, 0x00}));

  ZrBufPosition reader(buf);
  ZrObjectType type(L"Old.Value");
  type.read(reader);
  EXPECT_EQ(type, ZrObjectType(L"A.\u00e9"));
  EXPECT_EQ(type.getTypePath(), L"A.\u00e9");
  EXPECT_EQ(type.getTypePathUtf8(), "A.\xC3\xA9");
  type.read(reader);
  EXPECT_EQ(type, ZrObjectType());
  EXPECT_EQ(type.getTypePathUtf8(), "");

  // A stored "ZrObject" component is dropped when read.
  ZrBuf buf2(64, true);
  ZrBufPosition w2(buf2);
  ZrBuf::writeVarint(w2, 2);
  ZrBuf::writeString(w2, L"A");
  ZrBuf::writeString(w2, L"ZrObject");
  ZrBufPosition r2(buf2);
  type.read(r2);
  EXPECT_EQ(type.getComponents(), std::vector<std::wstring>{L"A"});
}

TEST(ZrObjectTypeTest, HostileComponentCountIsRefusedBeforeReading) {
  ZrBuf buf(64, true);
  ZrBufPosition writer(buf);
  ZrBuf::writeVarint(writer, 0xFFFFFFFFull);  // four billion components claimed
  ZrBuf::writeString(writer, L"A");
  ZrBufPosition reader(buf);
  ZrObjectType type(L"Kept");
  try {
    type.read(reader);
    FAIL() << "no exception";
  } catch (const ZrIoException& e) {
    EXPECT_EQ(e.message(), L"Incomplete Read");
  }
  EXPECT_EQ(type.getTypePath(), L"Kept");

  // A count that fits the bytes but runs past the strings also fails cleanly.
  ZrBuf buf2(64, true);
  ZrBufPosition w2(buf2);
  ZrBuf::writeVarint(w2, 3);
  ZrBuf::writeString(w2, L"A");
  ZrBuf::writeString(w2, L"B");
  ZrBuf::writeU8(w2, 0x05);  // a string of 5 bytes with none following
  ZrBufPosition r2(buf2);
  EXPECT_THROW(type.read(r2), ZrIoException);
}

}  // namespace
}  // namespace zrobjecttype_test
