#pragma once
// ZrAcl: the access list of one principal (everyone, the anonymous caller,
// or one user) in a bucket. For each (collection, vector) it holds an
// element with the permission mask granted now, every bit the element ever
// granted (mask history) and the change id at which it last changed. The
// vector name "self" stands for the collection itself; the local volume
// reads (collection, "self") to decide what a caller may see and since when.
//
// Elements are keyed by the collection's DsId text, "$" and the vector name
// (the collection first, unlike a membership key) and stored in the record
// field "elems" as a map of nested objects. An "elems" field that cannot be
// loaded leaves the list without elements. Lookups never throw: a missing
// element answers 0.
//
// An access list lives at getAclDsId(bucket, principal): the bucket's
// working DsId, then "acl" joined with "_" and the principal's name
// ("public", "anon", or a user id in decimal).
//
// Thread safety: none; an access list belongs to one thread at a time. Live
// instances are counted (ZrClassInstanceCounterT), which is thread-safe.

#include <cstdint>
#include <map>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrobject.h"
#include "text/zrunicode.h"
#include "util/zrclassinstancecounter.h"

class ZrAcl : public ZrDatastoreObject {
 public:
  // Access flags "f" of an access list: readable (4) and writable (8).
  static constexpr uint32_t kAclAccessFlags = 12;
  static constexpr const wchar_t* kSelf = L"self";
  static constexpr const wchar_t* kPublicPrincipal = L"public";
  static constexpr const wchar_t* kAnonPrincipal = L"anon";

  // One element: the rights of the principal on one vector of a collection.
  class AclElem : public ZrObject {
   public:
    AclElem() = default;
    AclElem(const ZrDsId& collection, const std::wstring& vectorName, uint32_t mask, uint32_t maskHistory,
            int64_t updateChid)
        : m_collection(collection),
          m_vectorName(vectorName),
          m_mask(mask),
          m_maskHistory(maskHistory),
          m_updateChid(updateChid) {}
    AclElem(const AclElem&) = default;
    AclElem& operator=(const AclElem&) = default;
    ~AclElem() override;

    // "coll_path", "ref_vec_name", "mask", "mask_history", "update_chid", all required.
    void exchange(ZrRecordExchange& ex) override;

    const ZrDsId& getCollection() const { return m_collection; }
    const std::wstring& getVectorName() const { return m_vectorName; }
    uint32_t getMask() const { return m_mask; }
    uint32_t getMaskHistory() const { return m_maskHistory; }
    int64_t getUpdateChid() const { return m_updateChid; }
    // The key of this element in its access list.
    std::wstring getKey() const { return ZrAcl::elementKey(m_collection, m_vectorName); }

    bool operator==(const AclElem& other) const;

   private:
    ZrDsId m_collection;
    std::wstring m_vectorName;
    uint32_t m_mask = 0;
    uint32_t m_maskHistory = 0;
    int64_t m_updateChid = 0;
  };

  // Keys order as their UTF-8 byte strings (UTF-16 code-unit order).
  using Elements = std::map<std::wstring, AclElem, zr::Utf16Less>;

  ZrAcl();
  ZrAcl(const ZrAcl&) = default;
  ZrAcl& operator=(const ZrAcl&) = default;
  ~ZrAcl() override;

  void exchange(ZrRecordExchange& ex) override;

  // The collection's DsId text, "$" and the vector name.
  static std::wstring elementKey(const ZrDsId& collection, const std::wstring& vectorName);

  // The element's mask, 0 when there is none.
  uint32_t getMask(const ZrDsId& collection, const std::wstring& vectorName) const;
  // The element's mask history, 0 when there is none.
  uint32_t getMaskHistory(const ZrDsId& collection, const std::wstring& vectorName) const;
  // The element's update change id; 0 when there is none (logged at debug2).
  int64_t getUpdateChid(const ZrDsId& collection, const std::wstring& vectorName) const;
  // The element of (collection, vector), or null.
  const AclElem* findElement(const ZrDsId& collection, const std::wstring& vectorName) const;

  // The element map, to be taken out and written back.
  const Elements& getElements() const { return m_elements; }
  void setElements(const Elements& elements) { m_elements = elements; }
  // Inserts or replaces the element under its key.
  void setElement(const AclElem& element) { m_elements.insert_or_assign(element.getKey(), element); }

  // The DsId of a principal's access list in the bucket: for kPublicPrincipal,
  // kAnonPrincipal, or a user given by id.
  static ZrDsId getAclDsId(int32_t bucket, const std::wstring& principal);
  static ZrDsId getAclDsId(int32_t bucket, uint32_t userId);

  // Live ZrAcl instances in the process.
  static int64_t liveCount() { return ZrClassInstanceCounterT<ZrAcl>::count(); }

 private:
  Elements m_elements;
  ZrClassInstanceCounterT<ZrAcl> m_counter;
};
