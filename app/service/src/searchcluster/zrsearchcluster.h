#pragma once
// ZrSearchCluster: the test service's stand-in for the search cluster its
// volume's searches go to. It is no search engine: it keeps an index of
// the volume's files, folders and users (ZrSearchClusterIndex over SQLite's
// full-text search, followed by ZrSearchClusterFollower) and answers the
// cluster's search requests over HTTP on 127.0.0.1 (ZrSearchClusterEndpoint)
// for the part of the query language the query builder writes
// (ZrSearchClusterQuery); anything else is answered with an error.
//
// The service makes it before it loads its configuration: listen binds a
// free port, so the configuration can name the stand-in as the cluster's
// location (kUrlProperty, "${SearchClusterUrl}", in the cluster_url of
// "search_query"). start then opens a new index in the data folder (it is
// rebuilt from the volume at every start), starts following the volume
// once the volume is open, and serves.
//
// Its searches carry a key made at random for this run (accessKey), which
// the service hands to its own search client and writes to the data
// folder as kKeyFileName (mode 0600) for tools and tests.
//
// Thread safety: listen, start and stop on the service's main thread.

#include <cstdint>
#include <memory>
#include <string>

class ZrSearchClusterEndpoint;
class ZrSearchClusterFollower;
class ZrSearchClusterIndex;

class ZrSearchCluster {
 public:
  // The property the service sets to the stand-in's address.
  static constexpr wchar_t kUrlProperty[] = L"SearchClusterUrl";
  // The index file in the data folder.
  static constexpr char kIndexFileName[] = "search-index.sqlite";
  // The file in the data folder that holds this run's access key.
  static constexpr char kKeyFileName[] = "search-cluster.key";
  // Random bytes in the key (written in hexadecimal).
  static constexpr size_t kKeyBytes = 32;

  ZrSearchCluster();
  // stop.
  ~ZrSearchCluster();
  ZrSearchCluster(const ZrSearchCluster&) = delete;
  ZrSearchCluster& operator=(const ZrSearchCluster&) = delete;

  // Binds 127.0.0.1 at a free port; false, with the reason in error.
  bool listen(std::string& error);
  // "http://127.0.0.1:<port>" once listening.
  std::string url() const;
  uint16_t port() const;
  // The key every search must carry ("Authorization: Bearer <key>").
  const std::string& accessKey() const { return m_accessKey; }
  // Opens the index at indexPath under the alias, follows the volume and
  // serves; false, with the reason in error. Once, after listen.
  bool start(const std::string& indexPath, const std::string& alias, std::string& error);
  // Stops serving and following (before the volume closes); once.
  void stop();

  ZrSearchClusterIndex& index() { return *m_index; }

 private:
  std::unique_ptr<ZrSearchClusterIndex> m_index;
  std::unique_ptr<ZrSearchClusterEndpoint> m_endpoint;
  std::unique_ptr<ZrSearchClusterFollower> m_follower;
  std::string m_accessKey;
};
