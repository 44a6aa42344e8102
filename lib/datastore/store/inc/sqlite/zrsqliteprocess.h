#pragma once
// ZrSqliteProcess: SQLite's process-wide settings, applied once, before
// SQLite initialises (at the first database this process opens through the
// store). SQLite's memory statistics are off: kept, every allocation and
// free of every connection takes one process-wide mutex, on which the
// threads that commit to different databases at once (the engine's, the
// sync manager's, the checkpoints) wait for each other. A program that
// reads sqlite3_memory_used (a bench) calls keepMemoryStatistics() before
// any database opens.
//
// Thread safety: both may be called from any thread; the first call decides.
// Once SQLite has initialised (something opened a database without this),
// the settings it started with stay.

class ZrSqliteProcess {
 public:
  // Applies the settings unless they were applied already.
  static void configure();
  // Applies them with SQLite's memory statistics kept.
  static void keepMemoryStatistics();
};
