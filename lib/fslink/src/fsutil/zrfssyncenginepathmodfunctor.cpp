/*
 * Changes a path by a key: the key's leading characters pick a modifier from a fixed table, and a
 * key whose prefix is not in it leaves the path as it was.
 */
#include "fsutil/zrfssyncenginepathmodfunctor.h"

#include <map>
#include <memory>

namespace {

using PathModifierMap = std::map<std::wstring, std::unique_ptr<ZrFsSyncEnginePathModFunctor>>;

const PathModifierMap& pathModifiers() {
  // Built on first use and never deleted, so it outlasts static destruction.
  static const PathModifierMap* const s_modifiers = [] {
    auto* modifiers = new PathModifierMap();
    (*modifiers)[ZrFsSyncEnginePathModResourceFork::kKeyPrefix] = std::make_unique<ZrFsSyncEnginePathModResourceFork>();
    return modifiers;
  }();
  return *s_modifiers;
}

}  // namespace

void applyPathModifier(std::wstring& path, const std::wstring& key) {
  const PathModifierMap& modifiers = pathModifiers();
  // A key shorter than the prefix length is looked up whole.
  const auto found = modifiers.find(key.substr(0, ZrFsSyncEnginePathModFunctor::kKeyPrefixLength));
  if (found != modifiers.end()) found->second->modify(path);
}
