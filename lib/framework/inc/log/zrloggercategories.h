#pragma once
// The logger categories of the core libraries: every dotted name under which
// a source file of the client SDK, the framework, the datastore, the
// stop-point library, the cloud-object library or the sync engine logs. The
// names are the vocabulary by which the "log_manager" configuration selects
// levels and appenders; creating all of them at start-up lets a
// configuration address each category before its first line is written.
//
// The table is constant data; zrCreateCategoryLoggers may be called from any
// thread, any number of times (asking for an existing name returns the same
// logger).

#include <span>

// The categories of one library (or group of libraries), in table order.
struct ZrLoggerCategoryGroup {
  const wchar_t* library;
  std::span<const wchar_t* const> names;
};

// The four groups: client SDK; framework, datastore and stop-point
// libraries; cloud-object library; sync engine.
std::span<const ZrLoggerCategoryGroup> zrLoggerCategoryGroups();

// Creates the logger of every category (with its missing ancestors).
void zrCreateCategoryLoggers();
