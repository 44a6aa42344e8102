/*
 * Logs that a query is still running, then schedules a successor that will log the same with a
 * higher count. The query and token are turned into text when the first task is made, so the later
 * tasks carry only that text and need neither object.
 */
#include "localvolume/zrlogslowquerytask.h"

#include <memory>

#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrquery.h"
#include "task/zrduetasktimer.h"

namespace {

ZrLogger* slowQueryLog() {
  // Looked up once, at the first use, and shared by all tasks.
  static ZrLogger* const log = zrGetLogger(L"datastore.slow_query_logger");
  return log;
}

}  // namespace

ZrLogSlowQueryTask::ZrLogSlowQueryTask(ZrDueTaskTimer& timer, ZrTaskGroup* group, const ZrQuery& query,
                                       const ZrAuthToken& token)
    : ZrLogSlowQueryTask(timer, group, describe(query, token), 1) {}

ZrLogSlowQueryTask::ZrLogSlowQueryTask(ZrDueTaskTimer& timer, ZrTaskGroup* group, std::wstring description,
                                       int32_t seconds)
    : m_timer(timer), m_group(group), m_description(std::move(description)), m_seconds(seconds) {}

std::wstring ZrLogSlowQueryTask::describe(const ZrQuery& query, const ZrAuthToken& token) {
  std::wstring text;
  text += L"    name: " + query.getName() + L"\n";
  text += L"    auth_tok: " + token.toString() + L"\n";
  text += L"    path: " + query.getPath().getPath() + L"\n";
  text += L"    chid: " + std::to_wstring(query.getChidMin()) + L"\n";
  text += L"    test_count: " + std::to_wstring(query.getTestSpecCount());
  return text;
}

void ZrLogSlowQueryTask::execute() {
  ZR_LOG(slowQueryLog(), ZR_LOG_INFO,
         L"Slow Query still running after " << m_seconds << L" second(s): \n"
                                            << m_description);
  // The count is passed along and not measured: the first task reports 1, its successor 2, then 3,
  // each due kInterval after the previous one ran.
  m_timer.schedule(m_group, std::make_unique<ZrLogSlowQueryTask>(m_timer, m_group, m_description, m_seconds + 1),
                   m_timer.clock().now() + kInterval);
}
