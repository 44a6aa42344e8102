#pragma once
// ZrServiceConflictCopyNotes: what the service knows of the conflict copies
// its own conflict resolution made. A server save that cuts a competing
// edit off a file hands the copy to saveConflictCopy (installed as the
// volume's follow-up of such saves), which saves it and notes, for the
// copy's id and version key, the file it was cut off from and where that
// file lay then: the folders (reference vectors) the copy was made in, the
// file's own, and whether its access flags let others read it.
//
// A replica is filled from its source only when everyone who may read the
// replica may read the source. The record of a replica is a client's and
// could name any source, so that is decided by where the source lies when
// the copy is made; but a conflict copy is the service's own, made beside
// its file, and the file may have moved to another folder before the bytes
// of the edit arrived. Its readers could read the edit where it was made,
// so ZrServiceReplicaCopies takes the folders noted here as the source's
// besides those it lies in now. A note is found only for the id, key and
// source it was taken for: a client that saves a copy again naming another
// source gets the rule of any replica.
//
// The notes are the lines of a file of the data folder (kFileName, owner
// only), one per copy, appended and synced as the copy is noted and read
// back at start-up, so that a copy still waiting for its bytes across a
// restart is known. A line is tab-separated, each field escaped (\\, \t,
// \n, \r): copy id, version key, source id, "r" when the source's flags
// let others read it else "-", then owner id and vector name of each
// folder. A torn last line (no line end: a write cut short) is dropped.
//
// Thread safety: load on the main thread before the volume serves saves;
// saveConflictCopy on the volume's server task threads and find on any
// thread. One mutex guards the notes held in memory; the file is written
// outside it.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrAuthToken;
class ZrLocalVolume;
class ZrRecord;

class ZrServiceConflictCopyNotes {
 public:
  static constexpr char kFileName[] = "conflict-copies";

  // A folder: the owner's id and the vector name of a membership.
  using Folder = std::pair<std::wstring, std::wstring>;
  struct Note {
    std::wstring source;
    bool sourceReadable = false;
    std::set<Folder> folders;
  };

  explicit ZrServiceConflictCopyNotes(std::string file);
  ZrServiceConflictCopyNotes(const ZrServiceConflictCopyNotes&) = delete;
  ZrServiceConflictCopyNotes& operator=(const ZrServiceConflictCopyNotes&) = delete;

  // Reads the notes of the file (none when it does not exist); lines that
  // do not read are logged and skipped. The number of notes read.
  size_t load() ZR_EXCLUDES(m_lock);

  // Saves the conflict copy of the version key (saveReplicatedGroup) and,
  // once it is saved, notes it. A note that could not be written is logged
  // and kept in memory: the copy is still known until the service stops.
  void saveConflictCopy(const ZrAuthToken& token, ZrLocalVolume& volume, const ZrRecord& copy, const std::wstring& key)
      ZR_EXCLUDES(m_lock);

  // Notes the version key of the group at replica as a conflict copy made
  // as note says; false (logged) when the file was not written.
  bool note(const std::wstring& replica, const std::wstring& key, const Note& note) ZR_EXCLUDES(m_lock);

  // The note of the version key of the group at replica, when the service
  // made it as a conflict copy of source.
  std::optional<Note> find(const std::wstring& replica, const std::wstring& key, const std::wstring& source) const
      ZR_EXCLUDES(m_lock);

 private:
  const std::string m_file;
  mutable ZrMutex m_lock;
  // By copy id and version key.
  std::map<std::pair<std::wstring, std::wstring>, Note> m_notes ZR_GUARDED_BY(m_lock);
};
