#pragma once
// ZrFsVolumeAliasTable: the file in which a sync engine keeps the volume
// aliases its disk manager has handed out (alias -> volume id), so that a
// volume keeps its alias from one start of the engine to the next. The
// engine's keys (the records of "fslink.db", and every path kept from one
// run to another) begin with the alias; an alias that changed would leave
// the records of the volume's files unreachable and lend them to another
// volume. The disk manager (ZrFsDiskManager::useAliasTable) reads the table
// before any alias is handed out and writes it again whenever an id gets a
// new alias.
//
// The file is text, one entry a line: the alias in decimal, one space and
// the volume id, its standard UTF-8 bytes written as they are from '!' to
// '~' and as "%XX" (hexadecimal) otherwise and for '%' itself. A line
// "next N" says that no alias below N may be handed out afresh (aliases of
// entries refused or dropped stay taken); empty lines and lines beginning
// with '#' say nothing. Loading refuses, each with an error line that
// names the file, the line and why: a line of another form, an alias out of
// range (above kMaxAlias), an id that is not well-formed, every entry of an alias named more
// than once, every entry of an id named more than once. The rest is taken.
// The next alias is past every alias the file names, refused ones too.
//
// Saving writes the whole table to a file beside it (owner-only), syncs it,
// renames it over the old one and syncs the folder, so a crash leaves the
// old table or the new one whole.
//
// Thread safety: no state but the file's name; the disk manager calls it
// without its locks held. Logs through "fs.disk_manager".

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class ZrFsVolumeAliasTable {
 public:
  // Its name in the engine's data directory, beside "fslink.db".
  static constexpr wchar_t kFileName[] = L"fslink.aliases";
  // The key of the line holding the next alias.
  static constexpr char kNextKey[] = "next";
  // The largest alias an entry may name, far above the volumes an engine
  // meets in its life; the disk manager keeps a slot for every alias below
  // the next one, so a damaged table must not ask for billions.
  static constexpr int32_t kMaxAlias = (1 << 20) - 1;
  static constexpr int32_t kMaxNextAlias = kMaxAlias + 1;

  struct Contents {
    // The entries taken.
    std::map<int32_t, std::wstring> aliases;
    // No alias below it may be handed out to an id not in aliases.
    int32_t nextAlias = 0;
    // Entries and "next" lines refused.
    size_t refused = 0;
  };

  // file: where the table is kept.
  explicit ZrFsVolumeAliasTable(std::wstring file);

  // The table in the file. A file that does not exist is an empty table;
  // false (logged) when it exists but cannot be read, out then empty.
  bool load(Contents& out) const;
  // Writes the entries and the next alias; 0 or the errno value of the
  // failure (logged). An id that the form cannot hold (an empty one) is left out,
  // logged; its alias stays below the next alias.
  int save(const std::map<int32_t, std::wstring>& aliases, int32_t nextAlias) const;

  // The contents of a table's text; refused lines are logged as lines of
  // the file.
  Contents parse(std::string_view text) const;
  // The text of a table (save's form).
  std::string format(const std::map<int32_t, std::wstring>& aliases, int32_t nextAlias) const;

  const std::wstring& file() const { return m_file; }

 private:
  // Writes text to the file through a synced file beside it (in the POSIX
  // source); 0 or the errno value.
  static int writeDurably(const std::string& file, const std::string& text);
  // The file's bytes (in the POSIX source); 0, or the errno value (ENOENT
  // when there is none).
  static int readWhole(const std::string& file, std::string& out);

  std::wstring m_file;
};
