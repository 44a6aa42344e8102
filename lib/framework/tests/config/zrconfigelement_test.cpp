#include "config/zrconfigelement.h"

#include <gtest/gtest.h>

#include <xercesc/dom/DOMElement.hpp>

#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "config/zrnewxmlelement.h"
#include "config/zrxmlfileparser.h"
#include "text/zrunicode.h"

namespace zrconfigelement_test {
namespace {

// Every element exception names the configuration manager's current file.
std::wstring inFileContext(const std::wstring& text) {
  return L"ZrConfigElementException: " + ZrConfigManager::instance()->currentFileName() + L" (" + text + L")";
}

template <typename F>
std::wstring messageOf(F&& f) {
  try {
    f();
  } catch (const ZrConfigElementException& e) {
    EXPECT_EQ(e.typeName(), L"ZrConfigElementException");
    return e.message();
  }
  ADD_FAILURE() << "no ZrConfigElementException";
  return L"";
}

class ZrConfigElementTest : public ::testing::Test {
 protected:
  ZrConfigElement* parse(const std::wstring& xml) {
    ZrConfigElement* root = m_parser.parseString(xml);
    EXPECT_NE(m_parser.getDocument(), nullptr);
    return root;
  }
  ZrConfigElementPtr child(const std::wstring& xml, const std::wstring& name) {
    return parse(xml)->getChild(name, true);
  }

  ZrXmlFileParser<ZrConfigElement> m_parser;
};

TEST_F(ZrConfigElementTest, IntAttributeAcceptsOnlyAWholeDecimal32BitNumber) {
  struct Case {
    const wchar_t* text;
    bool valid;
    int32_t value;
  };
  const Case cases[] = {
      {L"4", true, 4},
      {L"+4", true, 4},
      {L" 4", true, 4},
      {L"-2147483648", true, INT32_MIN},
      {L"", true, 1},  // empty gives the default
      {L"4 ", false, 0},
      {L"4x", false, 0},
      {L"x", false, 0},
      {L" ", false, 0},
      {L"2147483648", false, 0},
      {L"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.text));
    ZrConfigElementPtr loop =
        child(L"<c><event_loop num_threads=\"" + std::wstring(c.text) + L"\"/></c>", L"event_loop");
    if (c.valid) {
      EXPECT_EQ(loop->getIntAttribute(L"num_threads", false, 1), c.value);
    } else {
      EXPECT_EQ(messageOf([&] { loop->getIntAttribute(L"num_threads", false, 1); }),
                inFileContext(L"Invalid num_threads value " + std::wstring(c.text) + L"\n"));
    }
  }
  // Absent and not required: the default; absent and required: an error.
  ZrConfigElementPtr loop = child(L"<c><event_loop/></c>", L"event_loop");
  EXPECT_EQ(loop->getIntAttribute(L"num_threads", false, 7), 7);
  EXPECT_EQ(messageOf([&] { loop->getIntAttribute(L"num_threads", true, 7); }),
            inFileContext(L"element: event_loop, required attribute not found: num_threads"));
}

TEST_F(ZrConfigElementTest, EmptyAttributeIsMissingWhenRequiredAndEmptyOtherwise) {
  ZrConfigElementPtr loop = child(L"<c><event_loop num_threads=\"\"/></c>", L"event_loop");
  EXPECT_EQ(messageOf([&] { loop->getAttribute(L"num_threads", true); }),
            inFileContext(L"element: event_loop, required attribute not found: num_threads"));
  EXPECT_EQ(loop->getAttribute(L"num_threads", false, L"dflt"), L"");
  EXPECT_EQ(loop->getAttribute(L"absent", false, L"dflt"), L"dflt");
  EXPECT_EQ(loop->getAttribute(L"absent", false), L"");
}

TEST_F(ZrConfigElementTest, BoolAttributeIsCaseSensitive) {
  ZrConfigElementPtr e = child(L"<c><e a=\"true\" b=\"false\" c=\"\" d=\"True\"/></c>", L"e");
  EXPECT_TRUE(e->getBoolAttribute(L"a", false, false));
  EXPECT_FALSE(e->getBoolAttribute(L"b", false, true));
  EXPECT_TRUE(e->getBoolAttribute(L"c", false, true));
  EXPECT_EQ(messageOf([&] { e->getBoolAttribute(L"d", false, false); }),
            inFileContext(L"Boolean value required: d=\"True\""));
}

TEST_F(ZrConfigElementTest, ChildrenByNameAndByPath) {
  ZrConfigElement* root = parse(
      L"<c><a><b><c n='1'/><x/><c n='2'/></b><b><c n='3'/></b></a><a><b><c n='4'/></b></a>"
      L"<Item/><item n='i'/>text</c>");
  std::vector<ZrConfigElementPtr> out;
  root->getChildren(out, L"a/b/c", false);
  ASSERT_EQ(out.size(), 2u);  // only under the first a and its first b
  EXPECT_EQ(out[0]->getAttribute(L"n", true), L"1");
  EXPECT_EQ(out[1]->getAttribute(L"n", true), L"2");
  root->getChildren(out, L"/a//b/c", false);  // empty segments are skipped
  EXPECT_EQ(out.size(), 2u);

  // Names match exactly, case included.
  EXPECT_EQ(root->getChild(L"item", false)->getAttribute(L"n", true), L"i");

  // A missing intermediate element finds nothing, or is the required error.
  root->getChildren(out, L"a/nothing/c", false);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(root->getChild(L"nothing", false), nullptr);
  EXPECT_EQ(messageOf([&] { root->getChildren(out, L"a/nothing/c", true); }),
            inFileContext(L"Error, required element not found:a/nothing/c"));
}

TEST_F(ZrConfigElementTest, ChildByAttributeFindsTheFirstMatch) {
  ZrConfigElement* root = parse(L"<c><pod name='a' v='1'/><pod name='b' v='2'/><pod name='b' v='3'/></c>");
  EXPECT_EQ(root->getChildByAttribute(L"pod", L"name", L"b")->getAttribute(L"v", true), L"2");
  EXPECT_EQ(root->getChildByAttribute(L"pod", L"name", L"z"), nullptr);
  EXPECT_EQ(messageOf([&] { root->getChildByAttribute(L"host", L"name", L"a"); }),
            inFileContext(L"Error, required element not found:host"));
}

TEST_F(ZrConfigElementTest, TextIsTheConcatenatedTextOfAllDescendants) {
  ZrConfigElement* root = parse(L"<c>one<a>two<b>three</b></a><!-- no -->four</c>");
  EXPECT_EQ(root->getText(), L"onetwothreefour");
  EXPECT_EQ(root->getTagName(), L"c");
}

TEST_F(ZrConfigElementTest, SubstitutedAttributeIsWrittenBackIntoTheTree) {
  ZrConfigManager::instance()->readProperties(L"ElemTestDir=/data/x");
  ZrConfigElementPtr log = child(L"<c><log file='${ElemTestDir}/log.txt' other='${NoSuchProperty}'/></c>", L"log");
  EXPECT_EQ(log->getAttribute(L"file", true), L"/data/x/log.txt");
  EXPECT_EQ(zr::fromUtf16(log->getElement()->getAttribute(u"file")), L"/data/x/log.txt");
  EXPECT_EQ(log->getAttribute(L"other", true), L"${NoSuchProperty}");
}

TEST(ZrNewXmlElementTest, AttributesAreReturnedAsTheyStand) {
  ZrConfigManager::instance()->readProperties(L"NewXmlTestProp=replaced");
  ZrXmlFileParser<ZrNewXmlElement> parser;
  ZrNewXmlElement* root = parser.parseString(L"<update v='${NewXmlTestProp}' empty='' n='12'/>");
  ASSERT_NE(parser.getDocument(), nullptr);
  EXPECT_EQ(root->getAttribute(L"v", true), L"${NewXmlTestProp}");
  EXPECT_EQ(root->getAttribute(L"empty", true, L"dflt"), L"");  // present: returned even when empty
  EXPECT_EQ(root->getIntAttribute(L"n", true, 0), 12);
  try {
    root->getAttribute(L"absent", true);
    FAIL();
  } catch (const ZrConfigElementException& e) {
    EXPECT_EQ(e.message(), inFileContext(L"element: update, required attribute not found: absent"));
  }
}

TEST(ZrXercesElementTest, BuiltTreeOwnsItsDocument) {
  ZrConfigElementPtr root = ZrConfigElement::createDocument(L"audit");
  ZrConfigElementPtr entry = ZrConfigElement::createDocument(L"entry");  // another document
  entry->setAttribute(L"name", L"x\u00e9");
  root->appendChild(*entry);  // copied across documents
  entry.reset();              // its document goes; the copy stays
  ZrConfigElementPtr copy = root->getChild(L"entry", true);
  EXPECT_EQ(copy->getAttribute(L"name", true), L"x\u00e9");

  ZrConfigElement empty;
  EXPECT_EQ(empty.getChild(L"x", false), nullptr);
  EXPECT_EQ(empty.getAttribute(L"x", false, L"d"), L"d");
  EXPECT_THROW(empty.setAttribute(L"x", L"y"), ZrConfigElementException);
}

}  // namespace
}  // namespace zrconfigelement_test
