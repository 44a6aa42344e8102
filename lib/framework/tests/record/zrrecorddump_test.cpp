/*
 * Pins down the exact text and XML that values and records produce when dumped, comparing whole
 * strings so that a changed tab, quote or newline fails. Small helpers render one value or record
 * into a wide string stream, and a shared builder supplies a two-level nested record to both the
 * text and the XML test. Text dumps of records take their indentation from a level kept outside
 * the stream, which has to be reset before a dump, while XML dumps receive their level as an
 * argument.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "util/zrpath.h"

namespace zrrecorddump_test {
namespace {

std::wstring textOf(const ZrValue& value) {
  std::wostringstream os;
  value.print(os);
  return os.str();
}

std::wstring xmlOf(const ZrValue& value, int level = 0) {
  std::wostringstream os;
  value.printXml(os, level);
  return os.str();
}

// Resets the shared indentation first, because a level left over from an earlier dump would add
// tabs to this one and break the exact comparisons.
std::wstring textOf(const ZrRecord& record) {
  zrResetIndent();
  std::wostringstream os;
  os << &record;
  return os.str();
}

// The contents depend only on the index, so a shorter result is a prefix of a longer one, which
// the line-break test relies on. Products above 255 wrap: index 37 gives 259, stored as 3.
std::vector<uint8_t> bytesUpTo(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7);
  return bytes;
}

TEST(ZrRecordDumpTest, ValueTextAndXmlByKind) {
  const uint8_t three[] = {1, 2, 3};
  // Signed 32-bit and 64-bit integers share type 1 and unsigned ones share type 2, so the XML type
  // does not reveal the width. Only XML escapes markup characters; the text form leaves even inner
  // quotes as they are. Non-empty binary ends its Base64 with a newline, while zero bytes give an
  // empty element without one.
  struct Case {
    ZrValue value;
    std::wstring text;
    std::wstring xml;
  } cases[] = {
      {ZrValue(), L"[value null]", L"<value type=\"0\"></value>\n"},
      {ZrValue(int32_t(-5)), L"[value int -5]", L"<value type=\"1\">-5</value>\n"},
      {ZrValue(int64_t(INT64_MIN)), L"[value int -9223372036854775808]",
       L"<value type=\"1\">-9223372036854775808</value>\n"},
      {ZrValue(uint32_t(5)), L"[value uint 5]", L"<value type=\"2\">5</value>\n"},
      {ZrValue(uint64_t(UINT64_MAX)), L"[value uint 18446744073709551615]",
       L"<value type=\"2\">18446744073709551615</value>\n"},
      {ZrValue(true), L"[value bool 1]", L"<value type=\"3\">true</value>\n"},
      {ZrValue(false), L"[value bool 0]", L"<value type=\"3\">false</value>\n"},
      {ZrValue(L"a<b&'c'"), L"[value string 'a<b&'c'']", L"<value type=\"4\">a&lt;b&amp;&apos;c&apos;</value>\n"},
      {ZrValue(ZrPath(L"/1/x&y")), L"[value path '/1/x&y']", L"<value type=\"6\">/1/x&amp;y</value>\n"},
      {ZrValue(three, 3), L"[value binary 'cb=3,data=[123]']", L"<value type=\"7\">AQID\n</value>\n"},
      {ZrValue(three, 0), L"[value binary 'cb=0,data=[]']", L"<value type=\"7\"></value>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(c.value), c.text);
    EXPECT_EQ(xmlOf(c.value), c.xml);
  }
  // The level becomes that many leading tabs, here two.
  EXPECT_EQ(xmlOf(ZrValue(uint32_t(5)), 2), L"\t\t<value type=\"2\">5</value>\n");
}

TEST(ZrRecordDumpTest, BinaryXmlBreaksBase64LinesAt72) {
  // 54 bytes are exactly one line of 72 characters; 60 bytes need a second.
  const std::vector<uint8_t> full = bytesUpTo(54);
  const std::wstring oneLine = xmlOf(ZrValue(full.data(), uint32_t(full.size())));
  // Cuts out what lies between the tags; Base64 contains no angle brackets, so the first '>' ends
  // the opening tag.
  const size_t open = oneLine.find(L'>') + 1;
  const std::wstring body = oneLine.substr(open, oneLine.rfind(L"</value>") - open);
  // 54 bytes / 3 * 4 = 72 characters plus one newline: an exactly full line must not be followed
  // by an empty one.
  ASSERT_EQ(body.size(), 73u);
  EXPECT_EQ(body.back(), L'\n');

  const std::vector<uint8_t> longer = bytesUpTo(60);
  const std::wstring twoLines = xmlOf(ZrValue(longer.data(), uint32_t(longer.size())));
  const size_t start = twoLines.find(L'>') + 1;
  const std::wstring text = twoLines.substr(start, twoLines.rfind(L"</value>") - start);
  // 60 bytes encode to 80 characters, split as 72 and 8, each part followed by a newline. The
  // assertion stops the test before the indexing below could run past a shorter string.
  ASSERT_EQ(text.size(), 72u + 1 + 8 + 1);
  EXPECT_EQ(text.substr(0, 72), body.substr(0, 72));  // same leading bytes, same leading text
  EXPECT_EQ(text[72], L'\n');
  EXPECT_EQ(text.back(), L'\n');
  // 60 is divisible by 3, so the last line carries no padding.
  EXPECT_EQ(text.substr(73, 8).find(L'='), std::wstring::npos);
}

TEST(ZrRecordDumpTest, RecordTextOfAVersion) {
  ZrRecord record;
  record.setObjectTypePath(L"ZrVersion", false);
  record.getField("major").setUInt32(5, 0);
  EXPECT_EQ(textOf(record), L"[record \n\totype='ZrVersion'\n\tmajor='[value uint 5]''[ flags=0]'.0.0.0.0\n]");

  const ZrRecord* none = nullptr;
  std::wostringstream os;
  // Streaming a null record pointer prints a word instead of dereferencing it.
  os << none;
  EXPECT_EQ(os.str(), L"null");
}

// outer { a&b=1 (flags 8, revision 1.2.3.4), sub { inner { x=true }, s='t' } }
ZrRecord nestedRecord() {
  ZrRecord record;
  record.setObjectTypePath(L"ZrOuter", false);
  ZrRecordField a = record.getField("a&b");
  a.setInt32(1, ZrRecordField::kExtra);
  a.setRevision({1, 2, 3, 4});
  ZrRecordField subField = record.getField("sub");
  subField.makeRecord();
  // Starts unbound and is then attached to the record inside the field, so what is set through it
  // appears in the outer record's dump. The field must have been given a record by makeRecord
  // first.
  ZrRecord sub(ZrRecord::kUnbound);
  subField.bindRecord(sub);
  // Added before "inner" on purpose or not, it is dumped after it: fields come out in name order,
  // not insertion order.
  sub.getField("s").setString(L"t", 0);
  ZrRecordField innerField = sub.getField("inner");
  innerField.makeRecord();
  ZrRecord inner(ZrRecord::kUnbound);
  innerField.bindRecord(inner);
  inner.setObjectTypePath(L"ZrInner", false);
  inner.getField("x").setBool(true, ZrRecordField::kLocal);
  subField.setRevision({0, 0, 7, 9});
  return record;
}

TEST(ZrRecordDumpTest, NestedRecordTextIndentsEachLevel) {
  const ZrRecord record = nestedRecord();
  const std::wstring expected =
      L"[record \n"
      L"\totype='ZrOuter'\n"
      L"\ta&b='[value int 1]''[ flags=8]'.1.2.3.4\n"
      L"\tsub=[record \n"
      L"\t\totype=''\n"
      L"\t\tinner=[record \n"
      L"\t\t\totype='ZrInner'\n"
      L"\t\t\tx='[value bool 1]''[ flags=1]'.0.0.0.0\n"
      L"\t\t]'[ flags=0]'.0.0.0.0\n"
      L"\t\ts='[value string 't']''[ flags=0]'.0.0.0.0\n"
      L"\t]'[ flags=0]'.0.0.7.9\n"
      L"]";
  EXPECT_EQ(textOf(record), expected);

  // Inside a log statement the dump starts from no indentation, whatever a
  // previous, interrupted dump left behind.
  zrtest::LogCapture capture(zrGetLogger(L"framework.record.dumptest"), ZR_LOG_DEBUG3);
  // Streams the record directly, since textOf would reset the level itself and hide whether the
  // log statement does. A surviving level of 3 would put extra tabs into the message.
  zrIndentLevel() = 3;
  ZR_LOG(zrGetLogger(L"framework.record.dumptest"), ZR_LOG_DEBUG2, L"record " << &record);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], L"record " + expected);
}

TEST(ZrRecordDumpTest, NestedRecordXml) {
  const ZrRecord record = nestedRecord();
  std::wostringstream os;
  record.printXml(os, 1);
  const std::wstring expected =
      L"\t<record otype=\"ZrOuter\">\n"
      L"\t\t<field name=\"a&amp;b\" type=\"1\" flags=\"8\" master_volume=\"1\" master_number=\"2\" "
      L"current_volume=\"3\" current_number=\"4\">\n"
      L"\t\t\t<value type=\"1\">1</value>\n"
      L"\t\t</field>\n"
      L"\t\t<field name=\"sub\" type=\"5\" flags=\"0\" master_volume=\"0\" master_number=\"0\" "
      L"current_volume=\"7\" current_number=\"9\">\n"
      L"\t\t\t<record otype=\"\">\n"
      L"\t\t\t\t<field name=\"inner\" type=\"5\" flags=\"0\" master_volume=\"0\" master_number=\"0\" "
      L"current_volume=\"0\" current_number=\"0\">\n"
      L"\t\t\t\t\t<record otype=\"ZrInner\">\n"
      L"\t\t\t\t\t\t<field name=\"x\" type=\"3\" flags=\"1\" master_volume=\"0\" master_number=\"0\" "
      L"current_volume=\"0\" current_number=\"0\">\n"
      L"\t\t\t\t\t\t\t<value type=\"3\">true</value>\n"
      L"\t\t\t\t\t\t</field>\n"
      L"\t\t\t\t\t</record>\n"
      L"\t\t\t\t</field>\n"
      L"\t\t\t\t<field name=\"s\" type=\"4\" flags=\"0\" master_volume=\"0\" master_number=\"0\" "
      L"current_volume=\"0\" current_number=\"0\">\n"
      L"\t\t\t\t\t<value type=\"4\">t</value>\n"
      L"\t\t\t\t</field>\n"
      L"\t\t\t</record>\n"
      L"\t\t</field>\n"
      L"\t</record>\n";
  EXPECT_EQ(os.str(), expected);
}

TEST(ZrRecordDumpTest, PasswordSaltsAndHashesAreNotShown) {
  const uint8_t salt[] = {0xAB, 0xCD, 0xEF, 0x12};
  ZrRecord record;
  record.setObjectTypePath(L"ZrWebLinkInfo", false);
  // Both fields hold plain binary, which a value dumped on its own prints in full, so the hiding
  // happens when the record is dumped. Flags and revision still appear.
  record.getField("wl_pwsalt").setValue(ZrValue(salt, 4), 0);
  record.getField("wl_pwhash").setValue(ZrValue(salt, 4), 0);
  record.getField("wl_notify").setBool(true, 0);
  EXPECT_EQ(textOf(record),
            L"[record \n\totype='ZrWebLinkInfo'\n"
            L"\twl_notify='[value bool 1]''[ flags=0]'.0.0.0.0\n"
            L"\twl_pwhash='<not shown>''[ flags=0]'.0.0.0.0\n"
            L"\twl_pwsalt='<not shown>''[ flags=0]'.0.0.0.0\n]");
  std::wostringstream xml;
  record.printXml(xml, 0);
  // The XML keeps the binary type 7 but replaces the content with the escaped marker.
  EXPECT_NE(xml.str().find(L"<value type=\"7\">&lt;not shown&gt;</value>"), std::wstring::npos);
  EXPECT_EQ(xml.str().find(L"q83vEg"), std::wstring::npos);  // the salt's Base64
}

}  // namespace
}  // namespace zrrecorddump_test
