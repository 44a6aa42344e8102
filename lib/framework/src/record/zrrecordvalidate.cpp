// Parsing and validation: the header of a serialized record, and the walk
// over its tree that checks every block before anything else reads it.

#include <cstring>
#include <memory>
#include <vector>

#include "buf/zrbuf.h"
#include "buf/zrdatablock.h"
#include "log/zrlog.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordlayout.h"
#include "record/zrrecordversion.h"
#include "zrblockheader.h"
#include "zrrecordinternal.h"

namespace {

using zr_block::BlockFault;
using zr_block::knownHeader;
using zr_block::knownType;
using zr_block::u32;

// Per offset: 0 not seen; 0xFF a structural block (record, TOC, field)
// already reached; else the deepest depth at which the block validated. (Not
// a character type, so its stores are not taken to change the bytes.)
enum class Seen : uint8_t {};
constexpr Seen kStructural = Seen(0xFF);
// Buffers up to this size keep their marks on the stack.
constexpr uint32_t kSeenOnStack = 2048;

struct ValidateContext {
  const ZrContigBuf& buf;
  Seen* seen;
  // The end of the block reached last for the first time, and whether some
  // block began before the end of the one reached before it. Packing lays
  // blocks out in the order validation reaches them, and blocks reached in
  // order lie apart; any others are checked by requireApart.
  uint32_t lastEnd = 0;
  uint32_t outOfOrder = 0;
};

// Notes a block reached for the first time.
__attribute__((always_inline)) inline void noteFirstVisit(ValidateContext& ctx, uint32_t offset, uint32_t end) {
  ctx.outOfOrder |= uint32_t(offset < ctx.lastEnd);
  ctx.lastEnd = end;
}

// Byte-wise unsigned comparison of two 0-terminated texts (as strcmp).
inline int compareText(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) ++x, ++y;
  return int(*x) - int(*y);
}

// The validation of one block and, through its slots, of everything below
// it. kFast takes the usual shapes (a value block without slots, a field
// block of 16 bytes) by their short paths, validateChild and validateField,
// which apply the rules of validate() in the same order; without kFast every
// block goes through validate() (zrValidateBlockGeneric).
template <bool kFast>
void validate(ValidateContext& ctx, uint32_t offset, uint32_t depth);

void validateField(ValidateContext& ctx, const uint8_t* d, uint32_t n, uint32_t offset, uint32_t depth);

// Validates the child block at offset. The value blocks of the usual
// shape are taken in line (most children are), the rest by a call.
template <bool kFast>
void validateOtherChild(ValidateContext& ctx, const uint8_t* d, uint32_t n, uint32_t offset, uint32_t depth);

template <bool kFast>
__attribute__((always_inline)) inline void validateChild(ValidateContext& ctx, const uint8_t* d, uint32_t n,
                                                         uint32_t offset, uint32_t depth) {
  if constexpr (kFast) {
    if (offset < n && d[offset] < zr_layout::kVarintOneByteLimit && d[offset] >= zr_layout::kMinBlockContent &&
        uint64_t(offset) + 1 + d[offset] <= n && depth <= ZrRecord::kMaxDepth &&
        d[offset + zr_layout::kShortSlotCountAt] == 0 &&
        d[offset + zr_layout::kShortTypeAt] > ZrRecord::kRevisionBlock) {
      // Size, type and a one-byte slot count inside the buffer: a value.
      Seen& seen = ctx.seen[offset];
      const uint32_t was = uint32_t(seen);
      const bool first = was == 0;
      ctx.outOfOrder |= uint32_t(first & (offset < ctx.lastEnd));
      ctx.lastEnd = first ? offset + 1 + d[offset] : ctx.lastEnd;
      if (depth > was) seen = Seen(depth);
      return;
    }
  }
  validateOtherChild<kFast>(ctx, d, n, offset, depth);
}

template <bool kFast>
void validateOtherChild(ValidateContext& ctx, const uint8_t* d, uint32_t n, uint32_t offset, uint32_t depth) {
  if constexpr (kFast) {
    if (offset < n && d[offset] < zr_layout::kVarintOneByteLimit && d[offset] >= zr_layout::kMinBlockContent &&
        uint64_t(offset) + 1 + d[offset] <= n && depth <= ZrRecord::kMaxDepth) {
      // Size, type and a one-byte slot count all lie inside the buffer.
      const uint8_t type = d[offset + zr_layout::kShortTypeAt];
      const uint8_t slots = d[offset + zr_layout::kShortSlotCountAt];
      if (d[offset] == zr_layout::kFieldBlockContent && type == ZrRecord::kFieldBlock &&
          slots == zr_layout::kFieldSlotCount) {
        validateField(ctx, d, n, offset, depth);
        return;
      }
    }
  }
  validate<kFast>(ctx, offset, depth);
}

// A field block of the usual shape (three slots and the flags byte), inside
// the buffer and not too deep: what validate() does for it.
void validateField(ValidateContext& ctx, const uint8_t* d, uint32_t n, uint32_t offset, uint32_t depth) {
  Seen& seen = ctx.seen[offset];
  if (seen != Seen(0)) zrFailRecord(L"invalid record: block is referenced twice");
  seen = kStructural;
  noteFirstVisit(ctx, offset, offset + zr_layout::kFieldBlockSize);
  const uint32_t name = u32(d + offset + zr_layout::kFieldNameAt);
  const uint32_t data = u32(d + offset + zr_layout::kFieldDataAt);
  const uint32_t revision = u32(d + offset + zr_layout::kFieldRevisionAt);
  if (name) validateChild<true>(ctx, d, n, name, depth + 1);
  if (data) validateChild<true>(ctx, d, n, data, depth + 1);
  if (revision) validateChild<true>(ctx, d, n, revision, depth + 1);
  if (name == 0) zrFailRecord(L"invalid record: field has no name block");
  if (data == 0) zrFailRecord(L"invalid record: field has no data block");
  if (revision && knownType(d, revision) != ZrRecord::kRevisionBlock)
    zrFailRecord(L"invalid record: revision block is not the correct type");
}

// The TOC's used slots hold fields named in strictly ascending order, its
// unused slots are 0. Its slots have been validated.
template <bool kFast>
void validateTocFields(const uint8_t* d, const ZrBlockHeader& toc, uint32_t used) {
  const char* previous = nullptr;
  for (uint32_t i = 0; i < toc.slotCount; ++i) {
    const uint32_t field = u32(d + toc.slots + zr_layout::kSlotSize * i);
    if (i >= used) {
      if (field != 0) zrFailRecord(L"invalid record: unused toc field is non-zero");
      continue;
    }
    if (field == 0) zrFailRecord(L"invalid record: used toc field is zero");
    if (knownType(d, field) != ZrRecord::kFieldBlock)
      zrFailRecord(L"invalid record: field block is not the correct type");
    // A valid field block has a name block, itself valid; only the text's
    // end is not known yet. The name is the text of its own block: a name
    // block must end in its 0 byte, or the name would run on into whatever
    // block follows and change when the record is packed.
    const uint32_t nameBlock = u32(d + knownHeader(d, field).slots + zr_layout::kSlotSize * zr_layout::kFieldNameSlot);
    uint32_t nameStart, nameEnd;
    if (kFast && d[nameBlock] < zr_layout::kVarintOneByteLimit &&
        d[nameBlock + zr_layout::kShortSlotCountAt] == zr_layout::kValueSlotCount) {
      // A short head without slots.
      nameStart = nameBlock + zr_layout::kShortHeadSize;
      nameEnd = nameBlock + 1 + d[nameBlock];
    } else {
      const ZrBlockHeader name = knownHeader(d, nameBlock);
      nameStart = name.payload;
      nameEnd = name.end;
    }
    if (nameStart >= nameEnd || d[nameEnd - 1] != 0) zrFailRecord(L"invalid record: field name is not terminated");
    const char* text = reinterpret_cast<const char*>(d + nameStart);
    if (previous && compareText(text, previous) <= 0) zrFailRecord(L"invalid record: fields are out of order");
    previous = text;
  }
}

template <bool kFast>
void validate(ValidateContext& ctx, uint32_t offset, uint32_t depth) {
  const ZrContigBuf& buf = ctx.buf;
  const uint8_t* const d = buf.data();
  const uint32_t n = buf.size();
  if (offset >= n) zrFailRecord(L"invalid record: bad block offset");
  ZrBlockHeader b;
  BlockFault fault;
  const uint8_t content = d[offset];
  if (kFast && content >= zr_layout::kMinBlockContent && content < zr_layout::kVarintOneByteLimit &&
      uint64_t(offset) + 1 + content <= n &&
      d[offset + zr_layout::kShortSlotCountAt] < zr_layout::kVarintOneByteLimit &&
      d[offset + zr_layout::kShortSlotCountAt] <= (content - zr_layout::kMinBlockContent) / zr_layout::kSlotSize) {
    // A one-byte size and slot count, the slots inside the block: the
    // header decode() reads, read in place.
    b.type = d[offset + zr_layout::kShortTypeAt];
    b.slotCount = d[offset + zr_layout::kShortSlotCountAt];
    b.slots = offset + zr_layout::kShortHeadSize;
    b.payload = b.slots + zr_layout::kSlotSize * b.slotCount;
    b.end = offset + 1 + content;
    fault = BlockFault::kNone;
  } else {
    fault = zr_block::decode(d, n, offset, b);
  }
  // The size first, then the depth, then the rest of the header.
  switch (fault) {
    case BlockFault::kSizePastEnd:
      zrFailPastEnd();
    case BlockFault::kSizeTooLarge:
      zrFailRecord(L"invalid record: bad block size");
    case BlockFault::kEndPastEnd:
      zrFailRecord(L"invalid record: bad block offset or size");
    default:
      break;
  }
  if (depth > ZrRecord::kMaxDepth) zrFailRecord(L"invalid record: block depth is too deep");
  switch (fault) {
    case BlockFault::kNone:
      break;
    case BlockFault::kSlotCountPastEnd:
      zrFailPastEnd();
    default:
      zrFailRecord(L"invalid record: bad block size");
  }
  const bool structural = b.type >= ZrRecord::kRecordBlock && b.type <= ZrRecord::kFieldBlock;
  Seen& seen = ctx.seen[offset];
  const bool first = seen == Seen(0);
  if (structural) {
    // Records, TOCs and fields belong to exactly one parent; a block reached
    // twice would make every walk over the tree exponential or endless.
    if (!first) zrFailRecord(L"invalid record: block is referenced twice");
    seen = kStructural;
  } else if (!first && depth <= uint32_t(seen)) {
    return;  // shared value or revision block, already validated at least this deep
  }
  if (first) noteFirstVisit(ctx, offset, b.end);
  for (uint32_t at = b.slots; at != b.payload; at += zr_layout::kSlotSize) {
    const uint32_t child = u32(d + at);
    if (child) validateChild<kFast>(ctx, d, n, child, depth + 1);
  }
  // Every non-zero slot now points at a block that passed validation.
  const uint32_t payloadLength = b.end - b.payload;
  switch (b.type) {
    case ZrRecord::kRecordBlock: {
      if (b.slotCount < zr_layout::kRecordSlotCount) zrFailRecord(L"invalid record: bad record subblock count");
      const uint32_t toc = u32(d + b.slots + zr_layout::kSlotSize * zr_layout::kRecordTocSlot);
      if (toc == 0) zrFailRecord(L"invalid record: record has no toc block");
      if (knownType(d, toc) != ZrRecord::kTocBlock) zrFailRecord(L"invalid record: toc block is not the correct type");
      // The type path is the text of its own block, as a field name is: it
      // must end in its 0 byte there, or it would run on into whatever block
      // follows and read differently once the record is packed.
      const uint32_t type = u32(d + b.slots + zr_layout::kSlotSize * zr_layout::kRecordTypeSlot);
      if (type != 0) {
        const ZrBlockHeader typeBlock = knownHeader(d, type);
        if (typeBlock.payload >= typeBlock.end || d[typeBlock.end - 1] != 0) {
          zrFailRecord(L"invalid record: object type is not terminated");
        }
      }
      break;
    }
    case ZrRecord::kTocBlock: {
      if (payloadLength < zr_layout::kTocUsedCountSize) zrFailRecord(L"invalid record: bad toc block size");
      const uint32_t used = u32(d + b.payload);
      if (used > b.slotCount) zrFailRecord(L"invalid record: bad toc used field count");
      validateTocFields<kFast>(d, b, used);
      break;
    }
    case ZrRecord::kFieldBlock: {
      if (b.slotCount < zr_layout::kFieldSlotCount) zrFailRecord(L"invalid record: bad field subblock count");
      if (payloadLength < zr_layout::kFieldFlagsSize) zrFailRecord(L"invalid record: bad field block size");
      const uint8_t* slots = d + b.slots;
      if (u32(slots + zr_layout::kSlotSize * zr_layout::kFieldNameSlot) == 0)
        zrFailRecord(L"invalid record: field has no name block");
      if (u32(slots + zr_layout::kSlotSize * zr_layout::kFieldDataSlot) == 0)
        zrFailRecord(L"invalid record: field has no data block");
      const uint32_t revision = u32(slots + zr_layout::kSlotSize * zr_layout::kFieldRevisionSlot);
      if (revision && knownType(d, revision) != ZrRecord::kRevisionBlock)
        zrFailRecord(L"invalid record: revision block is not the correct type");
      break;
    }
    case ZrRecord::kRevisionBlock: {
      // Each of the four numbers takes at least a byte, and all must lie
      // inside the block: bytes of a following block would change the
      // revision when the record is packed.
      if (payloadLength < zr_layout::kRevisionNumberCount) zrFailRecord(L"invalid record: bad revision block size");
      uint32_t p = b.payload;
      for (uint32_t i = 0; i < zr_layout::kRevisionNumberCount; ++i) buf.readVarint(p);
      if (p > b.end) zrFailRecord(L"invalid record: bad revision block size");
      break;
    }
    default:
      break;
  }
  if (!structural && depth > uint32_t(seen)) seen = Seen(depth);
}

// The blocks reached from the root lie apart. Edits rewrite the slots and
// flags of records, TOCs and fields in place: a block lying over one of them
// (a name, a type, a value) would change with it, and so would what packing
// copies of it, which validation might then refuse. Every writer lays its
// blocks one after the other. Run when the blocks were not reached in
// order (ValidateContext); seen marks where every block reached begins.
void requireApart(const uint8_t* d, const Seen* seen, uint32_t n) {
  uint32_t at = 0;
  while (at < n) {
    if (seen[at] == Seen(0)) {
      ++at;  // a gap: rare in packed records, which end one block where the next begins
      continue;
    }
    const uint32_t end = knownHeader(d, at).end;
    // No other block starts inside this one.
    uint32_t i = at + 1;
    for (; i + sizeof(uint64_t) <= end; i += sizeof(uint64_t)) {
      uint64_t marks;
      std::memcpy(&marks, seen + i, sizeof marks);
      if (marks != 0) zrFailRecord(L"invalid record: blocks overlap");
    }
    for (; i < end; ++i) {
      if (seen[i] != Seen(0)) zrFailRecord(L"invalid record: blocks overlap");
    }
    at = end;
  }
}

template <bool kFast>
void validateTree(const ZrContigBuf& buffer, uint32_t offset, uint32_t depth) {
  Seen small[kSeenOnStack];
  std::vector<Seen> large;
  Seen* seen = small;
  if (buffer.size() <= kSeenOnStack) {
    std::memset(small, 0, buffer.size());
  } else {
    large.assign(buffer.size(), Seen(0));
    seen = large.data();
  }
  ValidateContext ctx{buffer, seen};
  validate<kFast>(ctx, offset, depth);
  // Every reader takes the root for a record block and goes through its TOC
  // slot: a root of any other type would send them into whatever bytes lie
  // where its slots would be.
  if (knownType(buffer.data(), offset) != ZrRecord::kRecordBlock)
    zrFailRecord(L"invalid record: root is not a record block");
  if (ctx.outOfOrder) requireApart(buffer.data(), seen, buffer.size());
}

}  // namespace

void zrValidateBlockGeneric(const ZrContigBuf& buffer, uint32_t offset, uint32_t depth) {
  validateTree<false>(buffer, offset, depth);
}

void ZrRecord::validateBlock(const ZrContigBuf& buffer, uint32_t offset, uint32_t depth) {
  validateTree<true>(buffer, offset, depth);
}

void ZrRecord::read(ZrBufPosition& position) {
  const uint32_t total = ZrBuf::readU32(position);
  if (total < zr_layout::kTotalLengthSize || total > kMaxRecordSize) zrFailRecord(L"invalid record: bad size");
  const uint32_t rest = total - zr_layout::kTotalLengthSize;
  // Nothing is reserved for bytes the stream does not hold.
  if (rest > position.remaining()) ZR_THROW(zrRecordLogger(), ZrIoException(L"Incomplete Read"));
  auto buf = std::make_shared<ZrContigBuf>();
  buf->reserve(total);
  buf->appendU32(total);
  ZrBuf::readExact(position, buf->appendUninitialized(rest), rest);
  parse(true, std::move(buf));
}

void ZrRecord::parse(bool validate, std::shared_ptr<ZrContigBuf> buffer) {
  if (!buffer || buffer->size() < kHeaderSize) zrFailRecord(L"invalid record: bad size");
  const ZrContigBuf& buf = *buffer;
  if (buf.readU32At(zr_layout::kTotalLengthAt) < kHeaderSize) zrFailRecord(L"invalid record: bad size");
  const uint8_t* d = buf.data();
  if (std::memcmp(d + zr_layout::kTagAt, zr_layout::kTag, zr_layout::kTagSize) != 0)
    zrFailRecord(L"invalid record: bad tag");
  const uint8_t major = d[zr_layout::kMajorAt], minor = d[zr_layout::kMinorAt];
  if (major != ZrRecordVersion::majorNumber()) {
    ZR_THROW(zrRecordLogger(), ZrIncompatibleVersionException(L"record", major, minor, ZrRecordVersion::majorNumber(),
                                                              ZrRecordVersion::minorNumber()));
  }
  const uint32_t root = buf.readU32At(zr_layout::kRootAt);
  // Validation comes before the type is read, so damaged bytes are reported
  // by the validation rules rather than by whichever read meets them first.
  if (validate) validateBlock(buf, root, kRootDepth);
  // Everything that can throw happens before this record changes.
  ZrObjectType type;
  zrLoadRecordType(buf, root, type);
  m_holder = ZrRecordHolderRef::make(std::move(buffer));
  m_root = root;
  m_level = 0;
  m_objectType = std::move(type);
}

void ZrRecord::parseDataBlock(bool validate, ZrDataBlock* block) {
  std::unique_ptr<ZrDataBlock> owned(block);
  auto buf = std::make_shared<ZrContigBuf>();
  if (owned) {
    if (owned->size() > UINT32_MAX || owned->capacity() > UINT32_MAX) zrFailRecord(L"invalid record: bad size");
    if (owned->owns()) {
      const auto size = uint32_t(owned->size());
      const auto capacity = uint32_t(owned->capacity());
      buf->attach(owned->release(), size, capacity);
    } else {
      buf->reallocate(uint32_t(owned->size()));
      buf->appendBytes(owned->begin(), uint32_t(owned->size()));
    }
  }
  parse(validate, std::move(buf));
}
