#pragma once
// What the specification sources of this folder share: the copy of an owned
// member specification, the bool clause of the bool query and the bool
// filter, and the list of filter operands of the or- and and-filters. Only
// the files of this folder include it. Plain functions; the caller's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A copy of an owned specification member; null stays null.
template <class T>
std::unique_ptr<T> zrCloneSearchSpec(const std::unique_ptr<T>& spec) {
  return spec ? spec->clone() : nullptr;
}

// The items of a JSON list of clauses, each in braces and separated by ",":
// writeItem(out, i) appends item i's clause and returns false to leave the
// item out (with its braces and separator). An item that writes nothing is
// left out when dropEmpty is set and written as {} otherwise.
template <class WriteItem>
void zrAppendSearchClauseList(std::string& out, size_t count, bool dropEmpty, WriteItem&& writeItem) {
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    const size_t mark = out.size();
    if (!first) out += ',';
    out += '{';
    const size_t inner = out.size();
    if (!writeItem(out, i) || (dropEmpty && out.size() == inner)) {
      out.resize(mark);
      continue;
    }
    out += '}';
    first = false;
  }
}

// The bool clause: "bool":{ then the parts present, separated by ",":
// "must":{...}, "must_not":{...} and, when shouldCount is not 0,
// "should":[...],"minimum_number_should_match":<n>; then }. Empty when no
// part is present. writeShould(out, i) as for zrAppendSearchClauseList
// (items that write nothing stay as {}).
template <class WriteMust, class WriteNot, class WriteShould>
void zrAppendSearchBoolClause(std::string& out, bool hasMust, WriteMust&& writeMust, bool hasNot, WriteNot&& writeNot,
                              size_t shouldCount, WriteShould&& writeShould, int32_t minShould) {
  if (!hasMust && !hasNot && shouldCount == 0) return;
  out += "\"bool\":{";
  bool first = true;
  if (hasMust) {
    out += "\"must\":{";
    writeMust(out);
    out += '}';
    first = false;
  }
  if (hasNot) {
    if (!first) out += ',';
    out += "\"must_not\":{";
    writeNot(out);
    out += '}';
    first = false;
  }
  if (shouldCount != 0) {
    if (!first) out += ',';
    out += "\"should\":[";
    zrAppendSearchClauseList(out, shouldCount, false, writeShould);
    out += "],\"minimum_number_should_match\":";
    out += std::to_string(minShould);
  }
  out += '}';
}
