#pragma once
// ZrMediaType: a MIME type and subtype pair ("image" / "jpeg"), the record
// type that file versions carry to say what their contents are. Its record
// holds two required text fields, "type" and "subtype".
//
// The system knows a fixed set of media types (known()) and classifies a
// file by the extension of its name through a fixed table of 24 rows
// (extensionTable()): fromFileName and fromPath compare the extension, the
// text from the last "." after the last separator, with the rows ignoring
// case as the classic "C" locale does (ASCII letters only), and give a copy
// of the first matching row's type, or application/octet-stream when no row
// matches or the name has no extension.
//
// Thread safety: a ZrMediaType belongs to one thread at a time. The known
// types and the table are created once on first use, never changed and never
// destroyed, so any thread may read them at any time, up to process exit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrPath;

class ZrMediaType : public ZrObject {
 public:
  // The known media types, in their order of creation.
  enum Known : uint8_t {
    kApplicationOctetStream,  // the default for anything unknown
    kApplicationJavascript,
    kAudioMpeg,
    kAudioXMsWma,
    kAudioVndRnRealaudio,
    kAudioXWav,
    kAudioMp4,
    kImageJpeg,
    kImageGif,
    kImagePng,
    kImageTiff,
    kTextCss,
    kTextHtml,
    kTextPlain,
    kTextXml,
    kVideoAvi,
    kVideoMpeg,
    kVideoMp4,
    kVideoQuicktime,
    kVideoXMsWmv,
    kVideoXFlv,
    kVideoXMatroska,
    kVideo3gpp,
    kKnownCount
  };

  // One row of the extension table: the extension with its leading "." in
  // lower case, and the known type it stands for.
  struct ExtensionRow {
    const wchar_t* extension;
    Known type;
  };
  static constexpr size_t kExtensionRowCount = 24;

  ZrMediaType() = default;
  ZrMediaType(std::string type, std::string subtype);
  ZrMediaType(const ZrMediaType&) = default;
  ZrMediaType& operator=(const ZrMediaType&) = default;
  ~ZrMediaType() override;

  void exchange(ZrRecordExchange& ex) override;

  std::string getType() const { return m_type; }
  std::string getSubtype() const { return m_subtype; }

  // The one shared constant of a known type.
  static const ZrMediaType& known(Known which);
  // The table rows, in the order they are tried.
  static const ExtensionRow* extensionTable(size_t& count);

  // The media type of a file name given with '/' separators.
  static ZrMediaType fromFileName(const std::wstring& name);
  // The media type of a path, whose extension ends at the path's own
  // separator.
  static ZrMediaType fromPath(const ZrPath& path);
  // The media type of an extension ("." included): the first table row it
  // equals ignoring ASCII case, else application/octet-stream.
  static ZrMediaType fromExtension(const std::wstring& extension);

 private:
  std::string m_type;
  std::string m_subtype;
};
