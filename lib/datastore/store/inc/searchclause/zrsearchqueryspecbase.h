#pragma once
// The bases of the search specifications: what a search request asks the
// search cluster for, as a tree of objects with record forms (so they travel
// inside the request and the relay's messages) that render themselves into
// the cluster's JSON query language.
//
//   ZrSearchQuerySpecBase     the index the specification applies to ("f" the
//                             file and folder index, "u" the user index,
//                             empty when not known)
//   ZrSearchQuerySpec         a query: selects and scores documents; renders a
//                             query clause and, when filterable, a filter clause
//   ZrSearchQueryFilterSpec   a filter: selects without scoring
//
// A clause is one JSON member without the enclosing braces ("term":{...}).
// Rendering first checks isValid and throws ZrSearchQueryException "<class>
// is not valid" (not logged) when it is false; texts, field names and
// numbers are written by ZrSearchJson, so nothing a specification holds can
// change the structure of the JSON. Constructors and adders validate what
// they are given; records that are loaded are not validated (isValid is
// what rendering checks).
//
// Thread safety: none; a specification belongs to one thread at a time
// (rendering may build and cache the objects of a combinator's operands).

#include <memory>
#include <string>

#include "object/zrobject.h"

class ZrSearchQuerySpecBase : public ZrObject {
 public:
  ~ZrSearchQuerySpecBase() override;

  virtual std::wstring getIndexTypeName() const = 0;
  virtual bool isValid() const = 0;

  // The registered type name of the object's class, as messages name it.
  std::wstring getClassName() const;

 protected:
  ZrSearchQuerySpecBase() = default;
  ZrSearchQuerySpecBase(const ZrSearchQuerySpecBase&) = default;
  ZrSearchQuerySpecBase& operator=(const ZrSearchQuerySpecBase&) = default;

  // Throws ZrSearchQueryException with invalidText() unless isValid.
  void requireValid() const;
  // "<class> is not valid".
  virtual std::wstring invalidText() const;
};

class ZrSearchQuerySpec : public ZrSearchQuerySpecBase {
 public:
  ~ZrSearchQuerySpec() override;

  virtual std::unique_ptr<ZrSearchQuerySpec> clone() const = 0;
  virtual bool isFilterable() const = 0;

  // The query clause.
  std::string toQueryString() const;
  void appendQueryString(std::string& out) const;
  // The filter clause; empty, without a validity check, when the
  // specification is not filterable.
  std::string toFilterString() const;
  void appendFilterString(std::string& out) const;

 protected:
  ZrSearchQuerySpec() = default;
  ZrSearchQuerySpec(const ZrSearchQuerySpec&) = default;
  ZrSearchQuerySpec& operator=(const ZrSearchQuerySpec&) = default;

  // The clauses of a valid specification.
  virtual void writeQuery(std::string& out) const = 0;
  // The query clause unless overridden (what most filterable queries give).
  virtual void writeFilter(std::string& out) const { writeQuery(out); }
};

class ZrSearchQueryFilterSpec : public ZrSearchQuerySpecBase {
 public:
  ~ZrSearchQueryFilterSpec() override;

  virtual std::unique_ptr<ZrSearchQueryFilterSpec> clone() const = 0;

  std::string toFilterString() const;
  void appendFilterString(std::string& out) const;

 protected:
  ZrSearchQueryFilterSpec() = default;
  ZrSearchQueryFilterSpec(const ZrSearchQueryFilterSpec&) = default;
  ZrSearchQueryFilterSpec& operator=(const ZrSearchQueryFilterSpec&) = default;

  virtual void writeFilter(std::string& out) const = 0;
};
