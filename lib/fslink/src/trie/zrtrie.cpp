#include "trie/zrtrie.h"

// The exclusion trie's states, the local exclusion set's flags and the scan
// queue's sequence numbers.
template class ZrTrie<int32_t>;
template class ZrTrie<bool>;
template class ZrTrie<uint16_t>;
