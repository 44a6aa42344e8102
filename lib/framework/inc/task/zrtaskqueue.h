#pragma once
// ZrTaskQueue: a queue of tasks in task order (due time, priority, sequence)
// linked through two pointers inside each task. The queue gives each task it
// takes in the next sequence number (from 1).
//
// Nearly every task has neither delay nor priority: those wait in a plain
// list, in the order they came, and queueing them allocates nothing. The
// other tasks form runs of equal due time and priority, chained in the order
// they came (sequence numbers only grow); each run has a small node in an
// ordered tree, made when the run starts and freed when it empties. The runs
// with a higher priority and no delay come before the plain list, all other
// runs after it. Appending a task and taking the first one cost constant
// time; only a new run costs a tree insertion.
//
// What the threads adding tasks write (the end of the list, the count added,
// the next sequence number) and what the threads taking tasks write (the
// front of the list, the count taken) lie on separate cache lines, and so
// does the tree, which the common case only reads: a thread adding tasks and
// a pool worker taking them at the same time do not pull each other's data
// to and fro. Taking the first task reads nothing of the adding side and
// writes nothing into the task after it; taking a task out leaves its links
// as they were (every insert sets them anew), so a worker only reads them.
//
// A task can be in one manager queue and one group queue at a time. The
// queue never deletes a task.
//
// Thread safety: none of its own; the manager's lock guards every queue.
// lastSequence may be read without the lock, as a hint that tasks came.

#include <boost/intrusive/set.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "task/zrtask.h"

template <ZrTaskLinks ZrTask::*Links, uint64_t ZrTask::*Sequence>
class ZrTaskQueue {
 public:
  ZrTaskQueue() = default;
  ZrTaskQueue(const ZrTaskQueue&) = delete;
  ZrTaskQueue& operator=(const ZrTaskQueue&) = delete;
  ~ZrTaskQueue() { clear(); }

  bool empty() const { return m_back.inserted == m_front.removed; }
  size_t size() const { return static_cast<size_t>(m_back.inserted - m_front.removed); }

  // The first task, or null when the queue is empty.
  ZrTask* first() const {
    ZrTask* head = m_front.head;
    if (m_tree.runs.empty()) return head;
    const Run& top = *m_tree.runs.begin();
    return head && !runBeforeList(top) ? head : top.head;
  }

  // The sequence number given to the last task taken in (0 before the first).
  uint64_t lastSequence() const { return m_back.nextSequence.load(std::memory_order_relaxed) - 1; }

  // Gives the task the next sequence number and inserts it. Only a task
  // that starts a run allocates (a run node); when that fails the queue and
  // the task are left as they were.
  void insert(ZrTask* task) {
    if (inList(task)) {
      append(task);
    } else {
      insertIntoRun(task);
    }
    const uint64_t sequence = m_back.nextSequence.load(std::memory_order_relaxed);
    task->*Sequence = sequence;
    m_back.nextSequence.store(sequence + 1, std::memory_order_relaxed);
    ++m_back.inserted;
  }

  // Takes a queued task out.
  void erase(ZrTask* task) {
    if (inList(task)) {
      unlinkFromList(task);
    } else {
      eraseFromRun(task);
    }
    ++m_front.removed;
  }

  // Takes the first task out; the queue must not be empty. The task after it
  // is fetched into the cache ahead of its turn.
  ZrTask* popFirst() {
    ZrTask* task = first();
    if (const ZrTask* next = L(task).next) prefetchTask(next);
    erase(task);
    return task;
  }

  void clear() {
    m_front.head = nullptr;
    m_back.tail = nullptr;
    m_tree.runs.clear_and_dispose([](Run* run) { delete run; });
    m_front.removed = m_back.inserted;
  }

  // The tasks in queue order.
  std::vector<ZrTask*> snapshot() const {
    std::vector<ZrTask*> tasks;
    tasks.reserve(size());
    bool listDone = false;
    for (const Run& run : m_tree.runs) {
      if (!listDone && !runBeforeList(run)) {
        appendChain(m_front.head, tasks);
        listDone = true;
      }
      appendChain(run.head, tasks);
    }
    if (!listDone) appendChain(m_front.head, tasks);
    return tasks;
  }

 private:
  // A run of tasks equal in due time and priority.
  struct Run : boost::intrusive::set_base_hook<boost::intrusive::optimize_size<true>> {
    Run(int64_t due, int32_t prio, ZrTask* first) : dueNs(due), priority(prio), head(first), tail(first) {}
    int64_t dueNs;
    int32_t priority;
    ZrTask* head;
    ZrTask* tail;
  };
  // Run order: due time (none first), then higher priority.
  struct Key {
    int64_t dueNs;
    int32_t priority;
  };
  static bool keyBefore(const Key& a, const Key& b) {
    if (a.dueNs != b.dueNs) return a.dueNs < b.dueNs;
    return a.priority > b.priority;
  }
  static Key keyOf(const Run& run) { return Key{run.dueNs, run.priority}; }
  static Key keyOf(const ZrTask* task) { return Key{task->m_dueNs, task->m_priority}; }
  struct RunOrder {
    bool operator()(const Run& a, const Run& b) const { return keyBefore(keyOf(a), keyOf(b)); }
    bool operator()(const Key& a, const Run& b) const { return keyBefore(a, keyOf(b)); }
    bool operator()(const Run& a, const Key& b) const { return keyBefore(keyOf(a), b); }
  };
  using Runs =
      boost::intrusive::set<Run, boost::intrusive::compare<RunOrder>, boost::intrusive::constant_time_size<false>>;

  static ZrTaskLinks& L(ZrTask* task) { return task->*Links; }
  static const ZrTaskLinks& L(const ZrTask* task) { return task->*Links; }
  static void appendChain(ZrTask* task, std::vector<ZrTask*>& tasks) {
    for (; task; task = L(task).next) tasks.push_back(task);
  }

  // The first line of a task is written when it runs, the others only read.
  static void prefetchTask(const ZrTask* task) {
    const char* bytes = reinterpret_cast<const char*>(task);
    zrtask::prefetchForWrite(bytes);
    for (size_t line = 1; line < sizeof(ZrTask) / 64; ++line) __builtin_prefetch(bytes + line * 64, 0, 3);
  }

  // Whether the task waits in the plain list (no delay, priority 0). The
  // key of a task never changes, so this also tells where a queued task is.
  static bool inList(const ZrTask* task) { return task->m_dueNs == 0 && task->m_priority == 0; }
  // Whether the tasks of a run come before those of the plain list.
  static bool runBeforeList(const Run& run) { return run.dueNs == 0 && run.priority > 0; }

  // The plain list. Its first task is known by the front pointer; that
  // task's back link is left stale when the task before it goes, so taking
  // the first task writes nothing into the task after it (which an adding
  // thread may be writing at that moment).

  void append(ZrTask* task) {
    ZrTaskLinks& links = L(task);
    links.next = nullptr;
    ZrTask* tail = m_back.tail;
    if (tail) {
      links.prev = tail;
      L(tail).next = task;
    } else {
      links.prev = nullptr;
      m_front.head = task;
    }
    m_back.tail = task;
  }

  void unlinkFromList(ZrTask* task) {
    const ZrTaskLinks& links = L(task);
    if (task == m_front.head) {
      m_front.head = links.next;
      if (!links.next) m_back.tail = nullptr;
    } else {
      L(links.prev).next = links.next;
      if (links.next) {
        L(links.next).prev = links.prev;
      } else {
        m_back.tail = links.prev;
      }
    }
  }

  // The runs. Within a run the back links are kept exact.

  void insertIntoRun(ZrTask* task) {
    Runs& runs = m_tree.runs;
    const Key key = keyOf(task);
    Run* run = nullptr;
    typename Runs::iterator hint = runs.end();
    if (!runs.empty()) {
      Run& last = *runs.rbegin();
      if (!keyBefore(keyOf(last), key)) {
        // Not behind the last run: it is that run or one before it.
        if (!keyBefore(key, keyOf(last))) {
          run = &last;
        } else {
          hint = runs.lower_bound(key, RunOrder());
          if (hint != runs.end() && !keyBefore(key, keyOf(*hint))) run = &*hint;
        }
      }
    }
    ZrTaskLinks& links = L(task);
    if (run) {
      links.prev = run->tail;
      links.next = nullptr;
      L(run->tail).next = task;
      run->tail = task;
    } else {
      Run* fresh = new Run(key.dueNs, key.priority, task);
      links.prev = nullptr;
      links.next = nullptr;
      runs.insert_before(hint, *fresh);
    }
  }

  void eraseFromRun(ZrTask* task) {
    Runs& runs = m_tree.runs;
    auto it = runs.find(keyOf(task), RunOrder());
    Run& run = *it;
    const ZrTaskLinks& links = L(task);
    if (links.prev) {
      L(links.prev).next = links.next;
    } else {
      run.head = links.next;
    }
    if (links.next) {
      L(links.next).prev = links.prev;
    } else {
      run.tail = links.prev;
    }
    if (!run.head) runs.erase_and_dispose(it, [](Run* gone) { delete gone; });
  }

  // Written by the threads taking tasks.
  struct alignas(64) Front {
    ZrTask* head = nullptr;  // first task of the plain list
    uint64_t removed = 0;
  };
  // Written by the threads adding tasks.
  struct alignas(64) Back {
    ZrTask* tail = nullptr;  // last task of the plain list
    uint64_t inserted = 0;
    std::atomic<uint64_t> nextSequence{1};
  };
  struct alignas(64) Tree {
    Runs runs;
  };

  Front m_front;
  Back m_back;
  Tree m_tree;
};
