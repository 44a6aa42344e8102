#pragma once
// Random relative paths for the benchmarks of path look-ups (the path trie,
// the root folder map): each name one of a fixed list of stems (as a user
// types them, or upper-cased as the engine keys folders) and a number below
// namesPerLevel, names joined by '/'. Drawn from the caller's generator, so
// a seed gives the same paths on every run. Any thread, one generator each.

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace zrbench {

enum class NameCase { kAsTyped, kUpper };

inline constexpr const wchar_t* kPathStems[] = {L"Documents", L"Project-", L"src", L"Photos", L"build.",      L"Notes",
                                                L"Archive",   L"Client_",  L"lib", L"Music",  L"2024-backup", L"tmp"};

inline std::wstring randomName(std::mt19937& random, int namesPerLevel, NameCase nameCase) {
  std::uniform_int_distribution<int> stem(0, static_cast<int>(std::size(kPathStems)) - 1);
  std::uniform_int_distribution<int> suffix(0, namesPerLevel - 1);
  // One expression, as the paths were first drawn: the compiler's order of
  // its two draws is part of which paths a seed gives.
  std::wstring name = kPathStems[stem(random)] + std::to_wstring(suffix(random));
  if (nameCase == NameCase::kUpper) {
    for (wchar_t& c : name) {
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
  }
  return name;
}

// depth names (at least one).
inline std::wstring randomPath(std::mt19937& random, int depth, int namesPerLevel, NameCase nameCase) {
  std::wstring path = randomName(random, namesPerLevel, nameCase);
  for (int level = 1; level < depth; ++level) path += L'/' + randomName(random, namesPerLevel, nameCase);
  return path;
}

}  // namespace zrbench
