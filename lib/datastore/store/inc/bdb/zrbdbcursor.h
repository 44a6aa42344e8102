#pragma once
// ZrBdbCursor: the owner of one open Berkeley DB cursor (Dbc). A database
// opens the cursor on its primary database or on an index and hands the
// owner to the record iterator that reads with it; the cursor closes when
// its owner goes. Close failures are logged ("ZrBdbCursor::freeHandle: close
// failed." on "datastore.bdb.cursor") and otherwise ignored.
//
// Thread safety: a cursor belongs to one thread.

class Dbc;

class ZrBdbCursor {
 public:
  ZrBdbCursor() = default;
  explicit ZrBdbCursor(Dbc* cursor) : m_cursor(cursor) {}
  ZrBdbCursor(ZrBdbCursor&& other) noexcept : m_cursor(other.m_cursor) { other.m_cursor = nullptr; }
  ZrBdbCursor& operator=(ZrBdbCursor&& other) noexcept;
  ZrBdbCursor(const ZrBdbCursor&) = delete;
  ZrBdbCursor& operator=(const ZrBdbCursor&) = delete;
  ~ZrBdbCursor() { freeHandle(); }

  // Closes the cursor; an empty owner closes nothing.
  void freeHandle();

  Dbc* get() const { return m_cursor; }
  Dbc* operator->() const { return m_cursor; }
  explicit operator bool() const { return m_cursor != nullptr; }

 private:
  Dbc* m_cursor = nullptr;
};
