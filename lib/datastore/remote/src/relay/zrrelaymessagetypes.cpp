#include "relay/zrrelaymessagetypes.h"

#include <cwchar>

namespace zr_relay {

const RequestKind* findRequestKind(const wchar_t* type) {
  if (type == nullptr) return nullptr;
  for (const RequestKind& kind : kRequestKinds) {
    if (std::wcscmp(kind.type, type) == 0) return &kind;
  }
  return nullptr;
}

}  // namespace zr_relay
