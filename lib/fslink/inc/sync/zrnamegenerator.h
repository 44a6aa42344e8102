#pragma once
// ZrNameGenerator: the candidates for a conflict name of a file whose name
// is taken: the stem (the name without its extension and without a
// conflict suffix of an earlier clash), then " (", the word and the name of
// where the other version came from, " - " and a count from the second
// candidate on, ")", and the extension: "report (from Laptop).txt",
// "report (from Laptop - 2).txt"; without an origin name, a count alone:
// "report (1).txt", "report (2).txt". ZrWorkspaceSuffixNameGenerator names
// another computer of the user ("from " and the workspace's name),
// ZrUserSuffixNameGenerator another user of a shared folder ("by " and the
// e-mail address the share list gives, else "User " and the bucket).
//
// One generator serves one conflict-name search, on the caller's thread.

#include <cstdint>
#include <string>

class ZrDatastoreSession;
class ZrDsId;

class ZrNameGenerator {
 public:
  static constexpr wchar_t kWorkspaceWord[] = L"from ";
  static constexpr wchar_t kUserWord[] = L"by ";

  ZrNameGenerator(const std::wstring& baseName, const std::wstring& word);
  virtual ~ZrNameGenerator();
  ZrNameGenerator(const ZrNameGenerator&) = delete;
  ZrNameGenerator& operator=(const ZrNameGenerator&) = delete;

  // Finds the name of the origin (a workspace id or another user's object)
  // for the suffix; the base finds none.
  virtual void setOrigin(const ZrDsId& origin, int32_t parentBucket);
  // The next candidate.
  const std::wstring& next();

  const std::wstring& stem() const { return m_stem; }
  const std::wstring& extension() const { return m_extension; }
  const std::wstring& suffixName() const { return m_suffixName; }
  void setSuffixName(const std::wstring& name) { m_suffixName = name; }
  uint32_t count() const { return m_count; }

 private:
  uint32_t m_count = 0;
  const std::wstring m_word;
  std::wstring m_stem;
  std::wstring m_extension;
  std::wstring m_suffixName;
  std::wstring m_candidate;
};

class ZrWorkspaceSuffixNameGenerator : public ZrNameGenerator {
 public:
  ZrWorkspaceSuffixNameGenerator(const std::wstring& baseName, ZrDatastoreSession* session);
  // The origin workspace's name "dn", read through the session.
  void setOrigin(const ZrDsId& origin, int32_t parentBucket) override;

 private:
  ZrDatastoreSession* const m_session;
};

class ZrUserSuffixNameGenerator : public ZrNameGenerator {
 public:
  ZrUserSuffixNameGenerator(const std::wstring& baseName, ZrDatastoreSession* session);
  // The e-mail address of the origin's bucket from the share list
  // ("ShareListFromBucketId"): the sharer's when it is the parent's bucket,
  // else the recipient's; "User " and the bucket unless exactly one entry
  // answers.
  void setOrigin(const ZrDsId& origin, int32_t parentBucket) override;

 private:
  ZrDatastoreSession* const m_session;
};
