// The pool's Redis client over TLS against real redis-server processes that
// speak it, with a throwaway certificate authority: messages go through,
// a restart is followed once, sentinels are followed through a fail-over;
// each failure says its cause and is 5; servers that stall or trickle are
// bounded by the timeout, and a server that closes kills nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pool/KvPoolShm.h"
#include "pool/PoolBackend.h"
#include "redis/RedisPool.h"
#include "support/redis_fakes.h"
#include "support/redis_server.h"
#include "support/test_files.h"
#include "support/tls_files.h"

namespace {

using kvtest::FakeServer;
using kvtest::RedisServer;
using kvtest::TlsFiles;

// The pool at url with the TLS settings' texts (null: unset).
kvpool::BackendConfig configOf(const std::string& url, kvpool::TlsTexts texts,
                               const char* timeoutMs = "500") {
  kvpool::BackendConfig config;
  std::string problem;
  EXPECT_TRUE(kvpool::parseBackendConfig(url.c_str(), nullptr, timeoutMs, &config, &problem) &&
              kvpool::parseTlsSettings(texts, &config, &problem))
      << problem;
  return config;
}

// Trusting the test's authority alone.
kvpool::TlsTexts trusting(const char* cert = nullptr, const char* key = nullptr) {
  static const std::string ca = TlsFiles::made().crt("ca");
  return {ca.c_str(), nullptr, cert, key, nullptr};
}

std::string at(int port) {
  return "localhost:" + std::to_string(port);
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
  for (int wait = 0; wait < seconds * 50; ++wait) {
    if (condition()) return true;
    usleep(20 * 1000);
  }
  return false;
}

// A redis-server speaking TLS on a port of its own beside its plain one,
// which the test's own commands use.
struct TlsServer {
  TlsServer(const std::string& name, const std::string& authClients,
            std::vector<std::string> more = {})
      : tlsPort(kvtest::freeLoopbackPort()), server([&] {
          std::vector<std::string> arguments =
              TlsFiles::made().serverArguments(tlsPort, name, authClients);
          arguments.insert(arguments.end(), more.begin(), more.end());
          return arguments;
        }()) {}
  int tlsPort;
  RedisServer server;
};

// The connections the server holds on its TLS port.
int tlsClients(const TlsServer& tls) {
  std::istringstream lines(tls.server.command({"CLIENT", "LIST"}));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    count += line.find("laddr=127.0.0.1:" + std::to_string(tls.tlsPort)) != std::string::npos;
  }
  return count;
}

TEST(RedisTlsTest, MessagesGoThroughATlsServerWhoseRestartIsFollowedOnce) {
  ASSERT_TRUE(TlsFiles::made().ok());
  TlsServer tls("server", "optional");
  ASSERT_TRUE(tls.server.ok());
  kvpool::RedisPool pool(configOf("rediss://" + at(tls.tlsPort), trusting()));
  std::string error;
  ASSERT_EQ(pool.set("KvPoolA", "a", &error), KVPOOL_OK) << error;
  EXPECT_EQ(tls.server.command({"GET", "KvPoolA"}), "a");
  ASSERT_TRUE(tls.server.restart());
  // The kept connection died with the server: one new one, and the store
  // runs once.
  EXPECT_EQ(pool.set("KvPoolB", "b", &error), KVPOOL_OK) << error;
  EXPECT_EQ(tls.server.commandCalls("set"), 1);
  EXPECT_EQ(tlsClients(tls), 1);
  std::string value;
  EXPECT_EQ(pool.get("KvPoolB", &value, &error), KVPOOL_OK) << error;
  EXPECT_EQ(value, "b");
  EXPECT_EQ(tlsClients(tls), 1) << "the connection was not kept";
}

// The server closes the connection while a store longer than it takes
// goes out: the write fails with EPIPE, never SIGPIPE.
TEST(RedisTlsTest, AStoreOnAConnectionTheTlsServerClosedFailsItNeverTheProcess) {
  ASSERT_TRUE(TlsFiles::made().ok());
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  TlsServer tls("server", "no", {"--proto-max-bulk-len", "1mb"});
  ASSERT_TRUE(tls.server.ok());
  kvpool::RedisPool pool(configOf("rediss://" + at(tls.tlsPort), trusting()));
  std::string error;
  EXPECT_EQ(pool.set("KvPoolBig", std::string(32 << 20, 'b'), &error), KVPOOL_POOL_UNAVAILABLE);
  EXPECT_NE(error.find("rediss localhost:"), std::string::npos) << error;
  EXPECT_EQ(pool.set("KvPoolSmall", "s", &error), KVPOOL_OK) << error;
}

TEST(RedisTlsTest, EachFailureNamesItsCauseWithFive) {
  const TlsFiles& files = TlsFiles::made();
  ASSERT_TRUE(files.ok());
  const std::string openKey = files.folder() + "/client-open.key";
  kvtest::writeFile(openKey, kvtest::readFile(files.key("client")));
  chmod(openKey.c_str(), 0644);
  const std::string ca = files.crt("ca"), clientCrt = files.crt("client"),
                    clientKey = files.key("client"), strangerCrt = files.crt("stranger"),
                    strangerKey = files.key("stranger");
  TlsServer good("server", "optional"), strict("server", "yes"), stranger("stranger", "optional"),
      elsewhere("elsewhere", "optional"), expired("expired", "optional");
  for (const TlsServer* server : {&good, &strict, &stranger, &elsewhere, &expired}) {
    ASSERT_TRUE(server->server.ok());
  }
  const auto tls = [](const TlsServer& server) { return "rediss://" + at(server.tlsPort); };
  const struct {
    const char* name;
    std::string url;
    kvpool::TlsTexts texts;
    const char* error;  // "": stored
  } cases[] = {
      {"a certificate by another authority", tls(stranger), trusting(),
       "the server's certificate is not trusted (subject CN=localhost, issuer CN=Stranger CA): "
       "its issuer is not in KVPOOL_REDIS_TLS_CA /tmp/tls/ca.crt"},
      {"a certificate for another host", tls(elsewhere), trusting(),
       "host name mismatch: the server's certificate is for DNS:elsewhere.test (subject "
       "CN=elsewhere.test, issuer CN=KvPool Test CA), not for localhost"},
      {"an expired certificate", tls(expired), trusting(),
       "the server's certificate expired on "},
      {"no client certificate", tls(strict), trusting(),
       "the server wants a client certificate"},
      {"a client certificate by another authority", tls(strict),
       trusting(strangerCrt.c_str(), strangerKey.c_str()),
       "the server refused the client certificate (TLS alert: "},
      {"a key others may read", tls(good), trusting(clientCrt.c_str(), openKey.c_str()),
       "KVPOOL_REDIS_TLS_KEY /tmp/tls/client-open.key: other users may read or write it "
       "(mode 0644)"},
      {"a TLS server reached without TLS", "redis://" + at(good.tlsPort), {},
       "the server speaks TLS (reach it with rediss://)"},
      {"a plain server reached with TLS", "rediss://" + at(good.server.port()), trusting(),
       "the server speaks no TLS: it answers in plain text (reach it with redis://)"},
      {"unchecked, a stranger's certificate", tls(stranger),
       {nullptr, nullptr, nullptr, nullptr, "off"}, ""},
      {"a certificate for the name set", tls(elsewhere),
       {ca.c_str(), "elsewhere.test", nullptr, nullptr, nullptr}, ""},
      {"a client certificate where one is wanted", tls(strict),
       trusting(clientCrt.c_str(), clientKey.c_str()), ""},
  };
  for (const auto& c : cases) {
    kvpool::RedisPool pool(configOf(c.url, c.texts));
    std::string error;
    const bool stored = *c.error == '\0';
    EXPECT_EQ(pool.set("KvPoolA", "a", &error), stored ? KVPOOL_OK : KVPOOL_POOL_UNAVAILABLE)
        << c.name << ": " << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << c.name << ": " << error;
  }
}

std::vector<std::string> bytesOf(const std::string& text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

TEST(RedisTlsTest, AServerThatStallsOrTricklesIsBoundedByTheTimeout) {
  ASSERT_TRUE(TlsFiles::made().ok());
  FakeServer trickling(true, bytesOf("$5\r\nhello\r\n"), 300);
  FakeServer huge(true, {"$1073741824\r\n" + std::string(64 * 1024, 'x')}, 0);
  FakeServer cutShort(false, {std::string("\x16\x03\x03\x00\x40", 5) + "abc"}, 5000);
  FakeServer silent(false, {}, 0);
  kvtest::TlsFront tricklingFront(trickling.port(), "server");
  kvtest::TlsFront hugeFront(huge.port(), "server");
  kvtest::TlsFront halfFront(trickling.port(), "server", kvtest::TlsFront::kHalfRecords);
  const struct {
    const char* name;
    int port;
    const char* error;
  } cases[] = {
      {"an answer trickled after the handshake", tricklingFront.port(),
       "no answer within 500 ms"},
      {"half a record, then nothing", halfFront.port(), "no answer within 500 ms"},
      {"an answer of 1 GB after the handshake", hugeFront.port(),
       "answer refused: a string of 1073741824 bytes"},
      {"a handshake cut short", cutShort.port(),
       "no TLS handshake within 500 ms (the server's answer stopped)"},
      {"a handshake never answered", silent.port(),
       "no TLS handshake within 500 ms (the server sent nothing)"},
  };
  for (const auto& c : cases) {
    kvpool::RedisPool pool(configOf("rediss://" + at(c.port), trusting()));
    std::string value, error;
    EXPECT_EQ(pool.get("KvPoolK", &value, &error), KVPOOL_POOL_UNAVAILABLE) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

// A record that carries no data, come while the connection was idle (a
// key update), leaves it fit for the next request.
TEST(RedisTlsTest, AKeyUpdateBetweenAnswersKeepsTheConnection) {
  ASSERT_TRUE(TlsFiles::made().ok());
  FakeServer server(true, {}, 0, [](int, const std::string&) { return "$1\r\nv\r\n"; });
  kvtest::TlsFront front(server.port(), "server", kvtest::TlsFront::kKeyUpdates);
  kvpool::RedisPool pool(configOf("rediss://" + at(front.port()), trusting()));
  for (int message = 0; message < 3; ++message) {
    std::string value, error;
    EXPECT_EQ(pool.get("KvPoolK", &value, &error), KVPOOL_OK) << error;
    usleep(20 * 1000);  // the key update arrives
  }
  EXPECT_EQ(server.connections(), 1);
}

// What a hosted service offers: TLS everywhere with client certificates, a
// user of its access control lists, and sentinels that move the master.
TEST(RedisTlsTest, SentinelsOverTlsAreFollowedThroughAFailOver) {
  const TlsFiles& files = TlsFiles::made();
  ASSERT_TRUE(files.ok());
  const std::vector<std::string> user = {"--user", "app", "on", ">s3cret", "~*", "&*", "+@all",
                                         "--tls-replication", "yes"};
  TlsServer master("server", "yes", user);
  ASSERT_TRUE(master.server.ok());
  std::vector<std::string> replicaOf = user;
  replicaOf.insert(replicaOf.end(),
                   {"--replicaof", "127.0.0.1", std::to_string(master.tlsPort)});
  TlsServer replica("server", "yes", replicaOf);
  ASSERT_TRUE(replica.server.ok());
  const int sentinelTls = kvtest::freeLoopbackPort();
  std::vector<std::string> lines = {"tls-replication yes", "tls-auth-clients yes"};
  const std::vector<std::string> arguments = files.serverArguments(sentinelTls, "server", "yes");
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    lines.push_back(arguments[i].substr(2) + " " + arguments[i + 1]);
  }
  const std::unique_ptr<RedisServer> sentinel =
      RedisServer::sentinel(master.tlsPort, "pool", lines);
  ASSERT_TRUE(sentinel->ok());
  ASSERT_TRUE(waitFor(
      [&] {
        return sentinel->command({"SENTINEL", "replicas", "pool"}).find("slave") !=
                   std::string::npos &&
               replica.server.command({"INFO", "replication"}).find("master_link_status:up") !=
                   std::string::npos;
      },
      20));
  const std::string crt = files.crt("client"), key = files.key("client");
  kvpool::RedisPool pool(configOf("rediss-sentinel://app:s3cret@127.0.0.1:" +
                                      std::to_string(sentinelTls) + "/pool",
                                  trusting(crt.c_str(), key.c_str())));
  std::string error;
  ASSERT_EQ(pool.set("KvPoolBefore", "1", &error), KVPOOL_OK) << error;
  ASSERT_EQ(sentinel->command({"SENTINEL", "FAILOVER", "pool"}), "OK");
  ASSERT_TRUE(waitFor(
      [&] {
        return sentinel->command({"SENTINEL", "get-master-addr-by-name", "pool"}) ==
               "127.0.0.1\n" + std::to_string(replica.tlsPort);
      },
      30));
  // Within a timeout of the sentinel naming it, the new master takes the
  // stores (until then the old one may, until it is made a replica).
  EXPECT_TRUE(waitFor(
      [&] {
        return pool.set("KvPoolAfter", "2", &error) == KVPOOL_OK &&
               replica.server.command({"GET", "KvPoolAfter"}) == "2";
      },
      10))
      << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

}  // namespace
