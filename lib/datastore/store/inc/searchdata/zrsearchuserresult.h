#pragma once
// ZrSearchUserResult: the answer to one user search: a page of users (each
// a score and the user's stored record), whether the cluster holds more
// matches, the id of the request answered and an error text (empty on
// success; an error travels with an empty list).
//
// Record: "more" (bool), "users" (list of User), "err" (text) and "id"
// (32-bit), all required; User: "score" (score text, "0.0" when new) and
// "rec" (the user's record, nested), both required.
//
// Thread safety: none; a result belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "object/zrobject.h"
#include "record/zrrecord.h"

class ZrUser;

class ZrSearchUserResult : public ZrObject {
 public:
  class User : public ZrObject {
   public:
    User() = default;
    // The score as its text (floatToScoreText), a copy of the record.
    User(float score, const ZrRecord& record);
    User(const User&) = default;
    User& operator=(const User&) = default;
    ~User() override;

    void exchange(ZrRecordExchange& ex) override;

    // A new user loaded from the record (the record's load may throw).
    std::unique_ptr<ZrUser> getUser() const;
    const std::string& getScore() const { return m_score; }
    const ZrRecord& getRecord() const { return m_rec; }

   private:
    std::string m_score = "0.0";
    ZrRecord m_rec;
  };

  explicit ZrSearchUserResult(int32_t id = 0) : m_id(id) {}
  ZrSearchUserResult(const ZrSearchUserResult&) = default;
  ZrSearchUserResult& operator=(const ZrSearchUserResult&) = default;
  ~ZrSearchUserResult() override;

  void exchange(ZrRecordExchange& ex) override;

  bool getMore() const { return m_more; }
  void setMore(bool more) { m_more = more; }
  int32_t getId() const { return m_id; }
  const std::vector<User>& getUsers() const { return m_users; }
  std::vector<User>& users() { return m_users; }
  const std::wstring& getErr() const { return m_err; }
  void setErr(const std::wstring& err) { m_err = err; }

 private:
  bool m_more = false;
  int32_t m_id = 0;
  std::vector<User> m_users;
  std::wstring m_err;
};
