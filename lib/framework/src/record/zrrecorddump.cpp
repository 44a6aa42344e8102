// The text and XML forms of records, fields and values.

#include <openssl/evp.h>

#include <cstring>
#include <ostream>
#include <string_view>
#include <vector>

#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordwalk.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "text/zrxmltext.h"
#include "util/zrpath.h"
#include "util/zrtextutil.h"

namespace {

void tabs(std::wostream& os, int level) {
  for (int i = 0; i < level; ++i) os << L'\t';
}

std::wstring fieldName(const ZrRecordField& field) { return utf8ToWide(field.getName()); }

// Standard Base64 of the bytes, a line feed after every 72 characters and
// after a last, shorter line; nothing for no bytes.
void writeBase64Lines(std::wostream& os, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a 0
  // byte, which the + 1 makes room for. 100 bytes start 34 groups, so the buffer is 137 bytes and
  // n is 136: a line of 72 characters and one of 64.
  std::vector<unsigned char> encoded(4 * ((static_cast<size_t>(length) + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(encoded.data(), bytes, static_cast<int>(length));
  constexpr int kLineLength = 72;
  for (int start = 0; start < n; start += kLineLength) {
    const int end = start + kLineLength < n ? start + kLineLength : n;
    for (int i = start; i < end; ++i) os << static_cast<wchar_t>(encoded[static_cast<size_t>(i)]);
    os << L'\n';
  }
}

// The four revision numbers joined by ".".
void writeRevision(std::wostream& os, const ZrFieldRevision& r) {
  os << r.masterVolume << L'.' << r.masterNumber << L'.' << r.currentVolume << L'.' << r.currentNumber;
}

// Field names whose values are passwords, or salts and digests of passwords,
// or the login challenge's nonce and proof ("nonce", "hash").
constexpr const char* kSecretFieldNames[] = {
    "hash",    "nonce",   "password", "password_hash", "password_salt",
    "pwdhash", "pwdsalt", "salt",     "wl_pwhash",     "wl_pwsalt",
};

constexpr const wchar_t* kNotShown = L"<not shown>";

// Nesting of the dump under way on this thread. A record parsed without
// validation may hold a field that points back at an enclosing record, so
// every nested record counts one level and a dump that goes deeper than the
// record format allows stops with the record exception.
thread_local uint32_t t_dumpLevel = 0;

class NestedDump {
 public:
  NestedDump() {
    ZrRecord::checkLevel(t_dumpLevel + 1);
    ZrRecordWalk::visit();
    // The count goes up last. If a line before this one throws, the object was never built and its
    // destructor does not run, so a level counted earlier would stay on the thread for good.
    ++t_dumpLevel;
  }
  ~NestedDump() { --t_dumpLevel; }
  NestedDump(const NestedDump&) = delete;
  NestedDump& operator=(const NestedDump&) = delete;
};

// One more level of the log statement's indentation while it lives.
class IndentMore {
 public:
  IndentMore() : m_indent(zrIndentLevel()) { ++m_indent; }
  ~IndentMore() { --m_indent; }
  IndentMore(const IndentMore&) = delete;
  IndentMore& operator=(const IndentMore&) = delete;

 private:
  // A reference to the counter itself, so the destructor takes back the step on the same counter
  // the constructor raised, also when an exception ends the dump.
  int& m_indent;
};

}  // namespace

// A name matches only as a whole and in the same case. A new field with a secret value has to be
// added to the table, since the dumps decide by name alone and never look at the value.
bool ZrRecordField::isSecretName(const char* name) {
  for (const char* secret : kSecretFieldNames) {
    if (std::strcmp(name, secret) == 0) return true;
  }
  return false;
}

bool ZrRecordField::isSecret() const { return isSecretName(getName()); }

void ZrValue::print(std::wostream& os) const {
  os << L"[value ";
  uint64_t number = 0;
  bool flag = false;
  std::wstring text;
  ZrPath path;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  switch (getKind()) {
    case kNull:
      os << L"null";
      break;
    case kSigned:
      os << L"int ";
      // An integer block that cannot be read as a number still shows up in the log, as its raw
      // bytes.
      if (getInteger(number, kSignedBlock)) {
        // The 64 bits arrive unsigned and the cast gives them their sign back: with all bits set
        // this prints -1.
        os << static_cast<int64_t>(number);
      } else {
        getBinary(bytes, length);
        writeBytesDump(os, bytes, length);
      }
      break;
    case kUnsigned:
      os << L"uint ";
      if (getInteger(number, kUnsignedBlock)) {
        os << number;
      } else {
        getBinary(bytes, length);
        writeBytesDump(os, bytes, length);
      }
      break;
    case kBool:
      getBool(flag);
      os << L"bool " << (flag ? 1 : 0);
      break;
    case kString:
      getString(text);
      os << L"string '" << text << L"'";
      break;
    case kPath:
      getPath(path);
      os << L"path '" << path.getPath() << L"'";
      break;
    case kRecord:
      // Only the word is written, because a record's content is printed by ZrRecord::print, which
      // opens nested records itself.
      os << L"record";
      break;
    default:
      getBinary(bytes, length);
      os << L"binary '";
      writeBytesDump(os, bytes, length);
      os << L"'";
      break;
  }
  os << L"]";
}

// The type attribute is the number of the kind, and it is the only hint at how the text is to be
// read. Unlike in print, an integer that cannot be read leaves the element empty.
void ZrValue::printXml(std::wostream& os, int level) const {
  const int kind = getKind();
  tabs(os, level);
  os << L"<value type=\"" << kind << L"\">";
  uint64_t number = 0;
  bool flag = false;
  std::wstring text;
  ZrPath path;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  switch (kind) {
    case kNull:
    case kRecord:
      break;
    case kSigned:
      if (getInteger(number, kSignedBlock)) os << static_cast<int64_t>(number);
      break;
    case kUnsigned:
      if (getInteger(number, kUnsignedBlock)) os << number;
      break;
    case kBool:
      getBool(flag);
      os << (flag ? L"true" : L"false");
      break;
    case kString:
      getString(text);
      os << xmlEscape(text);
      break;
    case kPath:
      getPath(path);
      os << xmlEscape(path.getPath());
      break;
    default:
      getBinary(bytes, length);
      // The Base64 alphabet has no character that XML reserves, so this text needs no escaping.
      // Its last line feed puts the closing tag on a line of its own; for no bytes the element is
      // empty.
      writeBase64Lines(os, bytes, length);
      break;
  }
  os << L"</value>\n";
}

void ZrRecordField::printXml(std::wostream& os, int level) const {
  const ZrRecordWalk walk(*this);
  const int kind = getType();
  const ZrFieldRevision r = getRevision();
  tabs(os, level);
  os << L"<field name=\"" << xmlEscape(fieldName(*this)) << L"\" type=\"" << kind << L"\" flags=\""
     << static_cast<unsigned>(getFlags()) << L"\" master_volume=\"" << r.masterVolume << L"\" master_number=\""
     << r.masterNumber << L"\" current_volume=\"" << r.currentVolume << L"\" current_number=\"" << r.currentNumber
     << L"\">\n";
  // The kind is tested before the name, so a nested record is opened whatever its field is called,
  // and the names inside it are then tested one by one.
  if (kind == ZrValue::kRecord) {
    // Lives until the nested dump has returned, so the thread's level counts exactly the records
    // that are open.
    const NestedDump nesting;
    ZrRecord nested(ZrRecord::kUnbound);
    getRecord(nested);
    nested.printXml(os, level + 1);
  } else if (isSecret()) {
    tabs(os, level + 1);
    // The placeholder has angle brackets and would read as a tag if it were not escaped. The type
    // number stays visible.
    os << L"<value type=\"" << kind << L"\">" << xmlEscape(kNotShown) << L"</value>\n";
  } else {
    ZrValue value;
    getValue(value);
    value.printXml(os, level + 1);
  }
  tabs(os, level);
  os << L"</field>\n";
}

void ZrRecord::print(std::wostream& os) const {
  const ZrRecordWalk walk(*this);
  os << L"[record \n";
  {
    // The block around this object ends before the closing bracket is written, which brings that
    // bracket back to the indentation of the record's opening.
    const IndentMore indent;
    os << zrIndent << L"otype='" << getObjectTypePath() << L"'\n";
    // An unbound record has no field table to read, so it prints its type line and no fields.
    const uint32_t count = isBound() ? usedFieldCount() : 0;
    for (uint32_t i = 0; i < count; ++i) {
      const ZrRecordField field = fieldAt(i);
      // An entry without a usable field is passed over here, because the field methods below throw
      // on an invalid field.
      if (!field.isValid()) continue;
      os << zrIndent << fieldName(field) << L"=";
      if (field.getType() == ZrValue::kRecord) {
        const NestedDump nesting;
        ZrRecord nested(ZrRecord::kUnbound);
        field.getRecord(nested);
        nested.print(os);
      } else if (field.isSecret()) {
        os << L"'" << kNotShown << L"'";
      } else {
        ZrValue value;
        field.getValue(value);
        os << L"'";
        value.print(os);
        os << L"'";
      }
      os << L"'[ flags=" << static_cast<unsigned>(field.getFlags()) << L"]'.";
      writeRevision(os, field.getRevision());
      os << L"\n";
    }
  }
  os << zrIndent << L"]";
}

void ZrRecord::printXml(std::wostream& os, int level) const {
  const ZrRecordWalk walk(*this);
  tabs(os, level);
  os << L"<record otype=\"" << getObjectTypePath() << L"\">\n";
  const uint32_t count = isBound() ? usedFieldCount() : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ZrRecordField field = fieldAt(i);
    // The same rule as in print: invalid entries are skipped instead of ending the dump with an
    // exception.
    if (field.isValid()) field.printXml(os, level + 1);
  }
  tabs(os, level);
  os << L"</record>\n";
}

// Without this overload a record pointer would go to the stream as a bare address.
std::wostream& operator<<(std::wostream& os, const ZrRecord* record) {
  if (record == nullptr) return os << L"null";
  record->print(os);
  return os;
}
