#pragma once
// ZrDurableFolders: makes the folders on the way to a durable file so that
// they survive a power loss. A new folder's entry lives in its parent, so
// creating "store/g1/1" below an existing "store" is durable only once
// "store" (which holds "g1") and "store/g1" (which holds "1") are synced;
// create syncs every folder it made and the existing folder it made them
// in. sync flushes one folder's entries, as a writer does after renaming a
// finished file into it.
//
// Writers that sync one folder at the same time share the flushes
// (ZrSyncCoalescer): sync returns once a flush of the folder that started
// after the call has ended, so one flush covers every file renamed into
// the folder before it started, and a failed flush fails every sync it
// covered.
//
// Folders are made with mode 0777 less the umask, as ZrFileOp::mkdir makes
// them. Each folder synced is shown to the sync observer, a seam for tests
// that check which folders were flushed.
//
// writeFile replaces a small file whole and durably: the text goes to
// "<file>.partial" (never through a symbolic link), is synced, renamed over
// the file and the folder synced, so a crash leaves the old file or the new.
//
// Thread safety: any thread; the observer is set and read under a lock and
// called without it. Writers of one file take turns themselves.

#include <sys/types.h>

#include <functional>
#include <string>

namespace ZrDurableFolders {

// Creates folder and the missing folders above it, then syncs each folder
// it created and the existing folder holding the topmost one. Returns 0
// when the folder is there afterwards (made now, by another party meanwhile
// or before), else the errno value (ENOTDIR when a file is in the way).
int create(const std::string& folder);
// Flushes the folder's entries to its storage: returns after a flush that
// started after the call (one it ran itself or shared with other callers).
// Returns 0 or the errno value.
int sync(const std::string& folder);
// Replaces file with text (mode for a new file); 0 or the errno value of
// the first step that failed (the partial file is removed then).
int writeFile(const std::string& file, const std::string& text, mode_t mode);

// Called with the path of each flush of a folder (successfully or not), on
// the thread that runs it, once for all the callers it covers; empty: none.
// Returns the observer it replaces.
using SyncObserver = std::function<void(const std::string& folder)>;
SyncObserver setSyncObserver(SyncObserver observer);

}  // namespace ZrDurableFolders
