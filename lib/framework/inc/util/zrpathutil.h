#pragma once
// Path text helpers for local paths held as wide strings.
//
// Local paths are native Linux paths: '/' is the only separator (a backslash
// is an ordinary file-name character) and joins insert '/'. There are no
// drive letters and no long-path prefix, so isBareDrive is always false and
// toLongPath/longPathForm leave a path as it is; they stay so that callers
// read the same on every platform.
//
// Pure functions without state, safe on any thread; parentDirectoryExists
// asks the file system.

#include <string>

namespace zr {

// The process's current directory (no length limit); empty when it cannot be
// read (for example when it was removed).
std::wstring getCurrentDirectory();
// The text before the last separator: false with out empty when there is no
// separator or it is the last character ("/a" gives "" and true).
bool getParentDirectory(const std::wstring& path, std::wstring& out);
// The text after the last separator; the whole path when there is none.
std::wstring getFileNamePart(const std::wstring& path);
// The file-name part's text from its last "." on ("." included); false with
// out empty when the name has no ".".
bool getFileExtension(const std::wstring& path, std::wstring& out);
// Splits at the last separator; without one the directory is "." and the
// name the whole path.
void splitPath(const std::wstring& path, std::wstring& dir, std::wstring& name);
// dir, a separator when dir is not empty, does not end in one and name is not
// empty, then name.
std::wstring appendPathComponent(const std::wstring& dir, const std::wstring& name);
// Always false: Linux has no drive letters.
bool isBareDrive(const std::wstring& path);
// Leaves the path unchanged: Linux needs no long-path form.
void toLongPath(std::wstring& path);
std::wstring longPathForm(const std::wstring& path);
// "file:///x/y" gives "/x/y" (no percent-decoding); other text is returned
// unchanged. The scheme is matched case-sensitively.
std::wstring fileUrlToPath(const std::wstring& address);
// Replaces every occurrence of from by to.
void replaceChar(std::wstring& text, wchar_t from, wchar_t to);
// Whether text begins with prefix, exactly or ignoring case (simple
// per-character folding).
bool startsWith(const std::wstring& text, const std::wstring& prefix, bool caseSensitive);
// Whether prefix is path itself or an ancestor of it: path starts with prefix
// and the prefix ends at a component boundary.
bool isPathPrefixOf(const std::wstring& path, const std::wstring& prefix, wchar_t separator, bool caseSensitive);
// Relation of two local paths ignoring case: 0 the same, 1 b is an ancestor
// of a, 2 a is an ancestor of b, 3 unrelated.
int pathRelation(const std::wstring& a, const std::wstring& b);
// Whether the path's parent directory exists ("/" for "/a"); false when the
// path has no parent.
bool parentDirectoryExists(const std::wstring& path);

}  // namespace zr

using zr::appendPathComponent;
using zr::fileUrlToPath;
using zr::getCurrentDirectory;
using zr::getFileExtension;
using zr::getFileNamePart;
using zr::getParentDirectory;
using zr::isBareDrive;
using zr::isPathPrefixOf;
using zr::longPathForm;
using zr::parentDirectoryExists;
using zr::pathRelation;
using zr::replaceChar;
using zr::splitPath;
using zr::startsWith;
using zr::toLongPath;
