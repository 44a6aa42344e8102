#pragma once
// ZrAuditDump: writes one audit file, an indented XML document, line by line.
//
// open() writes the XML declaration and starts the "audit" element with the
// program's version, the time and an "os" element describing the system.
// The dump's users then add their own elements inside "audit" with
// startElement, writeAttribute and endElement, each closing what it opens;
// the destructor closes "audit" and the file.
//
// Layout: one element per line, indented by 2 spaces per enclosing element;
// an element without children ends its line with " />", one with children
// gets its closing tag on a line of its own. An element started and ended
// with neither attributes nor children is not written at all. Every
// attribute value is escaped for XML. Each line goes to the file as soon as
// it is complete, so a large dump is never held in memory.
//
// A dump that is not open (open() not called or failed) writes nothing, and
// every call on it, the destructor included, is harmless.
//
// Thread safety: no lock of its own; one thread at a time writes a dump.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

class ZrFileAppender;
class ZrVersion;

class ZrAuditDump {
 public:
  static constexpr int kIndentPerLevel = 2;
  // Format of the times in a dump (local time).
  static constexpr wchar_t kTimeFormat[] = L"%m/%d/%y %H:%M:%S";

  ZrAuditDump();
  // Closes the innermost open element ("audit" once the users have closed
  // theirs), then the file.
  ~ZrAuditDump();
  ZrAuditDump(const ZrAuditDump&) = delete;
  ZrAuditDump& operator=(const ZrAuditDump&) = delete;

  // Creates the file's folder (with its parents) and the file, then writes
  // the declaration, "audit" and "os". An existing file is appended to.
  // False, with nothing written, when the path has no folder part, the
  // folder cannot be created or the file cannot be opened.
  bool open(const std::wstring& path);
  bool isOpen() const { return m_output != nullptr; }

  // Begins an element inside the innermost open one.
  void startElement(std::wstring_view name);
  // Ends the innermost element: " />" for one without children, a closing
  // tag for one with children; nothing for one without attributes either.
  void endElement();

  // Adds an attribute to the element just started (before its first child).
  // Numbers are written in decimal, bool and char as numbers, a version in
  // its text form; a null text is written as an empty value.
  void writeAttribute(std::wstring_view name, const std::wstring& value);
  void writeAttribute(std::wstring_view name, const wchar_t* value);
  // UTF-8 text.
  void writeAttribute(std::wstring_view name, const char* value);
  void writeAttribute(std::wstring_view name, int32_t value);
  void writeAttribute(std::wstring_view name, uint32_t value);
  void writeAttribute(std::wstring_view name, int64_t value);
  void writeAttribute(std::wstring_view name, uint64_t value);
  void writeAttribute(std::wstring_view name, bool value);
  void writeAttribute(std::wstring_view name, char value);
  void writeAttribute(std::wstring_view name, const ZrVersion& value);

 private:
  // Appends ` name="<escaped value>"` to the line.
  void appendAttribute(std::wstring_view name, std::wstring_view value);
  void appendIndent(size_t levels);
  // Ends the line and hands it to the file.
  void flushLine();
  // The "os" element, from the system's own description; nothing when the
  // system cannot describe itself.
  void writeSystemDescription();

  std::unique_ptr<ZrFileAppender> m_output;
  // The line being built.
  std::wstring m_line;
  // The element whose start tag is begun but not finished; empty when none.
  std::wstring m_pending;
  // True from the start of an element until its first attribute.
  bool m_noAttribute = true;
  // The open elements whose start tags are complete, outermost first.
  std::deque<std::wstring> m_elements;
};

// The signed 64-bit form of ZrAuditDump::writeAttribute.
void writeAuditAttributeInt64(ZrAuditDump& dump, std::wstring_view name, int64_t value);
// A path-valued attribute: ` name="<path>"` with the path's XML escapes, as
// the audits of the sync side write their file and folder paths.
void writePathAttribute(ZrAuditDump& dump, std::wstring_view name, const std::wstring& path);
// Writes the attribute only when value differs from defaultValue.
void writeAuditAttributeIfNotDefault(const std::wstring& defaultValue, ZrAuditDump& dump, std::wstring_view name,
                                     const std::wstring& value);
