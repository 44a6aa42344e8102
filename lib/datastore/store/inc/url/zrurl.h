#pragma once
// ZrURL: a URL text split into protocol, host and path, the address through
// which URL handles reach a file on the local disk ("file") or on a web
// storage server ("http", "https").
//
// Grammar: the protocol is the text before the first ':'; "://" must follow
// it; then comes an optional host up to the next '/', and the path is the
// rest from that '/' on. Without a '/' after "://" the host is empty and the
// whole rest is the path ("http://h" has the path "h"). The path loses a
// leading '/' when a drive follows it ("/C:/d" gives "C:/d") and otherwise a
// leading backslash when it has two or more characters.
//
// A bad text throws ZrStorageException status 1: "Empty URL", "Protocol
// doesn't exist for <url>", "Punctuation missing for <url>" (the loggable
// form). Throws are logged on "datastore.url.handle".
//
// A plain value type: copies are independent; one object is not to be changed
// by two threads at once.

#include <iosfwd>
#include <string>

class ZrPath;

class ZrURL {
 public:
  // An empty, unparsed URL (parse throws "Empty URL").
  ZrURL() = default;
  // Stores the text and parses it at once.
  explicit ZrURL(const std::wstring& text);
  // The URL of a local path: fileText(path), parsed.
  explicit ZrURL(const ZrPath& storageKey);

  // The "file" URL text of a local path, the base of the local storage
  // provider's keys: "file://" and the absolute path ("file:///a/b" for
  // "/a/b"; a relative path is taken from the current folder). Empty for an
  // empty path.
  static std::wstring fileText(const ZrPath& path);

  // Fills protocol, host and path; does nothing once parsed.
  void parse();

  const std::wstring& getURL() const { return m_url; }
  const std::wstring& getProtocol() const { return m_protocol; }
  const std::wstring& getHost() const { return m_host; }
  const std::wstring& getPath() const { return m_path; }
  // The text to log: the URL without the user information of its authority
  // ("user:password@") and without its query and fragment, which may carry
  // credentials or tokens. The query and fragment begin at the first '?' or
  // '#' wherever it stands; the authority follows the first "://" before
  // them, and a text without one loses the same parts as if it began with
  // it. A text that begins with "//" (a reference without protocol) also
  // loses the user information after those two slashes.
  std::wstring getLoggableURL() const;
  bool isParsed() const { return m_parsed; }

 private:
  std::wstring m_url;
  bool m_parsed = false;
  std::wstring m_protocol;
  std::wstring m_host;
  std::wstring m_path;
};

// Writes the URL's loggable form (getLoggableURL), so a URL streamed into a
// log line or a message never carries its credentials.
std::wostream& operator<<(std::wostream& os, const ZrURL& url);
