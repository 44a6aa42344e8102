/*
 * Ties the index, its follower and its HTTP endpoint into one unit with a shared lifetime, and
 * makes the random key that searches must carry.
 */
#include "searchcluster/zrsearchcluster.h"

#include <cstdint>
#include <vector>

#include "crypto/zrhash.h"
#include "searchcluster/zrsearchclusterendpoint.h"
#include "searchcluster/zrsearchclusterfollower.h"
#include "searchcluster/zrsearchclusterindex.h"
#include "text/zrunicode.h"

// The index is made first because the endpoint and the follower both refer to it; the key is set
// here, well before serve.
ZrSearchCluster::ZrSearchCluster()
    : m_index(std::make_unique<ZrSearchClusterIndex>()),
      m_endpoint(std::make_unique<ZrSearchClusterEndpoint>(*m_index)),
      m_follower(std::make_unique<ZrSearchClusterFollower>(*m_index)) {
  std::vector<uint8_t> bytes(kKeyBytes);
  ZrHash::instance()->randomFill(bytes);
  m_accessKey = zr::toNarrow(ZrHash::toHex(bytes.data(), bytes.size()));
  m_endpoint->setAccessKey(m_accessKey);
}

ZrSearchCluster::~ZrSearchCluster() { stop(); }

bool ZrSearchCluster::listen(std::string& error) { return m_endpoint->listen(0, error); }

std::string ZrSearchCluster::url() const { return m_endpoint->url(); }

uint16_t ZrSearchCluster::port() const { return m_endpoint->port(); }

bool ZrSearchCluster::start(const std::string& indexPath, const std::string& alias, std::string& error) {
  // A failed open returns before the follower or the endpoint starts, so neither runs on an
  // unopened index.
  if (!m_index->open(indexPath, alias, error)) return false;
  m_follower->start();
  m_endpoint->serve();
  return true;
}

void ZrSearchCluster::stop() {
  // No search is answered from a volume that is going.
  m_endpoint->stop();
  m_follower->stop();
}
