#pragma once
// ZrMessageHeader: the fixed-layout header in front of every protocol
// message, its incremental reader and its dump for log lines.
//
// On the wire (all numbers big-endian):
//   offset  0  u16     tag, always 0x5A52 ("ZR")
//           2  u8      protocol major version of the sender
//           3  u8      protocol minor version of the sender
//           4  u16     m_cbHeader: size of the whole header, options included
//           6  u32     m_cbRecord: size of the body record, 0 for no body
//          10  u64     m_cbFile: file bytes after the body (flag kFileFollows)
//          18  u32     m_channelID
//          22  u32     m_msgID (signed)
//          26  u16     m_iSequence, always 1
//          28  u32     m_flags: kReply, kFileFollows
//          32  string  m_strType (varint byte count, then UTF-8)
//              u32     m_iStatus (signed), string m_strStatus
//              u16     m_iOptCount, then the options: name (string), u32
//                      value length, value bytes; read and skipped, never
//                      written (this side always writes 0 options)
//
// read() is called whenever more bytes may have arrived. It goes through
// four stages (tag, version, sizes, rest), each run once and only when all
// of its bytes are there, so a stream delivered in any pieces parses to the
// same header. Too few bytes is not an error. A wrong tag, a size past its
// bound or a header whose fields do not take exactly m_cbHeader bytes throws
// ZrMessageException of kind kFraming; a tagged header of another protocol
// major version throws it with kind kVersionMismatch.
//
// Thread safety: none; a header belongs to one thread at a time. Copies are
// independent.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "buf/zrserializable.h"
#include "object/zrversion.h"
#include "record/zrrecordlayout.h"

class ZrMessageHeader : public ZrSerializable {
 public:
  static constexpr uint16_t kTag = 0x5A52;

  // Field offsets and widths of the layout above.
  static constexpr uint32_t kTagAt = 0;
  static constexpr uint32_t kTagSize = 2;
  static constexpr uint32_t kMajorAt = 2;
  static constexpr uint32_t kMinorAt = 3;
  static constexpr uint32_t kVersionSize = 2;
  static constexpr uint32_t kHeaderSizeAt = 4;
  static constexpr uint32_t kRecordSizeAt = 6;
  static constexpr uint32_t kFileSizeAt = 10;
  static constexpr uint32_t kSizesSize = 14;
  // Tag, version and sizes: what the first three stages read.
  static constexpr uint32_t kLeadSize = 18;
  static constexpr uint32_t kChannelIdAt = 18;
  static constexpr uint32_t kMsgIdAt = 22;
  static constexpr uint32_t kSequenceAt = 26;
  static constexpr uint32_t kFlagsAt = 28;
  static constexpr uint32_t kTypeAt = 32;
  static constexpr uint32_t kStatusSize = 4;
  static constexpr uint32_t kOptCountSize = 2;
  // Every field but the two strings: the least a header can take.
  static constexpr uint32_t kFixedSize = kTypeAt + kStatusSize + kOptCountSize;
  static_assert(kMajorAt == kTagAt + kTagSize && kHeaderSizeAt == kMajorAt + kVersionSize &&
                kLeadSize == kHeaderSizeAt + kSizesSize && kChannelIdAt == kLeadSize && kFixedSize == 38);

  // Bounds of the sizes a header may carry; a size past one is a framing error.
  // m_cbHeader is 16 bits wide: a header whose texts need more cannot be framed.
  static constexpr uint32_t kMaxHeaderSize = 0xFFFF;
  // The largest record a stream may carry (the record reader's own limit,
  // 256 MiB), and the smallest: a record's own header.
  static constexpr uint32_t kMaxRecordSize = 256u * 1024 * 1024;
  static constexpr uint32_t kMinRecordSize = zr_layout::kHeaderSize;
  // 1 PiB: far beyond any stored file, and far from overflowing the signed
  // 64-bit offsets and counts that file ranges are handled in.
  static constexpr int64_t kMaxFileSize = int64_t{1} << 50;

  // m_flags bits.
  static constexpr uint32_t kReply = 1;
  static constexpr uint32_t kFileFollows = 2;

  // m_iSequence of every header.
  static constexpr uint16_t kSequence = 1;
  // Values of a new or reset header.
  static constexpr wchar_t kUninitializedType[] = L"MSG_TYPE_UNINITIALIZED";
  static constexpr wchar_t kUninitializedStatus[] = L"ERR_DESC_UNINITIALIZED";

  // A reset header.
  ZrMessageHeader();
  // An outgoing header: a reset header with set(...) applied, made without
  // first building the "uninitialized" texts.
  ZrMessageHeader(int32_t channelId, const std::wstring& type, uint32_t flags, int32_t msgId, int32_t status,
                  const std::wstring& statusText);
  ZrMessageHeader(const ZrMessageHeader&) = default;
  ZrMessageHeader& operator=(const ZrMessageHeader&) = default;
  ~ZrMessageHeader() override;

  // Tag 0x5A52, the current protocol version, all sizes 0, channel -1,
  // message id 0, sequence 1, flags 0, the "uninitialized" type and status
  // texts, status 0, no options, nothing read yet.
  void reset();
  // Fills in the fields of an outgoing header and recomputes m_cbHeader;
  // throws ZrMessageException when the texts make it larger than
  // kMaxHeaderSize.
  void set(int32_t channelId, const std::wstring& type, uint32_t flags, int32_t msgId, int32_t status,
           const std::wstring& statusText);
  // kFixedSize plus the encoded sizes of the type and status texts.
  uint32_t computeSize() const;

  // Writes the header with m_cbHeader = computeSize() and no options.
  // Refuses (ZrMessageException, nothing written) a header this side would
  // not accept from a peer: one larger than kMaxHeaderSize, a record size
  // past kMaxRecordSize or a file size outside 0..kMaxFileSize.
  void write(ZrBufPosition& position) const override;
  // Reads what has arrived; see above.
  void read(ZrBufPosition& position) override;

  bool isTagRead() const { return m_tagRead; }
  bool isVersionRead() const { return m_versionRead; }
  bool isSizesRead() const { return m_sizesRead; }
  bool isRestRead() const { return m_restRead; }
  bool isComplete() const { return m_sizesRead && m_restRead; }
  bool isReply() const { return (m_flags & kReply) != 0; }
  bool hasFile() const { return (m_flags & kFileFollows) != 0; }

  // " [otype='ZrMessageHeader.ZrMessage' m_version='5.2' m_channelID='…'
  // … m_iOptCount='0']": every field with its value in single quotes; the
  // channel id, message id and status as unsigned numbers.
  void print(std::wostream& os) const;

  // The wire fields. Only major and minor of the version travel.
  uint16_t m_tag;
  ZrVersion m_version;
  uint16_t m_cbHeader;
  uint32_t m_cbRecord;
  // -1 on a file reply whose size the connection fills in before sending.
  int64_t m_cbFile;
  int32_t m_channelID;
  int32_t m_msgID;
  uint16_t m_iSequence;
  uint32_t m_flags;
  std::wstring m_strType;
  int32_t m_iStatus;
  std::wstring m_strStatus;
  uint16_t m_iOptCount;

 private:
  // reset() but for the two texts.
  void resetNumbers();
  void readRest(ZrBufPosition& position);
  // Fast paths over bytes that lie in one piece; each returns false, having
  // consumed nothing and set no stage, when the bytes are not a header it
  // accepts, so that the staged reader (or the field-by-field writer) does
  // the work and reports any fault.
  bool readLead(const uint8_t* bytes);
  bool readRestInPlace(const uint8_t* bytes, uint32_t size);
  bool writeInOnePiece(ZrBufPosition& position, uint32_t size) const;

  bool m_tagRead;
  bool m_versionRead;
  bool m_sizesRead;
  bool m_restRead;
};

std::wostream& operator<<(std::wostream& os, const ZrMessageHeader& header);
