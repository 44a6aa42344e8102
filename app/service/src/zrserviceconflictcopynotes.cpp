/*
 * Remembers where conflict copies came from: the source, whether it was readable and the folders
 * it lay in. saveConflictCopy stores the copy, draws a note from its record and passes it to note,
 * which updates the map and then appends a line to the file. load reads those lines back into the
 * map, and find answers from the map alone. m_lock guards the map but not the file, and load may
 * rewrite the file from what it read, so load has to finish before notes are appended.
 */
#include "zrserviceconflictcopynotes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "session/zrconflictcopy.h"
#include "text/zrunicode.h"
#include "zrservicefilewriter.h"

namespace {
namespace serviceconflictcopynotes {

constexpr char kSeparator = '\t';
constexpr char kLineEnd = '\n';
constexpr char kReadable[] = "r";
constexpr char kNotReadable[] = "-";
// Copy id, key, source, readable; then pairs of owner and vector.
constexpr size_t kFixedFields = 4;

ZrLogger* notesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"service.conflict_copies");
  return s_log;
}

// Escaping keeps raw tabs and line feeds out of a field, so those two bytes can serve as
// separators: a tab inside a path is written as a backslash and a "t". splitLine reverses it, and
// a new escape must be added to both.
void appendEscaped(const std::wstring& text, std::string& out) {
  for (const char c : zr::toNarrow(text)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

// The fields of a line; false when an escape does not read.
bool splitLine(const std::string& line, std::vector<std::wstring>& fields) {
  fields.clear();
  std::string field;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A raw tab ends a field, while an escaped one belongs to its text.
    if (c == kSeparator) {
      fields.push_back(zr::fromNarrow(field));
      field.clear();
    } else if (c != '\\') {
      field += c;
    } else {
      // Moves on to the character after the backslash; a line that ends in a lone backslash is
      // refused.
      if (++i == line.size()) return false;
      switch (line[i]) {
        case '\\':
          field += '\\';
          break;
        case 't':
          field += '\t';
          break;
        case 'n':
          field += '\n';
          break;
        case 'r':
          field += '\r';
          break;
        default:
          // The fields read so far stay in the vector, so a caller must not use them after false.
          return false;
      }
    }
  }
  // The last field has no separator behind it. A line with n raw tabs therefore gives n + 1
  // fields, and an empty line gives one empty field.
  fields.push_back(zr::fromNarrow(field));
  return true;
}

// Two folders make 4 + 2 * 2 = 8 fields. The line feed comes last, so a write that was cut short
// shows as a line without one.
std::string lineOf(const std::wstring& replica, const std::wstring& key, const ZrServiceConflictCopyNotes::Note& note) {
  std::string line;
  appendEscaped(replica, line);
  line += kSeparator;
  appendEscaped(key, line);
  line += kSeparator;
  appendEscaped(note.source, line);
  line += kSeparator;
  line += note.sourceReadable ? kReadable : kNotReadable;
  for (const auto& [owner, vector] : note.folders) {
    line += kSeparator;
    appendEscaped(owner, line);
    line += kSeparator;
    appendEscaped(vector, line);
  }
  line += kLineEnd;
  return line;
}

// What a conflict copy's record says of where its source lay as the copy
// was made: it was built from the source's record as the save stored it.
bool noteOfCopy(const ZrRecord& copy, const std::wstring& key, ZrServiceConflictCopyNotes::Note& note) {
  std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(&copy);
  const auto* group = dynamic_cast<const ZrFileGroup*>(object.get());
  // The cast gives null both for another class and when no object was created.
  if (group == nullptr) return false;
  const auto version = group->getGlobalMap().find(key);
  // The key must name a version of the copy that records its source; otherwise there is nothing to
  // note and the caller logs it.
  if (version == group->getGlobalMap().end() || version->second.getSourceDsId().getPath().empty()) return false;
  note.source = version->second.getSourceDsId().getPath();
  note.sourceReadable = (group->getAccessFlags() & ZrDatastoreObject::kReadAccessFlag) != 0;
  for (const auto& [name, place] : group->getMemberships()) {
    // Removed memberships are left out, so the note lists the places that still held the source.
    if (!place.isRemoved()) note.folders.emplace(place.getOwner().getPath(), place.getVectorName());
  }
  return true;
}

}  // namespace serviceconflictcopynotes
}  // namespace

namespace sccn = serviceconflictcopynotes;

ZrServiceConflictCopyNotes::ZrServiceConflictCopyNotes(std::string file) : m_file(std::move(file)) {}

size_t ZrServiceConflictCopyNotes::load() {
  std::error_code error;
  // A file that does not exist is no error and means no notes. If the check itself fails, the code
  // goes on to open the file, and a failure there is logged.
  if (!std::filesystem::exists(m_file, error) && !error) return 0;
  std::ifstream in(m_file, std::ios::binary);
  if (!in) {
    ZR_LOG_LOC(sccn::notesLog(), ZR_LOG_ERROR,
               L"the conflict copies noted in " << zr::fromSystemPath(m_file) << L" were not read");
    return 0;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Lines are gathered in a local map, so the lock is not held while the file is read and parsed.
  std::map<std::pair<std::wstring, std::wstring>, Note> read;
  size_t start = 0;
  size_t lineNumber = 0;
  std::vector<std::wstring> fields;
  // Handles only lines closed by a line feed and leaves start just behind the last one. For
  // "a\nb\nc" start ends at 4 of 5 characters, and the remaining "c" is the torn line.
  for (size_t end = text.find(sccn::kLineEnd); end != std::string::npos;
       start = end + 1, end = text.find(sccn::kLineEnd, start)) {
    ++lineNumber;
    const bool split = sccn::splitLine(text.substr(start, end - start), fields);
    // Four fields are a note without folders, and 6 or 8 add one or two pairs; 5 is refused
    // because a pair is incomplete. A refused line is skipped but not removed from the file.
    if (!split || fields.size() < sccn::kFixedFields || (fields.size() - sccn::kFixedFields) % 2 != 0 ||
        fields[0].empty() || fields[1].empty() || fields[2].empty() ||
        (fields[3] != zr::fromNarrow(sccn::kReadable) && fields[3] != zr::fromNarrow(sccn::kNotReadable))) {
      ZR_LOG_LOC(sccn::notesLog(), ZR_LOG_ERROR,
                 L"line " << lineNumber << L" of " << zr::fromSystemPath(m_file) << L" is not a conflict copy note");
      continue;
    }
    Note note;
    note.source = fields[2];
    note.sourceReadable = fields[3] == zr::fromNarrow(sccn::kReadable);
    for (size_t i = sccn::kFixedFields; i < fields.size(); i += 2) note.folders.emplace(fields[i], fields[i + 1]);
    // Assignment lets a later line for the same copy and key replace an earlier one, as fits a
    // file that grows by appending.
    read[{fields[0], fields[1]}] = std::move(note);
  }
  if (start < text.size()) {
    // Cut off, or the next note would be appended to it as one line.
    ZR_LOG(sccn::notesLog(), ZR_LOG_WARNING, L"the torn last line of " << zr::fromSystemPath(m_file) << L" is dropped");
    try {
      ZrServiceFileWriter::write(m_file, text.substr(0, start), ZrServiceFileWriter::kPrivateMode);
    } catch (const std::runtime_error& e) {
      // A failed rewrite is only logged; the notes read so far are still taken over.
      ZR_LOG_LOC(sccn::notesLog(), ZR_LOG_ERROR, L"the torn line stays: " << zr::fromSystemPath(e.what()));
    }
  }
  // Counts distinct pairs of copy and key, so repeated lines count once.
  const size_t count = read.size();
  {
    ZrMutexLock lock(m_lock);
    // A note from the file replaces one already in memory under the same pair.
    for (auto& entry : read) m_notes.insert_or_assign(entry.first, std::move(entry.second));
  }
  ZR_LOG(sccn::notesLog(), ZR_LOG_INFO, count << L" conflict copies are known");
  return count;
}

void ZrServiceConflictCopyNotes::saveConflictCopy(const ZrAuthToken& token, ZrLocalVolume& volume, const ZrRecord& copy,
                                                  const std::wstring& key) {
  // The save comes first because the note is filed under the id it returns. An empty path means
  // nothing was saved, so nothing is noted.
  const ZrDsId saved = saveReplicatedGroup(token, volume, copy, key);
  if (saved.getPath().empty()) return;  // logged
  Note made;
  try {
    // From here on the copy exists, so a note that cannot be made ends in a log line and is not
    // reported to the caller as a failed save.
    if (!sccn::noteOfCopy(copy, key, made)) {
      ZR_LOG_LOC(sccn::notesLog(), ZR_LOG_ERROR,
                 L"conflict copy " << saved.getPath() << L":" << key << L" not noted: it names no source");
      return;
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(sccn::notesLog(), ZR_LOG_ERROR,
               L"conflict copy " << saved.getPath() << L":" << key << L" not noted: " << e.text());
    return;
  }
  note(saved.getPath(), key, made);
}

// False means the note did not reach the file; find still returns it while this object lives.
bool ZrServiceConflictCopyNotes::note(const std::wstring& replica, const std::wstring& key, const Note& note) {
  // In memory first: the copy is already saved, and may be looked at now.
  {
    // The lock covers the map update alone, so find does not wait for the disk write below.
    ZrMutexLock lock(m_lock);
    m_notes.insert_or_assign({replica, key}, note);
  }
  try {
    ZrServiceFileWriter::append(m_file, sccn::lineOf(replica, key, note), ZrServiceFileWriter::kPrivateMode);
  } catch (const std::runtime_error& e) {
    ZR_LOG_LOC(sccn::notesLog(), ZR_LOG_ERROR,
               L"conflict copy " << replica << L":" << key << L" is known only until the service stops: "
                                 << zr::fromSystemPath(e.what()));
    return false;
  }
  ZR_LOG(sccn::notesLog(), ZR_LOG_INFO,
         L"conflict copy " << replica << L":" << key << L" of " << note.source << L" noted");
  return true;
}

std::optional<ZrServiceConflictCopyNotes::Note> ZrServiceConflictCopyNotes::find(const std::wstring& replica,
                                                                                 const std::wstring& key,
                                                                                 const std::wstring& source) const {
  // The note is returned as a copy, since a reference into the map would outlive the lock.
  ZrMutexLock lock(m_lock);
  const auto found = m_notes.find({replica, key});
  // A copy noted under another source gives the same answer as an unknown one.
  if (found == m_notes.end() || found->second.source != source) return std::nullopt;
  return found->second;
}
