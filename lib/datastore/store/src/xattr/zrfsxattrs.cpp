#include "xattr/zrfsxattrs.h"

#include <algorithm>
#include <ios>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace {

ZrLogger* xattrLog() {
  static ZrLogger* const logger = zrGetLogger(L"fs.stat.xattr");
  return logger;
}

constexpr uint32_t kHashBlock = 360;

// The name as the hash sees it: its UTF-16 units, low byte first.
std::vector<uint8_t> utf16LeBytes(const std::wstring& name) {
  const std::u16string units = zr::toUtf16(name);
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * units.size());
  for (const char16_t unit : units) {
    bytes.push_back(uint8_t(unit & 0xFF));
    bytes.push_back(uint8_t(unit >> 8));
  }
  return bytes;
}

// A binary value of the bytes (a block of no bytes for an empty attribute).
ZrValue binaryValue(const ZrFsXattrs::Bytes& bytes) {
  static const uint8_t kNoBytes = 0;
  return ZrValue(bytes.empty() ? &kNoBytes : bytes.data(), uint32_t(bytes.size()));
}

}  // namespace

uint32_t xattrHash(const uint8_t* bytes, uint32_t length) {
  uint32_t s1 = 65535;
  uint32_t s2 = 65535;
  while (length > 0) {
    const uint32_t n = std::min(length, kHashBlock);
    for (uint32_t i = 0; i < n; ++i) {
      // Each byte counts as a signed 8-bit value: 0x80..0xFF add -128..-1.
      s1 += uint32_t(int32_t(int8_t(bytes[i])));
      s2 += s1;
    }
    s1 = (s1 & 65535) + (s1 >> 16);
    s2 = (s2 & 65535) + (s2 >> 16);
    bytes += n;
    length -= n;
  }
  return (((s2 & 65535) + (s2 >> 16)) << 16) | ((s1 & 65535) + (s1 >> 16));
}

void ZrFsXattrs::set(const std::wstring& name, const uint8_t* bytes, uint32_t length) {
  if (length == 0 || bytes == nullptr) {
    ZR_LOG_LOC(xattrLog(), ZR_LOG_ERROR, L"trying to set empty xattr at \"" << name << L"\"");
    return;
  }
  m_attributes.insert_or_assign(name, Bytes(bytes, bytes + length));
  m_checksumValid = false;
}

void ZrFsXattrs::set(const std::wstring& name, const Bytes& bytes) { set(name, bytes.data(), uint32_t(bytes.size())); }

bool ZrFsXattrs::remove(const std::wstring& name) {
  if (m_attributes.erase(name) == 0) return false;
  // The cached checksum covered the removed attribute: a save must not carry it.
  m_checksumValid = false;
  return true;
}

const ZrFsXattrs::Bytes* ZrFsXattrs::find(const std::wstring& name) const {
  const auto it = m_attributes.find(name);
  return it == m_attributes.end() ? nullptr : &it->second;
}

uint64_t ZrFsXattrs::getChecksum() {
  if (!m_checksumValid) computeChecksum();
  return m_checksum;
}

void ZrFsXattrs::computeChecksum() {
  uint64_t total = 0;
  for (const auto& [name, bytes] : m_attributes) {
    if (bytes.empty()) continue;
    const std::vector<uint8_t> nameBytes = utf16LeBytes(name);
    const uint32_t key = xattrHash(nameBytes.data(), uint32_t(nameBytes.size()));
    const uint32_t data = xattrHash(bytes.data(), uint32_t(bytes.size()));
    const uint64_t increment = uint64_t(key) * uint64_t(data);
    total += increment;
    ZR_LOG(xattrLog(), ZR_LOG_DEBUG1,
           L"xattr \"" << name << L"\" has key hash " << std::hex << key << L" and data hash " << data
                       << L"; increment hash is " << increment << L" and total hash " << total);
  }
  m_checksum = total;
  m_checksumValid = true;
}

void ZrFsXattrs::exchange(ZrRecordExchange& ex) {
  if (!m_checksumValid) computeChecksum();
  if (ex.isLoading()) {
    load(ex.record());
  } else {
    save(ex.record());
  }
}

void ZrFsXattrs::save(ZrRecord& record) {
  if (record.lookupField(kAttributesField).isValid() || !m_attributes.empty()) {
    ZrRecordField field = record.getField(kAttributesField);
    field.makeRecord(kAttributesTocCapacity);
    ZrRecord sub(ZrRecord::kUnbound);
    field.bindRecord(sub);
    // Fields of attributes that are gone keep their place with the null value,
    // as every map inside a record does.
    const uint32_t used = sub.usedFieldCount();
    for (uint32_t i = 0; i < used; ++i) {
      ZrRecordField existing = sub.fieldAt(i);
      if (!existing.isValid()) continue;
      if (m_attributes.find(zr::utf8ToWideLenient(existing.getName())) == m_attributes.end()) {
        existing.setValue(ZrValue(), ZrRecordField::kKeepFlags);
      }
    }
    // Present attributes: their field (inserted in name order when new) gets the bytes.
    for (const auto& [name, bytes] : m_attributes) {
      const std::string utf8 = zr::wstringToUtf8String(name);
      sub.getField(utf8.c_str()).setValue(binaryValue(bytes), ZrRecordField::kKeepFlags);
    }
  }
  ZrRecordField checksum = record.lookupField(kChecksumField);
  if (checksum.isValid() || m_checksum != 0) record.getField(kChecksumField).setUInt64(m_checksum);
}

void ZrFsXattrs::load(const ZrRecord& record) {
  m_attributes.clear();
  try {
    ZrRecord sub(ZrRecord::kUnbound);
    const ZrRecordField field = record.lookupField(kAttributesField);
    if (field.isValid() && field.bindRecord(sub)) {
      for (ZrRecordFieldIterator it = sub.beginFields(); it.hasNext(); ++it) {
        it.next();
        const ZrRecordField& entry = it.field();
        const int kind = entry.getType();
        // A null field is an attribute that was removed.
        if (kind == ZrValue::kNull) continue;
        if (kind != ZrValue::kBinary) {
          m_attributes.clear();
          break;
        }
        ZrValue value;
        entry.getValue(value);
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        value.getBinary(bytes, length);
        Bytes copy;
        if (length > 0) copy.assign(bytes, bytes + length);
        m_attributes.insert_or_assign(zr::utf8ToWideLenient(entry.getName()), std::move(copy));
      }
    }
  } catch (const ZrException&) {
    // A damaged sub-record loads as no attributes.
    m_attributes.clear();
  }

  uint64_t checksum = 0;
  const ZrRecordField checksumField = record.lookupField(kChecksumField);
  if (!checksumField.isValid() || !checksumField.getUInt64(checksum)) checksum = 0;
  m_checksum = checksum;
  // A record that carries attributes but no checksum gets one computed on next use.
  const bool anyBytes = std::any_of(m_attributes.begin(), m_attributes.end(),
                                    [](const Map::value_type& entry) { return !entry.second.empty(); });
  m_checksumValid = !(checksum == 0 && anyBytes);
}
