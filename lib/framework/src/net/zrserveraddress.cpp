#include "net/zrserveraddress.h"

#include <utility>

ZrServerAddress::ZrServerAddress() { rebuildHostPort(); }

ZrServerAddress::ZrServerAddress(std::wstring host, uint16_t port, bool ssl)
    : m_host(std::move(host)), m_port(port), m_ssl(ssl) {
  rebuildHostPort();
}

ZrServerAddress::ZrServerAddress(const ZrServerAddress& other)
    : m_host(other.m_host), m_port(other.m_port), m_ssl(other.m_ssl) {
  rebuildHostPort();
}

ZrServerAddress& ZrServerAddress::operator=(const ZrServerAddress& other) {
  if (this != &other) {
    m_host = other.m_host;
    m_port = other.m_port;
    m_ssl = other.m_ssl;
    rebuildHostPort();
  }
  return *this;
}

ZrServerAddress::~ZrServerAddress() = default;

void ZrServerAddress::rebuildHostPort() { m_hostPort = m_host + L":" + std::to_wstring(m_port); }
