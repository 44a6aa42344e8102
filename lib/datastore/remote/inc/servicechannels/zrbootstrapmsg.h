#pragma once
// ZrBootstrapMsg: the body of "VolBootstrap", both ways: a client asks for
// a new volume id with "id" 0, and the bootstrap server answers with the
// id it handed out.
//
// Record: "id" (signed 32-bit, required).
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "object/zrobject.h"

class ZrBootstrapMsg : public ZrObject {
 public:
  ZrBootstrapMsg() = default;
  explicit ZrBootstrapMsg(int32_t id) : m_id(id) {}
  ~ZrBootstrapMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getId() const { return m_id; }

 private:
  int32_t m_id = 0;
};
