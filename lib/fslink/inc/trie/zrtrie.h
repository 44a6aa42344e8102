#pragma once
// ZrTrie: a compressed character trie (a radix tree) over path texts, with at
// most one value per key. Keys are paths whose components are joined by '/';
// the look-ups that matter stop only at component boundaries, so "WORK" is an
// ancestor of "WORK/NOTES" but not of "WORKS" nor of "WORK\NOTES" (a
// backslash is an ordinary name character). Shared prefixes are stored once;
// a look-up costs one child search per branching point and one character
// comparison per label character, and builds no text.
//
// It holds the roots and excluded folders of a watched volume (signed states,
// no value -1), the excluded folders of a local exclusion set (booleans, no
// value false) and the scanner's queue of due folders (16-bit sequence
// numbers, no value 0). Each instance fixes its "no value": a key is present
// when it holds any other value.
//
// Operations that take a key drop one trailing '/' from it; descend takes its
// characters as they stand. The keys below a key are those that continue it
// with '/'; the empty key (a volume's own root) lies above every other key,
// for look-ups, iteration and removal alike.
//
// Takes no lock and logs nothing: the owner runs every whole operation (a
// look-up, a change, an iteration) under its own lock. Cursors and iterators
// stay valid until the trie changes, except the cursor an operation is handed
// and says it leaves valid.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Which valued ancestor closestValue reports.
enum class ZrTrieClosest {
  kDeepest,  // the last one on the key's path (the key itself if it is present)
  kFirst,    // the first one met from the root
};

// Whether removeSubtree removes the key's own value as well.
enum class ZrTrieRemove { kBelowOnly, kWithKey };

// Whether an iterator's next step enters the entries below the current one.
enum class ZrTrieNext { kAll, kSkipBelow };

template <class V>
class ZrTrie {
  struct Node;

 public:
  static constexpr wchar_t kSeparator = L'/';

  class Iterator;

  // A position in the trie: a prefix of some stored key (or of a key's
  // label), reached by descend and step.
  class Cursor {
   public:
    Cursor() = default;
    // The number of key characters before the position.
    size_t keyLength() const { return m_offset + m_position; }
    // Whether the position is the end of a node: where a value may sit and a
    // child may branch off.
    bool atNodeEnd() const { return m_node != nullptr && m_position == m_node->label.size(); }

   private:
    friend class ZrTrie;
    friend class Iterator;
    Cursor(Node* node, size_t offset, size_t position) : m_offset(offset), m_position(position), m_node(node) {}

    size_t m_offset = 0;    // key characters before the node's label
    size_t m_position = 0;  // characters of the node's label consumed
    Node* m_node = nullptr;
  };

  // What closestValue found: the value (the no-value when none) and the
  // length of the key's part that holds it.
  struct Closest {
    V value;
    size_t length;
  };

  // Walks the valued nodes of a subtree in pre-order (a node, then its
  // children in ascending character order), which is ascending key order.
  // value and keyText are for a position, not the end.
  class Iterator {
   public:
    bool atEnd() const { return m_cursor.m_node == nullptr; }
    V value() const { return m_cursor.m_node->value; }
    size_t keyLength() const { return m_cursor.keyLength(); }
    const Cursor& cursor() const { return m_cursor; }
    // The current key from the character index from on.
    std::wstring keyText(size_t from = 0) const { return ZrTrie::keyText(m_cursor, from); }
    // Moves to the next valued node. kSkipBelow leaves out the entries below
    // the current one (the keys that continue it with '/'); keys that merely
    // continue its last name ("WORK-2" beside "WORK") are still visited.
    void next(ZrTrieNext mode = ZrTrieNext::kAll) {
      advance(mode == ZrTrieNext::kSkipBelow);
      while (!atEnd() && m_cursor.m_node->value == m_noValue) advance(false);
    }

   private:
    friend class ZrTrie;
    Iterator(Node* top, size_t offset, V noValue)
        : m_top(top), m_cursor(top, offset, top == nullptr ? 0 : top->label.size()), m_noValue(noValue) {
      if (!atEnd() && top->value == m_noValue) next();
    }
    void advance(bool skipBelow);

    Node* m_top;
    Cursor m_cursor;
    V m_noValue;
    // Ancestors-or-self of the current node whose separator child is left
    // out, outermost first.
    std::vector<Node*> m_skipping;
  };

  explicit ZrTrie(V noValue) : m_noValue(noValue), m_root(std::make_unique<Node>(noValue)) {}
  ~ZrTrie() { destroy(std::move(m_root)); }
  ZrTrie(const ZrTrie&) = delete;
  ZrTrie& operator=(const ZrTrie&) = delete;

  V noValue() const { return m_noValue; }
  // No key at all: the root has no label, no value and no children.
  bool empty() const { return isBare(m_root.get()); }
  // The nodes held, valued or not; for audits and tests of the layout.
  size_t nodeCount() const;

  // Follows the characters as far as they go.
  Cursor descend(std::wstring_view chars) const;
  // Advances the cursor by c; false (the cursor unchanged) when no key
  // continues with c there.
  bool step(Cursor& cursor, wchar_t c) const;
  bool isPresentAt(const Cursor& cursor) const { return cursor.atNodeEnd() && cursor.m_node->value != m_noValue; }
  // The value at the cursor; the no-value unless the cursor is at a node end.
  V valueAt(const Cursor& cursor) const { return cursor.atNodeEnd() ? cursor.m_node->value : m_noValue; }
  // Whether the key holds a value.
  bool contains(std::wstring_view key) const;

  // Sets the key's value, overwriting one it holds. Setting the no-value
  // removes the key's value.
  void insert(std::wstring_view key, V value);

  // The value of the key or of its nearest valued ancestor on a component
  // boundary ("" is everyone's ancestor), by the flavour.
  Closest closestValue(std::wstring_view key, ZrTrieClosest flavour = ZrTrieClosest::kDeepest) const;
  // The deepest valued ancestor of the key's parent (the key cut at its last
  // '/'; a key with none has the empty key as its parent).
  Closest closestParentValue(std::wstring_view key) const { return closestValue(parentKey(key)); }

  // Removes the value at the cursor, which must be at a node end (false
  // otherwise, nothing changed), and folds away nodes left without a value
  // and with fewer than two children. Returns whether a value was removed.
  // The cursor is left valid at the end of the parent's key, or at the
  // start of the root when the root was erased.
  bool eraseValue(Cursor& cursor);
  // Makes the cursor's position a leaf holding value: the node's children go
  // with all below them and its label is cut at the cursor. The cursor is
  // left valid at the node's end. Returns whether anything was removed.
  // Given the no-value it leaves a bare leaf for backstep or eraseValue to
  // fold away.
  bool truncate(Cursor& cursor, V value);
  // Removes the character just before the cursor, which must stand at the
  // end of a leaf (false otherwise, and at the root's start): the leaf's
  // last label character, or at an empty label the leaf itself, the cursor
  // then standing at the parent's end.
  bool backstep(Cursor& cursor);

  // Removes every key below key (key + '/' ..., every other key for the
  // empty key), and with kWithKey the key's own value. True when anything
  // below was removed or the key's own value went; false (nothing changed)
  // when nothing lies below the key and its own value did not go (it has
  // none, or kBelowOnly was asked).
  bool removeSubtree(std::wstring_view key, ZrTrieRemove mode);
  // Moves the key's value and every key below it to destination, keeping
  // the names below. Where the destination holds keys already, the moved
  // values win and the others stay. False (nothing changed) when the source
  // or the destination is empty, or the source is equal to the destination,
  // an ancestor of it, or holds neither a value nor keys below it.
  bool moveSubtree(std::wstring_view source, std::wstring_view destination);

  // Every valued key, in ascending key order.
  Iterator iterate() const { return Iterator(m_root.get(), 0, m_noValue); }
  // The valued keys below key (key + '/' ..., every other key for the empty
  // key), in ascending key order; empty when there are none.
  Iterator iterateBelow(std::wstring_view key) const;

  // The key's characters from index from up to the cursor; empty when from
  // is at or past the cursor's key length.
  static std::wstring keyText(const Cursor& cursor, size_t from = 0);
  // Each valued key in key order as a line end, two blanks, the quoted key,
  // ", " and the value in decimal. Returns the number of keys written.
  size_t dump(std::wostream& out) const;

  // The key without one trailing '/'.
  static std::wstring_view stripSeparator(std::wstring_view key) {
    if (!key.empty() && key.back() == kSeparator) key.remove_suffix(1);
    return key;
  }
  // The key cut at its last '/' (after dropping a trailing one); empty when
  // it has none.
  static std::wstring_view parentKey(std::wstring_view key) {
    key = stripSeparator(key);
    const size_t last = key.rfind(kSeparator);
    return last == std::wstring_view::npos ? std::wstring_view() : key.substr(0, last);
  }

 private:
  // A node's key is its parent's key, its branching character and its
  // label; the root's key is its label. Only the root may be bare (no label,
  // value or children), and every other node holds a value or at least two
  // children.
  struct Node {
    explicit Node(V noValue) : value(noValue) {}
    std::wstring label;
    V value;
    std::map<wchar_t, std::unique_ptr<Node>> children;
    Node* parent = nullptr;
    wchar_t branch = 0;  // the character the parent holds this node under
  };

  bool isBare(const Node* node) const {
    return node->label.empty() && node->value == m_noValue && node->children.empty();
  }
  static void link(Node* parent, wchar_t branch, std::unique_ptr<Node> child);
  // Puts replacement in node's place (its parent's entry or the root) and
  // hands node back.
  std::unique_ptr<Node> replace(Node* node, std::unique_ptr<Node> replacement);
  // Folds node into its only child, which takes its place.
  void mergeIntoChild(Node* node);
  // The node whose end is key, made by splitting a label or adding a leaf
  // where needed; a new node holds no value.
  Node* ensureNode(std::wstring_view key);
  // Deletes a subtree without recursion, however deep it is.
  static void destroy(std::unique_ptr<Node> node);

  const V m_noValue;
  std::unique_ptr<Node> m_root;
};

// ---- Implementation ----

template <class V>
size_t ZrTrie<V>::nodeCount() const {
  size_t count = 0;
  std::vector<const Node*> pending{m_root.get()};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    ++count;
    for (const auto& entry : node->children) pending.push_back(entry.second.get());
  }
  return count;
}

template <class V>
typename ZrTrie<V>::Cursor ZrTrie<V>::descend(std::wstring_view chars) const {
  Node* node = m_root.get();
  size_t offset = 0;
  size_t at = 0;
  while (true) {
    const std::wstring& label = node->label;
    size_t matched = 0;
    while (matched < label.size() && at < chars.size() && label[matched] == chars[at]) ++matched, ++at;
    if (matched < label.size() || at == chars.size()) return Cursor(node, offset, matched);
    const auto child = node->children.find(chars[at]);
    if (child == node->children.end()) return Cursor(node, offset, matched);
    offset += label.size() + 1;
    ++at;
    node = child->second.get();
  }
}

template <class V>
bool ZrTrie<V>::step(Cursor& cursor, wchar_t c) const {
  Node* node = cursor.m_node;
  if (cursor.m_position < node->label.size()) {
    if (node->label[cursor.m_position] != c) return false;
    ++cursor.m_position;
    return true;
  }
  const auto child = node->children.find(c);
  if (child == node->children.end()) return false;
  cursor = Cursor(child->second.get(), cursor.m_offset + node->label.size() + 1, 0);
  return true;
}

template <class V>
bool ZrTrie<V>::contains(std::wstring_view key) const {
  key = stripSeparator(key);
  const Cursor cursor = descend(key);
  return cursor.keyLength() == key.size() && isPresentAt(cursor);
}

template <class V>
void ZrTrie<V>::insert(std::wstring_view key, V value) {
  key = stripSeparator(key);
  if (value == m_noValue) {
    Cursor cursor = descend(key);
    if (cursor.keyLength() == key.size() && isPresentAt(cursor)) eraseValue(cursor);
    return;
  }
  ensureNode(key)->value = value;
}

template <class V>
typename ZrTrie<V>::Node* ZrTrie<V>::ensureNode(std::wstring_view key) {
  const Cursor cursor = descend(key);
  Node* node = cursor.m_node;
  const size_t position = cursor.m_position;
  const std::wstring_view rest = key.substr(cursor.keyLength());
  if (position < node->label.size()) {
    // Split: the first part of the label takes the node's place, the node
    // keeps the part after the split character and hangs below it.
    auto upper = std::make_unique<Node>(m_noValue);
    upper->label.assign(node->label, 0, position);
    Node* split = upper.get();
    std::unique_ptr<Node> lower = replace(node, std::move(upper));
    const wchar_t branch = lower->label[position];
    lower->label.erase(0, position + 1);
    link(split, branch, std::move(lower));
    if (rest.empty()) return split;
    auto leaf = std::make_unique<Node>(m_noValue);
    leaf->label.assign(rest.substr(1));
    Node* made = leaf.get();
    link(split, rest[0], std::move(leaf));
    return made;
  }
  if (rest.empty()) return node;
  if (isBare(node)) {  // the root of an empty trie
    node->label.assign(rest);
    return node;
  }
  auto leaf = std::make_unique<Node>(m_noValue);
  leaf->label.assign(rest.substr(1));
  Node* made = leaf.get();
  link(node, rest[0], std::move(leaf));
  return made;
}

template <class V>
typename ZrTrie<V>::Closest ZrTrie<V>::closestValue(std::wstring_view key, ZrTrieClosest flavour) const {
  key = stripSeparator(key);
  const Node* node = m_root.get();
  // The empty key lies above every key.
  Closest result{node->label.empty() ? node->value : m_noValue, 0};
  if (flavour == ZrTrieClosest::kFirst && result.value != m_noValue) return result;
  size_t at = 0;
  while (true) {
    const std::wstring& label = node->label;
    if (key.size() - at < label.size() || key.compare(at, label.size(), label) != 0) return result;
    at += label.size();
    if (node->value != m_noValue && (at == key.size() || key[at] == kSeparator)) {
      result = Closest{node->value, at};
      if (flavour == ZrTrieClosest::kFirst) return result;
    }
    if (at == key.size()) return result;
    const auto child = node->children.find(key[at]);
    if (child == node->children.end()) return result;
    node = child->second.get();
    ++at;
  }
}

template <class V>
void ZrTrie<V>::link(Node* parent, wchar_t branch, std::unique_ptr<Node> child) {
  child->parent = parent;
  child->branch = branch;
  parent->children[branch] = std::move(child);
}

template <class V>
std::unique_ptr<typename ZrTrie<V>::Node> ZrTrie<V>::replace(Node* node, std::unique_ptr<Node> replacement) {
  Node* parent = node->parent;
  replacement->parent = parent;
  replacement->branch = node->branch;
  std::unique_ptr<Node>& slot = parent == nullptr ? m_root : parent->children.find(node->branch)->second;
  std::unique_ptr<Node> old = std::move(slot);
  slot = std::move(replacement);
  return old;
}

template <class V>
void ZrTrie<V>::mergeIntoChild(Node* node) {
  auto only = node->children.begin();
  std::unique_ptr<Node> child = std::move(only->second);
  node->children.erase(only);
  child->label = node->label + child->branch + child->label;
  replace(node, std::move(child));  // node goes here
}

template <class V>
bool ZrTrie<V>::eraseValue(Cursor& cursor) {
  if (!cursor.atNodeEnd()) return false;
  Node* node = cursor.m_node;
  const bool removed = node->value != m_noValue;
  Node* parent = node->parent;
  if (parent == nullptr) {
    if (node->children.empty()) {
      node->label.clear();
      node->value = m_noValue;
    } else if (node->children.size() == 1) {
      mergeIntoChild(node);
    } else {
      node->value = m_noValue;
    }
    cursor = Cursor(m_root.get(), 0, 0);
    return removed;
  }
  const size_t parentLength = parent->label.size();
  const size_t parentOffset = cursor.m_offset - 1 - parentLength;
  // Where the parent's end is once the tree is tidy: the parent itself, or
  // the child it is folded into, whose label then begins with the parent's.
  Node* end = parent;
  if (node->children.empty()) {
    parent->children.erase(node->branch);
    if (parent->value == m_noValue && parent->children.size() == 1) {
      end = parent->children.begin()->second.get();
      mergeIntoChild(parent);
    }
  } else if (node->children.size() == 1) {
    mergeIntoChild(node);
  } else {
    node->value = m_noValue;
  }
  cursor = Cursor(end, parentOffset, parentLength);
  return removed;
}

template <class V>
bool ZrTrie<V>::truncate(Cursor& cursor, V value) {
  Node* node = cursor.m_node;
  const bool removed = !node->children.empty() || cursor.m_position < node->label.size();
  for (auto& entry : node->children) destroy(std::move(entry.second));
  node->children.clear();
  node->label.resize(cursor.m_position);
  node->value = value;
  return removed;
}

template <class V>
bool ZrTrie<V>::backstep(Cursor& cursor) {
  Node* node = cursor.m_node;
  if (!cursor.atNodeEnd() || !node->children.empty()) return false;
  if (cursor.m_position > 0) {
    node->label.pop_back();
    --cursor.m_position;
    return true;
  }
  Node* parent = node->parent;
  if (parent == nullptr) return false;
  cursor = Cursor(parent, cursor.m_offset - 1 - parent->label.size(), parent->label.size());
  parent->children.erase(node->branch);
  return true;
}

template <class V>
bool ZrTrie<V>::removeSubtree(std::wstring_view key, ZrTrieRemove mode) {
  key = stripSeparator(key);
  if (key.empty()) {
    // Everything but the empty key's own value lies below it.
    Node* root = m_root.get();
    const V own = root->label.empty() ? root->value : m_noValue;
    const bool anyBelow = !root->children.empty() || !root->label.empty();
    const bool removed = anyBelow || (mode == ZrTrieRemove::kWithKey && own != m_noValue);
    for (auto& entry : root->children) destroy(std::move(entry.second));
    root->children.clear();
    root->label.clear();
    root->value = mode == ZrTrieRemove::kWithKey ? m_noValue : own;
    return removed;
  }
  Cursor cursor = descend(key);
  if (cursor.keyLength() != key.size()) return false;
  Cursor below = cursor;
  if (step(below, kSeparator)) {
    // Everything after the separator goes, then the separator; below is
    // then at the key's end again, on a node with nothing under that end.
    truncate(below, m_noValue);
    backstep(below);
    if (mode == ZrTrieRemove::kWithKey || !isPresentAt(below)) eraseValue(below);
    return true;
  }
  if (mode != ZrTrieRemove::kWithKey || !isPresentAt(cursor)) return false;
  eraseValue(cursor);
  return true;
}

template <class V>
bool ZrTrie<V>::moveSubtree(std::wstring_view source, std::wstring_view destination) {
  source = stripSeparator(source);
  destination = stripSeparator(destination);
  if (source.empty() || destination.empty() || source == destination) return false;
  if (destination.size() > source.size() && destination.substr(0, source.size()) == source &&
      destination[source.size()] == kSeparator) {
    return false;
  }
  Cursor cursor = descend(source);
  if (cursor.keyLength() != source.size()) return false;
  std::wstring target(destination);
  std::vector<std::unique_ptr<Node>> kept;
  V value = m_noValue;
  if (isPresentAt(cursor)) {
    // The source's own node moves its value; only what hangs below it by
    // the separator comes along (its other children are other names).
    Node* node = cursor.m_node;
    const auto below = node->children.find(kSeparator);
    if (below != node->children.end()) {
      kept.push_back(std::move(below->second));
      node->children.erase(below);
    }
    value = node->value;
  } else {
    // Everything below the source lies under the node the separator leads
    // into; its key continues the destination the same way.
    if (!step(cursor, kSeparator)) return false;
    Node* node = cursor.m_node;
    target += kSeparator;
    target.append(node->label, cursor.m_position);
    cursor.m_position = node->label.size();
    for (auto& entry : node->children) kept.push_back(std::move(entry.second));
    node->children.clear();
    value = node->value;
  }
  eraseValue(cursor);

  Node* top = ensureNode(target);
  if (value != m_noValue) top->value = value;
  struct Pending {
    Node* parent;
    std::wstring parentKey;
    std::unique_ptr<Node> node;
  };
  std::vector<Pending> pending;
  for (auto& node : kept) pending.push_back(Pending{top, target, std::move(node)});
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    const wchar_t branch = next.node->branch;
    if (next.parent->children.count(branch) == 0) {
      link(next.parent, branch, std::move(next.node));
      continue;
    }
    // The place is taken: the moved node's key is made there and its
    // children are brought below it the same way.
    std::wstring key = next.parentKey + branch + next.node->label;
    Node* place = ensureNode(key);
    if (next.node->value != m_noValue) place->value = next.node->value;
    for (auto& entry : next.node->children) pending.push_back(Pending{place, key, std::move(entry.second)});
  }
  return true;
}

template <class V>
typename ZrTrie<V>::Iterator ZrTrie<V>::iterateBelow(std::wstring_view key) const {
  key = stripSeparator(key);
  if (key.empty()) {
    Iterator all = iterate();
    if (!all.atEnd() && all.keyLength() == 0) all.next();  // past the empty key itself
    return all;
  }
  Cursor cursor = descend(key);
  if (cursor.keyLength() != key.size() || !step(cursor, kSeparator)) return Iterator(nullptr, 0, m_noValue);
  return Iterator(cursor.m_node, cursor.m_offset, m_noValue);
}

template <class V>
void ZrTrie<V>::Iterator::advance(bool skipBelow) {
  Node* node = m_cursor.m_node;
  size_t offset = m_cursor.m_offset;
  if (skipBelow && m_cursor.keyLength() == 0) {  // the empty key: all the rest lies below
    m_cursor = Cursor();
    return;
  }
  if (skipBelow) m_skipping.push_back(node);
  auto first = node->children.begin();
  if (first != node->children.end() && first->first == kSeparator && !m_skipping.empty() && m_skipping.back() == node) {
    ++first;
  }
  if (first != node->children.end()) {
    Node* child = first->second.get();
    m_cursor = Cursor(child, offset + node->label.size() + 1, child->label.size());
    return;
  }
  // No child to enter: on to the next sibling of the nearest ancestor that
  // has one, without leaving the subtree.
  while (true) {
    if (!m_skipping.empty() && m_skipping.back() == node) m_skipping.pop_back();
    if (node == m_top) break;
    Node* parent = node->parent;
    auto sibling = parent->children.upper_bound(node->branch);
    if (sibling != parent->children.end() && sibling->first == kSeparator && !m_skipping.empty() &&
        m_skipping.back() == parent) {
      ++sibling;
    }
    if (sibling != parent->children.end()) {
      Node* next = sibling->second.get();
      m_cursor = Cursor(next, offset, next->label.size());
      return;
    }
    offset -= parent->label.size() + 1;
    node = parent;
  }
  m_cursor = Cursor();
}

template <class V>
std::wstring ZrTrie<V>::keyText(const Cursor& cursor, size_t from) {
  const size_t length = cursor.keyLength();
  if (from >= length) return std::wstring();
  std::wstring text(length, L'\0');
  const Node* node = cursor.m_node;
  size_t start = cursor.m_offset;
  size_t take = cursor.m_position;
  while (true) {
    text.replace(start, take, node->label, 0, take);
    if (node->parent == nullptr || start <= from) break;
    text[start - 1] = node->branch;
    node = node->parent;
    take = node->label.size();
    start -= take + 1;
  }
  return text.substr(from);
}

template <class V>
size_t ZrTrie<V>::dump(std::wostream& out) const {
  size_t count = 0;
  for (Iterator it = iterate(); !it.atEnd(); it.next()) {
    out << L"\n  \"" << it.keyText() << L"\", " << static_cast<long long>(it.value());
    ++count;
  }
  return count;
}

template <class V>
void ZrTrie<V>::destroy(std::unique_ptr<Node> node) {
  std::vector<std::unique_ptr<Node>> pending;
  pending.push_back(std::move(node));
  while (!pending.empty()) {
    std::unique_ptr<Node> next = std::move(pending.back());
    pending.pop_back();
    if (next == nullptr) continue;
    for (auto& entry : next->children) pending.push_back(std::move(entry.second));
  }
}

// The instances the engine uses are compiled once, in zrtrie.cpp.
extern template class ZrTrie<int32_t>;
extern template class ZrTrie<bool>;
extern template class ZrTrie<uint16_t>;
