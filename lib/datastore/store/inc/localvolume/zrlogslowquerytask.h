#pragma once
// ZrLogSlowQueryTask: reports a query execution that is still running. An
// execution puts the first one into its reporter group, due one second
// later; each run logs at info on "datastore.slow_query_logger"
// "Slow Query still running after <n> second(s): ", a line break and the
// query's description, and schedules a copy for n + 1 one second later. The
// execution drops the group when it ends, and the reports stop with it.
//
// Thread safety: built on the executing thread, run on the group's pool;
// the description is its own copy.

#include <chrono>
#include <cstdint>
#include <string>

#include "task/zrtask.h"

class ZrAuthToken;
class ZrQuery;
class ZrDueTaskTimer;
class ZrTaskGroup;

class ZrLogSlowQueryTask : public ZrTask {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  // The first report (n = 1) of the query run with the token.
  ZrLogSlowQueryTask(ZrDueTaskTimer& timer, ZrTaskGroup* group, const ZrQuery& query, const ZrAuthToken& token);
  ZrLogSlowQueryTask(ZrDueTaskTimer& timer, ZrTaskGroup* group, std::wstring description, int32_t seconds);

  // Five lines: name, auth_tok, path, chid and test_count, each indented.
  static std::wstring describe(const ZrQuery& query, const ZrAuthToken& token);

  void execute() override;

  int32_t getSeconds() const { return m_seconds; }

 private:
  ZrDueTaskTimer& m_timer;
  ZrTaskGroup* const m_group;
  const std::wstring m_description;
  const int32_t m_seconds;
};
