#pragma once
// ZrTaskQueue: a queue of tasks in task order (due time, priority, sequence)
// linked through fields inside the tasks, so queueing allocates nothing.
// Tasks equal in due time and priority form a run, chained in the order they
// arrived (sequence numbers only grow); the first task of each run sits in an
// ordered tree. Appending to a run and taking the first task cost constant
// time; only a new run costs a tree insertion. The producer end (the last
// task of the last run, kept here) and the consumer end (the first task) are
// separate, so threads adding and taking tasks touch different tasks. A task
// can be in one manager queue and one group queue at a time. The queue never
// deletes a task.
//
// Thread safety: none of its own; the manager's lock guards every queue.

#include <boost/intrusive/set.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "task/zrtask.h"

template <ZrTaskHook ZrTask::*Hook, ZrTaskLinks ZrTask::*Links>
class ZrTaskQueue {
 public:
  ZrTaskQueue() = default;
  ZrTaskQueue(const ZrTaskQueue&) = delete;
  ZrTaskQueue& operator=(const ZrTaskQueue&) = delete;
  ~ZrTaskQueue() { clear(); }

  bool empty() const { return m_size == 0; }
  size_t size() const { return m_size; }
  bool contains(const ZrTask* task) const { return (task->*Links).queued; }
  ZrTask* first() const { return m_runs.empty() ? nullptr : const_cast<ZrTask*>(&*m_runs.begin()); }

  // Inserts a task whose sequence is higher than that of every queued task.
  void insert(ZrTask* task) {
    if (m_runs.empty() || lastKeyBefore(task)) {
      startRun(task, true);
    } else if (sameKeyAsLast(task)) {
      appendToLast(task);
    } else {
      auto it = m_runs.find(*task);
      if (it != m_runs.end()) {
        append(&*it, task);
      } else {
        startRun(task, false);
      }
    }
    ++m_size;
  }

  void erase(ZrTask* task) {
    ZrTaskLinks& links = L(task);
    if (links.head) {
      const bool isLast = task == lastHead();
      if (!links.next) {
        m_runs.erase(m_runs.iterator_to(*task));
        if (isLast) {
          m_lastTail = m_runs.empty() ? nullptr : L(lastHead()).runTail;
          if (!m_runs.empty()) rememberLastKey(lastHead());
        }
      } else {
        ZrTask* next = links.next;
        m_runs.replace_node(m_runs.iterator_to(*task), *next);
        ZrTaskLinks& nextLinks = L(next);
        nextLinks.prev = nullptr;
        nextLinks.head = true;
        if (!isLast) nextLinks.runTail = links.runTail;
      }
    } else {
      L(links.prev).next = links.next;
      if (links.next) {
        L(links.next).prev = links.prev;
      } else if (task == m_lastTail) {
        m_lastTail = links.prev;
      } else {
        // The last task of an earlier run: its first task keeps the tail.
        ZrTask* head = links.prev;
        while (!L(head).head) head = L(head).prev;
        L(head).runTail = links.prev;
      }
    }
    links = ZrTaskLinks();
    --m_size;
  }

  ZrTask* popFirst() {
    ZrTask* task = first();
    erase(task);
    return task;
  }

  void clear() {
    while (!m_runs.empty()) {
      ZrTask* task = &*m_runs.begin();
      m_runs.erase(m_runs.begin());
      while (task) {
        ZrTask* next = L(task).next;
        L(task) = ZrTaskLinks();
        task = next;
      }
    }
    m_lastTail = nullptr;
    m_size = 0;
  }

  // The tasks in queue order.
  std::vector<ZrTask*> snapshot() const {
    std::vector<ZrTask*> tasks;
    tasks.reserve(m_size);
    for (const ZrTask& head : m_runs) {
      for (ZrTask* task = const_cast<ZrTask*>(&head); task; task = L(task).next) tasks.push_back(task);
    }
    return tasks;
  }

 private:
  using Runs = boost::intrusive::set<ZrTask, boost::intrusive::member_hook<ZrTask, ZrTaskHook, Hook>,
                                     boost::intrusive::compare<ZrTaskKeyOrder>,
                                     boost::intrusive::constant_time_size<false>>;

  static ZrTaskLinks& L(ZrTask* task) { return task->*Links; }

  // The last run's due time and priority are kept here, so adding to the
  // end reads no queued task: the first task of that run is often the one a
  // worker is taking out at the same moment.
  void rememberLastKey(const ZrTask* head) {
    m_lastDueNs = head->m_dueNs;
    m_lastPriority = head->m_priority;
  }
  bool lastKeyBefore(const ZrTask* task) const {
    if (m_lastDueNs != task->m_dueNs) return m_lastDueNs < task->m_dueNs;
    return m_lastPriority > task->m_priority;
  }
  bool sameKeyAsLast(const ZrTask* task) const {
    return m_lastDueNs == task->m_dueNs && m_lastPriority == task->m_priority;
  }
  ZrTask* lastHead() const { return const_cast<ZrTask*>(&*m_runs.rbegin()); }

  void startRun(ZrTask* task, bool last) {
    ZrTaskLinks& links = L(task);
    links = ZrTaskLinks();
    links.runTail = task;
    links.head = true;
    links.queued = true;
    if (last) {
      // The run that was last keeps its tail in its first task from now on.
      if (!m_runs.empty()) L(lastHead()).runTail = m_lastTail;
      m_runs.insert(m_runs.end(), *task);
      m_lastTail = task;
      rememberLastKey(task);
    } else {
      m_runs.insert(*task);
    }
  }

  void appendToLast(ZrTask* task) {
    ZrTaskLinks& links = L(task);
    links = ZrTaskLinks();
    links.prev = m_lastTail;
    links.queued = true;
    L(m_lastTail).next = task;
    m_lastTail = task;
  }

  void append(ZrTask* head, ZrTask* task) {
    const bool isLast = head == lastHead();
    ZrTask* tail = isLast ? m_lastTail : L(head).runTail;
    ZrTaskLinks& links = L(task);
    links = ZrTaskLinks();
    links.prev = tail;
    links.queued = true;
    L(tail).next = task;
    if (isLast) {
      m_lastTail = task;
    } else {
      L(head).runTail = task;
    }
  }

  Runs m_runs;
  size_t m_size = 0;
  // The last task of the last run, and that run's key.
  ZrTask* m_lastTail = nullptr;
  int64_t m_lastDueNs = 0;
  int32_t m_lastPriority = 0;
};
