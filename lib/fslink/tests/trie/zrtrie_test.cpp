/*
 * Checks the prefix trie by running the same operation on it and on a std::map of the same keys,
 * then comparing the two. The model functions come first and state the folder rules in plain
 * string code: what lies below a key, which ancestor is closest, what a removal or move leaves.
 * Table tests then cover layout, look-ups, removal, moves and iteration, and a seeded random run
 * mixes the operations. Both sides must see the same key, so the model strips a trailing separator
 * itself, while the trie mostly gets the raw key. The expectSame helper ties them together by
 * comparing entries, order, node count and emptiness.
 */
#include "trie/zrtrie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zrtrie_test {
namespace {

using Trie = ZrTrie<int32_t>;
using Model = std::map<std::wstring, int32_t>;
// The trie's no-value. It must differ from the values the tests store, and 0 is one of those, so a
// look-up that finds a stored 0 can be told from one that finds nothing.
constexpr int32_t kNone = -1;

// ---- A std::map of the same keys, and how the trie should look for it ----

std::wstring strip(const std::wstring& key) { return std::wstring(Trie::stripSeparator(key)); }

// Compares characters only and knows nothing of folders: "WORKS" starts with "WORK". Callers that
// mean "below" append '/' to the prefix first.
bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The keys below key, or only the topmost of them.
std::vector<std::pair<std::wstring, int32_t>> modelBelow(const Model& model, const std::wstring& key, bool topmost) {
  std::vector<std::pair<std::wstring, int32_t>> below;
  // The map runs in key order, so an ancestor is met before the keys below it; the topmost filter
  // depends on that.
  for (const auto& entry : model) {
    const std::wstring& k = entry.first;
    // Below the empty key lies each key but itself, with no leading '/' asked for. The key must
    // already be stripped: "A/" would search for "A//" and miss "A/B".
    if (key.empty() ? k.empty() : !startsWith(k, key + L'/')) continue;
    // The ancestor need not be the last key taken: "A-" sorts between "A"
    // and "A/B".
    const auto under = [&k](const auto& taken) { return startsWith(k, taken.first + L'/'); };
    if (topmost && std::any_of(below.begin(), below.end(), under)) continue;
    below.push_back(entry);
  }
  return below;
}

// Value and length of the deepest or first valued ancestor-or-self.
std::pair<int32_t, size_t> modelClosest(const Model& model, const std::wstring& rawKey, ZrTrieClosest flavour) {
  const std::wstring key = strip(rawKey);
  // The lengths at which an ancestor-or-self can end, shortest first. For "WORK/NOTES/OLD" they
  // are 0, 4, 10 and 14; 0 stands for the empty key.
  std::vector<size_t> ends = {0};
  for (size_t i = 1; i < key.size(); ++i) {
    if (key[i] == L'/') ends.push_back(i);
  }
  // For the empty key the 0 already in the list is its own end, so adding it again would only
  // repeat the look-up.
  if (!key.empty()) ends.push_back(key.size());
  std::pair<int32_t, size_t> found = {kNone, 0};
  for (size_t end : ends) {
    const auto it = model.find(key.substr(0, end));
    if (it == model.end()) continue;
    // Later hits are longer and overwrite earlier ones, which leaves the deepest; kFirst stops at
    // the first. A length of 0 is returned both for no hit and for a hit on the empty key, so only
    // the value tells them apart.
    found = {it->second, end};
    if (flavour == ZrTrieClosest::kFirst) break;
  }
  return found;
}

bool modelRemove(Model& model, const std::wstring& rawKey, ZrTrieRemove mode) {
  const std::wstring key = strip(rawKey);
  const auto below = modelBelow(model, key, false);
  const bool withKey = mode == ZrTrieRemove::kWithKey;
  // With nothing below, the result depends on the key itself: kBelowOnly reports false for a
  // valued leaf, and kWithKey reports true only if the key was stored.
  if (below.empty()) return withKey && model.erase(key) == 1;
  for (const auto& entry : below) model.erase(entry.first);
  // The key may hold no value here, as "X" with only "X/Y/Z" stored. The removal still counts,
  // because something below it went.
  if (withKey) model.erase(key);
  return true;
}

bool modelMove(Model& model, const std::wstring& rawSource, const std::wstring& rawDestination) {
  const std::wstring source = strip(rawSource);
  const std::wstring destination = strip(rawDestination);
  // Refuses an empty side, a move onto itself and a move into its own subtree, all after
  // stripping, so "ROOT/A" to "ROOT/A/" is a move onto itself.
  if (source.empty() || destination.empty() || source == destination || startsWith(destination, source + L'/')) {
    return false;
  }
  auto moved = modelBelow(model, source, false);
  if (const auto it = model.find(source); it != model.end()) moved.emplace_back(*it);
  if (moved.empty()) return false;
  // The entries are copies, and all old keys go before any new one is written, since a new key can
  // equal an old one. Moving "A/A" with "A/A/A" to "A" writes "A/A" again; erasing afterwards
  // would lose it.
  for (const auto& entry : moved) model.erase(entry.first);
  // The rest of the key after the source keeps its leading '/': "S/Y/Z" moved from "S" to "D"
  // gives "D" plus "/Y/Z". A key already there takes the moved value; other keys below the
  // destination stay.
  for (const auto& [k, v] : moved) model[destination + k.substr(source.size())] = v;
  return true;
}

// A compressed trie has a node for each key and for each point where two
// keys part (the common prefixes of neighbours in key order), and nothing
// else; the empty trie has its root.
size_t compactNodeCount(const Model& model) {
  // A set, because a parting point may itself be a key or turn up twice. "WORK", "WORK/NOTES" and
  // "WORKS" part at "WORK" both times, which gives three nodes; "AB" and "AC" part at the unstored
  // "A", which also gives three.
  std::set<std::wstring> nodes;
  const std::wstring* previous = nullptr;
  for (const auto& entry : model) {
    nodes.insert(entry.first);
    if (previous != nullptr) {
      size_t common = 0;
      while (common < previous->size() && common < entry.first.size() && (*previous)[common] == entry.first[common]) {
        ++common;
      }
      nodes.insert(entry.first.substr(0, common));
    }
    // Points into the map's own key, which stays put while the map is not changed.
    previous = &entry.first;
  }
  return nodes.empty() ? 1 : nodes.size();
}

// V cannot be deduced from a nested iterator type, so each call names it. The from argument drops
// that many leading characters from each key text.
template <class V>
std::vector<std::pair<std::wstring, V>> contents(typename ZrTrie<V>::Iterator it, ZrTrieNext mode = ZrTrieNext::kAll,
                                                 size_t from = 0) {
  std::vector<std::pair<std::wstring, V>> entries;
  for (; !it.atEnd(); it.next(mode)) entries.emplace_back(it.keyText(from), it.value());
  return entries;
}

// The trie holds exactly the model's keys, in its order, in as few nodes as
// a compressed trie needs.
void expectSame(const Trie& trie, const Model& model) {
  const std::vector<std::pair<std::wstring, int32_t>> expected(model.begin(), model.end());
  EXPECT_EQ(contents<int32_t>(trie.iterate()), expected);
  EXPECT_EQ(trie.nodeCount(), compactNodeCount(model));
  EXPECT_EQ(trie.empty(), model.empty());
}

void fill(Trie& trie, Model& model, const std::vector<std::pair<std::wstring, int32_t>>& entries) {
  // Values must not be kNone: the trie would take that as a removal, while the model would store
  // it as an entry.
  for (const auto& [k, v] : entries) {
    trie.insert(k, v);
    model[strip(k)] = v;
  }
}

bool erase(Trie& trie, const std::wstring& key) {
  Trie::Cursor cursor = trie.descend(key);
  // The descent stops where the stored characters end, so a shorter length means the key is not in
  // the trie. Without this test the erase would act on whatever prefix was reached.
  return cursor.keyLength() == key.size() && trie.eraseValue(cursor);
}

// ---- Layout ----

TEST(ZrTrieTest, SharedPrefixesSplitAndFoldBack) {
  Trie trie(kNone);
  EXPECT_TRUE(trie.empty());
  trie.insert(L"WORK", 1);
  EXPECT_EQ(trie.nodeCount(), 1u);
  trie.insert(L"WORK/NOTES", 0);  // one child under '/'
  EXPECT_EQ(trie.nodeCount(), 2u);
  trie.insert(L"WORKS", 1);  // one child under 'S', nothing split
  EXPECT_EQ(trie.nodeCount(), 3u);

  Trie split(kNone);
  split.insert(L"AB", 1);
  split.insert(L"A", 2);
  // "AB" was one node; the shorter key splits it into "A" with "B" beneath.
  EXPECT_EQ(split.nodeCount(), 2u);
  EXPECT_TRUE(erase(split, L"A"));
  // Without its value "A" has a single child and no reason to exist, so the two nodes join again.
  EXPECT_EQ(split.nodeCount(), 1u);
  EXPECT_TRUE(split.contains(L"AB"));
  EXPECT_FALSE(split.contains(L"A"));

  // A branching point that holds no value is not a key, and erasing there
  // removes nothing.
  split.insert(L"AC", 3);
  EXPECT_FALSE(split.contains(L"A"));
  EXPECT_FALSE(erase(split, L"A"));
  // "A" stays as the point where "AB" and "AC" part, so it counts although it holds no value.
  EXPECT_EQ(split.nodeCount(), 3u);

  // The last key gone leaves the empty root, ready for a key of any shape.
  Trie single(kNone);
  single.insert(L"X/Y", 4);
  EXPECT_TRUE(erase(single, L"X/Y"));
  EXPECT_TRUE(single.empty());
  EXPECT_EQ(single.nodeCount(), 1u);
  single.insert(L"Z", 5);
  EXPECT_TRUE(single.contains(L"Z"));

  // Setting the no-value removes a key; a trailing '/' names the same key.
  trie.insert(L"WORK/NOTES/", kNone);
  EXPECT_FALSE(trie.contains(L"WORK/NOTES"));
  EXPECT_EQ(trie.nodeCount(), 2u);
}

TEST(ZrTrieTest, CursorStepsFollowStoredCharactersOnly) {
  Trie trie(kNone);
  trie.insert(L"WORK/A", 1);
  Trie::Cursor cursor = trie.descend(L"WORKS");
  EXPECT_EQ(cursor.keyLength(), 4u);
  // "WORK/A" is one node, and the cursor has stopped four characters into its label.
  EXPECT_FALSE(cursor.atNodeEnd());
  EXPECT_FALSE(trie.step(cursor, L'S'));  // a failed step moves nothing
  EXPECT_EQ(cursor.keyLength(), 4u);
  EXPECT_FALSE(trie.isPresentAt(cursor));
  ASSERT_TRUE(trie.step(cursor, L'/'));  // something lies below WORK
  ASSERT_TRUE(trie.step(cursor, L'A'));
  EXPECT_TRUE(trie.isPresentAt(cursor));
  EXPECT_EQ(trie.valueAt(cursor), 1);
  EXPECT_EQ(Trie::keyText(cursor, 2), L"RK/A");
  // Starting at the key's full length, 6, is allowed and gives an empty text.
  EXPECT_EQ(Trie::keyText(cursor, 6), L"");
}

// ---- Look-ups ----

TEST(ZrTrieTest, ClosestValueStopsAtFolderBoundaries) {
  Trie trie(kNone);
  for (const auto& [key, value] : std::vector<std::pair<const wchar_t*, int32_t>>{
           {L"WORK", 1}, {L"WORK/NOTES/OLD", 0}, {L"WORK-2", 0}, {L"A\\B", 0}}) {
    trie.insert(key, value);
  }
  // For each key, the expected value and ancestor length in both flavours. "WORK/NOTES/OLDER"
  // falls back to "WORK" with length 4, since "OLD" ends inside a name there and is no ancestor.
  struct Case {
    const wchar_t* key;
    int32_t deepest;
    size_t deepestLength;
    int32_t first;
    size_t firstLength;
  };
  const Case cases[] = {
      {L"WORK/NOTES/A", 1, 4, 1, 4},    {L"WORK/NOTES/OLD/X", 0, 14, 1, 4},
      {L"WORK/NOTES/OLD", 0, 14, 1, 4}, {L"WORK", 1, 4, 1, 4},
      {L"WORK/", 1, 4, 1, 4},           {L"WORKS", kNone, 0, kNone, 0},
      {L"WOR", kNone, 0, kNone, 0},     {L"WORK/NOTES/OLDER", 1, 4, 1, 4},
      {L"WORK-2/X", 0, 6, 0, 6},        {L"A/B", kNone, 0, kNone, 0},  // the name "A\B" is not the folder A's B
      {L"A\\B/C", 0, 3, 0, 3},          {L"", kNone, 0, kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Trie::Closest deepest = trie.closestValue(c.key, ZrTrieClosest::kDeepest);
    EXPECT_EQ(deepest.value, c.deepest);
    EXPECT_EQ(deepest.length, c.deepestLength);
    const Trie::Closest first = trie.closestValue(c.key, ZrTrieClosest::kFirst);
    EXPECT_EQ(first.value, c.first);
    EXPECT_EQ(first.length, c.firstLength);
  }
  // The parent "WORK/NOTES" holds no value, so the search goes on up to "WORK", four characters
  // long.
  EXPECT_EQ(trie.closestParentValue(L"WORK/NOTES/OLD").length, 4u);
  // The only ancestor of "WORK" is the empty key, which is not stored until the next step.
  EXPECT_EQ(trie.closestParentValue(L"WORK").value, kNone);

  // The empty key is everyone's ancestor.
  trie.insert(L"", 7);
  EXPECT_TRUE(trie.contains(L""));
  EXPECT_EQ(trie.closestValue(L"ELSEWHERE").value, 7);
  EXPECT_EQ(trie.closestValue(L"WORK/X", ZrTrieClosest::kFirst).value, 7);
  EXPECT_EQ(trie.closestParentValue(L"WORK").value, 7);
}

// ---- Removal and moves ----

TEST(ZrTrieTest, RemoveSubtree) {
  const std::vector<std::pair<std::wstring, int32_t>> fixture = {{L"WORK", 1},  {L"WORK/A", 0},     {L"WORK/A/B", 0},
                                                                 {L"WORKS", 1}, {L"WORK/NOTES", 0}, {L"X/Y/Z", 0}};
  struct Case {
    const wchar_t* key;
    ZrTrieRemove mode;
    bool removed;
  };
  const Case cases[] = {
      {L"WOR", ZrTrieRemove::kWithKey, false},  // a plain prefix of a label
      {L"WORK/NOTE", ZrTrieRemove::kWithKey, false}, {L"WORK", ZrTrieRemove::kBelowOnly, true},
      {L"WORK", ZrTrieRemove::kWithKey, true},       {L"WORK/A/B", ZrTrieRemove::kBelowOnly, false},
      {L"WORK/A/B", ZrTrieRemove::kWithKey, true},   {L"WORKS/", ZrTrieRemove::kWithKey, true},
      {L"X", ZrTrieRemove::kBelowOnly, true},  // no value of its own, keys below
      {L"X/Y/Z/Q", ZrTrieRemove::kWithKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case starts from a fresh trie and model, so the order of the table does not matter.
    Trie trie(kNone);
    Model model;
    fill(trie, model, fixture);
    EXPECT_EQ(trie.removeSubtree(c.key, c.mode), c.removed);
    // The model is held to the table as well, so a mistake shared by trie and model would still
    // show.
    EXPECT_EQ(modelRemove(model, c.key, c.mode), c.removed);
    expectSame(trie, model);
  }
}

TEST(ZrTrieTest, MoveSubtree) {
  struct Case {
    const wchar_t* name;
    std::vector<std::pair<std::wstring, int32_t>> before;
    const wchar_t* source;
    const wchar_t* destination;
    bool moved;
    // Compared only when the move is expected to succeed; refused cases leave it empty.
    Model after;
  };
  // "ROOT/AX" shares characters with "ROOT/A" but is its sibling, so moving "ROOT/A" must leave it
  // in place.
  const std::vector<std::pair<std::wstring, int32_t>> roots = {
      {L"ROOT", 1}, {L"ROOT/A", 0}, {L"ROOT/A/B", 1}, {L"ROOT/AX", 0}, {L"ROOT/D/E", 0}};
  const Case cases[] = {
      {L"a valued key with what is below it",
       roots,
       L"ROOT/A",
       L"ROOT/C",
       true,
       {{L"ROOT", 1}, {L"ROOT/C", 0}, {L"ROOT/C/B", 1}, {L"ROOT/AX", 0}, {L"ROOT/D/E", 0}}},
      {L"only keys below",
       roots,
       L"ROOT/D/",
       L"OTHER/F",
       true,
       {{L"ROOT", 1}, {L"ROOT/A", 0}, {L"ROOT/A/B", 1}, {L"ROOT/AX", 0}, {L"OTHER/F/E", 0}}},
      {L"onto keys already there",
       {{L"S", 1}, {L"S/X", 0}, {L"S/Y/Z", 0}, {L"D", 0}, {L"D/Y", 1}, {L"D/Y/W", 0}, {L"D/X/Q", 1}},
       L"S",
       L"D",
       true,
       {{L"D", 1}, {L"D/X", 0}, {L"D/X/Q", 1}, {L"D/Y", 1}, {L"D/Y/W", 0}, {L"D/Y/Z", 0}}},
      {L"a folder where two names part, onto a key",
       {{L"S", 1}, {L"S/A-", 0}, {L"S/AB", 0}, {L"D/A", 1}},
       L"S",
       L"D",
       true,
       {{L"D", 1}, {L"D/A", 1}, {L"D/A-", 0}, {L"D/AB", 0}}},
      {L"to an ancestor",
       roots,
       L"ROOT/A/B",
       L"ROOT",
       true,
       {{L"ROOT", 1}, {L"ROOT/A", 0}, {L"ROOT/AX", 0}, {L"ROOT/D/E", 0}}},
      {L"into itself", roots, L"ROOT/A", L"ROOT/A/Q", false, {}},
      {L"onto itself", roots, L"ROOT/A", L"ROOT/A/", false, {}},
      {L"a plain prefix", roots, L"RO", L"X", false, {}},
      {L"a folder holding no key", roots, L"ROOT/D/E/F", L"X", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trie trie(kNone);
    Model model;
    fill(trie, model, c.before);
    EXPECT_EQ(trie.moveSubtree(c.source, c.destination), c.moved);
    EXPECT_EQ(modelMove(model, c.source, c.destination), c.moved);
    if (c.moved) {
      EXPECT_EQ(model, c.after);
    }
    // Runs for refused moves too, where it shows that neither the entries nor the node count
    // changed.
    expectSame(trie, model);
  }
}

// ---- Iteration and dump ----

TEST(ZrTrieTest, IterationOrderAndSkippingBelow) {
  Trie trie(kNone);
  Model model;
  fill(trie, model,
       {{L"R", 1}, {L"R/A", 0}, {L"R/A/X", 0}, {L"R/A-2", 0}, {L"R/B", 1}, {L"R/B/C/D", 0}, {L"RS", 1}, {L"Q", 0}});
  // Key order: '-' sorts before '/', so R/A-2 comes between R/A and R/A/X.
  expectSame(trie, model);
  using Entries = std::vector<std::pair<std::wstring, int32_t>>;
  // The first node below R (where A and B part) holds no value: iteration
  // starts at the first node that does.
  EXPECT_EQ(contents<int32_t>(trie.iterateBelow(L"R"), ZrTrieNext::kAll, 2),
            (Entries{{L"A", 0}, {L"A-2", 0}, {L"A/X", 0}, {L"B", 1}, {L"B/C/D", 0}}));
  // Skipping leaves out what lies below each visited key, and only that.
  EXPECT_EQ(contents<int32_t>(trie.iterateBelow(L"R/"), ZrTrieNext::kSkipBelow, 2),
            (Entries{{L"A", 0}, {L"A-2", 0}, {L"B", 1}}));
  EXPECT_EQ(contents<int32_t>(trie.iterate(), ZrTrieNext::kSkipBelow), (Entries{{L"Q", 0}, {L"R", 1}, {L"RS", 1}}));
  EXPECT_EQ(contents<int32_t>(trie.iterateBelow(L"R/B")), (Entries{{L"R/B/C/D", 0}}));
  // Two stored keys with nothing below them, two absent names, and a path that runs on past a
  // stored key.
  for (const wchar_t* none : {L"RS", L"R/A/X", L"P", L"R/C", L"R/B/C/D/E"}) {
    SCOPED_TRACE(none);
    EXPECT_TRUE(trie.iterateBelow(none).atEnd());
  }

  // Every other key lies below the empty key (a synced volume root).
  trie.insert(L"", 1);
  const Entries all = contents<int32_t>(trie.iterate());
  // The empty key sorts first, so dropping the first entry leaves exactly what lies below it.
  EXPECT_EQ(contents<int32_t>(trie.iterateBelow(L"")), Entries(all.begin() + 1, all.end()));
  EXPECT_EQ(contents<int32_t>(trie.iterate(), ZrTrieNext::kSkipBelow), (Entries{{L"", 1}}));
  EXPECT_TRUE(trie.removeSubtree(L"", ZrTrieRemove::kBelowOnly));
  EXPECT_EQ(contents<int32_t>(trie.iterate()), (Entries{{L"", 1}}));
}

TEST(ZrTrieTest, DumpWritesEveryKeyWithItsValue) {
  // The no-value here is 0, and 65535 is the largest uint16_t, which must be written as a number.
  ZrTrie<uint16_t> queue(0);
  queue.insert(L"B/C", 65535);
  queue.insert(L"A", 2);
  queue.insert(L"B", 3);
  std::wostringstream out;
  EXPECT_EQ(queue.dump(out), 3u);
  // Entries come in key order, not in the order of insertion. Each one brings its own leading line
  // break, so an empty trie writes nothing at all.
  EXPECT_EQ(out.str(), L"\n  \"A\", 2\n  \"B\", 3\n  \"B/C\", 65535");

  ZrTrie<bool> set(false);
  set.insert(L"X", true);
  std::wostringstream setOut;
  EXPECT_EQ(set.dump(setOut), 1u);
  EXPECT_EQ(setOut.str(), L"\n  \"X\", 1");
  std::wostringstream emptyOut;
  EXPECT_EQ(ZrTrie<bool>(false).dump(emptyOut), 0u);
  EXPECT_EQ(emptyOut.str(), L"");
}

// ---- Against a std::map ----

// Random operations on keys made of a few short names, so that keys share
// prefixes, part inside names, continue names with characters that sort
// before and after '/', and hold backslashes.
TEST(ZrTrieTest, RandomOperationsMatchAMap) {
  constexpr int kOperations = 4000;
  // A fixed seed makes a failure repeatable with the same standard library; the distribution's
  // results may differ in another one.
  constexpr uint32_t kSeed = 20261218;
  const std::vector<std::wstring> names = {L"A", L"B", L"AB", L"A-", L"A\\", L"BA0"};
  std::mt19937 random(kSeed);
  // Gives 0 to count - 1. The count must not be 0, as the subtraction would wrap round.
  auto pick = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
  auto randomKey = [&]() {
    if (pick(40) == 0) return std::wstring();
    std::wstring key = names[pick(names.size())];
    // The depth is drawn once and counted down, adding zero to three further names.
    for (size_t depth = pick(4); depth > 0; --depth) key += L'/' + names[pick(names.size())];
    if (pick(8) == 0) key += L'/';
    return key;
  };

  Trie trie(kNone);
  Model model;
  for (int op = 0; op < kOperations; ++op) {
    const std::wstring key = randomKey();
    // Out of 20 kinds, 6 insert, 2 erase through a cursor, 2 remove a subtree, 2 move, 4 look up,
    // 3 iterate and 1 inserts the no-value.
    const size_t kind = pick(20);
    SCOPED_TRACE(testing::Message() << "operation " << op << " kind " << kind << " key "
                                    << std::string(key.begin(), key.end()));
    if (kind < 6) {
      // Values run from 0 to 3 and so never hit the no-value, which has its own branch.
      const int32_t value = static_cast<int32_t>(pick(4));
      trie.insert(key, value);
      model[strip(key)] = value;
    } else if (kind < 8) {
      const std::wstring stripped = strip(key);
      Trie::Cursor cursor = trie.descend(stripped);
      // Erases only where the whole key was matched and a node ends. Such a node may be a mere
      // parting point; then both sides must report that nothing was erased.
      if (cursor.keyLength() == stripped.size() && cursor.atNodeEnd()) {
        EXPECT_EQ(trie.eraseValue(cursor), model.erase(stripped) == 1);
        // The cursor is left at an ancestor's end and still usable.
        EXPECT_EQ(Trie::keyText(cursor), stripped.substr(0, cursor.keyLength()));
        EXPECT_TRUE(cursor.keyLength() < stripped.size() || stripped.empty());
      }
    } else if (kind < 10) {
      const ZrTrieRemove mode = pick(2) == 0 ? ZrTrieRemove::kWithKey : ZrTrieRemove::kBelowOnly;
      EXPECT_EQ(trie.removeSubtree(key, mode), modelRemove(model, key, mode));
    } else if (kind < 12) {
      const std::wstring destination = randomKey();
      EXPECT_EQ(trie.moveSubtree(key, destination), modelMove(model, key, destination));
    } else if (kind < 16) {
      for (ZrTrieClosest flavour : {ZrTrieClosest::kDeepest, ZrTrieClosest::kFirst}) {
        const Trie::Closest closest = trie.closestValue(key, flavour);
        EXPECT_EQ(std::make_pair(closest.value, closest.length), modelClosest(model, key, flavour));
      }
      const Trie::Closest parent = trie.closestParentValue(key);
      EXPECT_EQ(std::make_pair(parent.value, parent.length),
                modelClosest(model, std::wstring(Trie::parentKey(key)), ZrTrieClosest::kDeepest));
      EXPECT_EQ(trie.contains(key), model.count(strip(key)) == 1);
    } else if (kind < 19) {
      const bool topmost = pick(2) == 0;
      EXPECT_EQ(contents<int32_t>(trie.iterateBelow(key), topmost ? ZrTrieNext::kSkipBelow : ZrTrieNext::kAll),
                modelBelow(model, strip(key), topmost));
    } else {
      trie.insert(key, kNone);
      model.erase(strip(key));
    }
    // Runs after look-ups as well, so an operation that wrongly changes the trie is caught at once
    // under its own trace.
    expectSame(trie, model);
    // A failed EXPECT does not end the test. Once trie and model differ, later operations would
    // mostly repeat the same failure, so the run stops at the first.
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace zrtrie_test
