/*
 * Keeps a host name as text beside its port, without resolving it here.
 */
#include "proxy/zrstringinetaddr.h"

#include <utility>

ZrStringInetAddr::ZrStringInetAddr(std::wstring host, uint16_t port) : m_host(std::move(host)), m_port(port) {}

void ZrStringInetAddr::set(std::wstring host, uint16_t port) {
  m_host = std::move(host);
  m_port = port;
}
