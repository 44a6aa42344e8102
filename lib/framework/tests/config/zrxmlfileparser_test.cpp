/*
 * Runs the configuration parser on real files in a temporary folder and on in-memory text, then
 * checks the document it holds, the element tree under its root and what it logs. A failed parse
 * is observed through a log capture on the parser's logger and a null document, not through an
 * exception. The tests read elements through plain pointers while the parser that returned them is
 * still in scope.
 */
#include "config/zrxmlfileparser.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/zrconfigelement.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "zrconfigtestutil.h"

namespace zrxmlfileparser_test {
namespace {

TEST(ZrXmlFileParserTest, ParsesAFileByItsNativePath) {
  zrtest::TempConfigDir dir;
  // A non-ASCII name must open whatever the process locale is.
  const std::wstring path = dir.write(L"r\u00e9glages.conf",
                                      "<?xml version='1.0' encoding='UTF-8'?>\n"
                                      "<conf><log_manager level='caf\xc3\xa9'/></conf>");
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseFile(path);
  ASSERT_NE(parser.getDocument(), nullptr);
  EXPECT_EQ(parser.getFileName(), path);
  // The file holds the two bytes C3 A9, the UTF-8 form of U+00E9. Comparing with one character
  // shows that the value was decoded; widening byte by byte would give two.
  EXPECT_EQ(root->getChild(L"log_manager", true)->getAttribute(L"level", true), L"caf\u00e9");
}

TEST(ZrXmlFileParserTest, FailuresAreLoggedAndLeaveNoDocument) {
  zrtest::TempConfigDir dir;
  const std::wstring missing = dir.path() + L"/missing.conf";
  const std::wstring broken = dir.write(L"broken.conf", "<conf><a></conf>");
  struct Case {
    std::wstring name;
    std::function<void(ZrXmlFileParser<ZrConfigElement>&)> parse;
    std::wstring logged;
  };
  // A path that is missing or names a directory is reported with the plain prefix, malformed
  // content with the Sax one. Text that has no file is named Config String where the path would
  // stand.
  const Case cases[] = {
      {L"missing file", [&](auto& p) { p.parseFile(missing); }, L"exception parsing:" + missing + L" : "},
      {L"directory", [&](auto& p) { p.parseFile(dir.path()); }, L"exception parsing:" + dir.path() + L" : "},
      {L"broken file", [&](auto& p) { p.parseFile(broken); }, L"Xerces sax exception parsing:" + broken + L" : "},
      {L"broken text", [](auto& p) { p.parseString(L"<conf><a></conf>"); },
       L"Xerces sax exception parsing:Config String : "},
      {L"empty text", [](auto& p) { p.parseString(L""); }, L"Xerces sax exception parsing:Config String : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.name));
    // Made anew for each case, so the count of exactly one message below covers this parse alone.
    zrtest::LogCapture capture(zrGetLogger(L"framework.file_parser"), ZR_LOG_ERROR);
    ZrXmlFileParser<ZrConfigElement> parser;
    c.parse(parser);
    EXPECT_EQ(parser.getDocument(), nullptr);
    // The root object must exist even after a failure, since it is dereferenced here; only the
    // element inside it is null.
    EXPECT_EQ(parser.getRoot()->getElement(), nullptr);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_TRUE(capture.messages()[0].starts_with(L"zrxmlfileparser.cpp:")) << zr::toNarrow(capture.messages()[0]);
    EXPECT_NE(capture.messages()[0].find(c.logged), std::wstring::npos) << zr::toNarrow(capture.messages()[0]);
  }
}

TEST(ZrXmlFileParserTest, FailedReparseKeepsThePreviousTreeAlive) {
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(L"<conf><a v='1'/></conf>");
  auto* document = parser.getDocument();
  ASSERT_NE(document, nullptr);
  // The unclosed tag fails the parse, yet the earlier root comes back, so the return value alone
  // does not tell a caller that the new text was rejected.
  EXPECT_EQ(parser.parseString(L"<conf>"), root);
  EXPECT_EQ(parser.getDocument(), document);
  // Still readable (the sanitizer build catches a freed tree here).
  EXPECT_EQ(root->getChild(L"a", true)->getAttribute(L"v", true), L"1");

  // A successful parse does replace the tree. The root is asked for again instead of being read
  // through the old pointer, which the test does not assume to survive.
  parser.parseString(L"<other/>");
  EXPECT_EQ(parser.getRoot()->getTagName(), L"other");
}

TEST(ZrXmlFileParserTest, DocumentsCannotPullInOtherFilesOrExpandEntities) {
  zrtest::TempConfigDir dir;
  const std::wstring secret = dir.write(L"secret.txt", "TOPSECRET");
  const std::string secretUrl = "file://" + zr::toNarrow(secret);
  // In order: an external entity used in an attribute and in content, an external DTD subset, and
  // nested entities, where c is ten b, each ten a of ten characters, so 1000 characters from one
  // reference.
  const std::string hostile[] = {
      "<!DOCTYPE conf [<!ENTITY x SYSTEM '" + secretUrl + "'>]><conf><a v='&x;'>&x;</a></conf>",
      "<!DOCTYPE conf SYSTEM '" + secretUrl + "'><conf><a/></conf>",
      "<!DOCTYPE conf [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><conf>&c;</conf>",
  };
  for (const std::string& xml : hostile) {
    SCOPED_TRACE(xml);
    zrtest::LogCapture capture(zrGetLogger(L"framework.file_parser"), ZR_LOG_ERROR);
    ZrXmlFileParser<ZrConfigElement> fromText;
    fromText.parseString(zr::fromNarrow(xml));
    EXPECT_EQ(fromText.getDocument(), nullptr);
    ZrXmlFileParser<ZrConfigElement> fromFile;
    fromFile.parseFile(dir.write(L"hostile.conf", xml));
    EXPECT_EQ(fromFile.getDocument(), nullptr);
    // The capture spans both parses, so neither the text nor the file route may leak the other
    // file's content into an error message.
    EXPECT_FALSE(zrtest::anyLineContains(capture.lines(), L"TOPSECRET"));
  }
}

}  // namespace
}  // namespace zrxmlfileparser_test
