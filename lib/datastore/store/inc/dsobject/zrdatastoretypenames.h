#pragma once
// The type paths of the datastore's record types that code outside those
// types' own classes tests records against (ZrObjectType::isA), each written
// once. Constants only: any thread.

namespace zr_type_name {

inline constexpr wchar_t kDatastoreObject[] = L"ZrDatastoreObject";
inline constexpr wchar_t kAcl[] = L"ZrAcl";
inline constexpr wchar_t kCollection[] = L"ZrCollection";
inline constexpr wchar_t kFileGroup[] = L"ZrFileGroup";

}  // namespace zr_type_name
