// Choosing the pool's backend: KVPOOL_BACKEND and its companions read,
// malformed settings refused at node creation with a text that says what is
// wrong (and never the password), and a node on Redis making no System V
// object.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node_test_fixture.h"
#include "pool/PoolBackend.h"
#include "pool_test_helpers.h"
#include "support/test_files.h"

namespace {

using kvpool::BackendConfig;

struct Parsed {
  bool ok;
  BackendConfig config;
  std::string problem;
};

Parsed parse(const char* backend, const char* prefix = nullptr, const char* timeout = nullptr) {
  Parsed parsed{};
  parsed.ok = kvpool::parseBackendConfig(backend, prefix, timeout, &parsed.config, &parsed.problem);
  return parsed;
}

TEST(BackendConfigTest, ReadsTheThreeFormsAndTheDefaults) {
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    const Parsed shm = parse(unset);
    ASSERT_TRUE(shm.ok);
    EXPECT_EQ(shm.config.kind, BackendConfig::Kind::kSharedMemory);
  }

  const Parsed plain = parse("redis://127.0.0.1:6379");
  ASSERT_TRUE(plain.ok) << plain.problem;
  EXPECT_EQ(plain.config.kind, BackendConfig::Kind::kRedis);
  EXPECT_EQ(plain.config.server.text(), "127.0.0.1:6379");
  EXPECT_EQ(plain.config.database, 0);
  EXPECT_EQ(plain.config.password, "");
  EXPECT_EQ(plain.config.prefix, "");
  EXPECT_EQ(plain.config.timeoutMs, 500);
  EXPECT_EQ(plain.config.describe(), "redis 127.0.0.1:6379");

  // The last '@' ends the password, which may hold '@', ':' and '/'.
  const Parsed full = parse("redis://:s3:cr/@t@cache.local:6380/2", "shop:", "250");
  ASSERT_TRUE(full.ok) << full.problem;
  EXPECT_EQ(full.config.password, "s3:cr/@t");
  EXPECT_EQ(full.config.server.text(), "cache.local:6380");
  EXPECT_EQ(full.config.database, 2);
  EXPECT_EQ(full.config.prefix, "shop:");
  EXPECT_EQ(full.config.timeoutMs, 250);
  EXPECT_EQ(full.config.describe().find("s3"), std::string::npos);

  // A user of the server's access control lists: the first ':' ends it.
  const Parsed user = parse("redis://app:s3:cr@t@cache.local:6380");
  ASSERT_TRUE(user.ok) << user.problem;
  EXPECT_EQ(user.config.user, "app");
  EXPECT_EQ(user.config.password, "s3:cr@t");
  EXPECT_EQ(full.config.user, "");

  const Parsed v6 = parse("redis://[::1]:7000");
  ASSERT_TRUE(v6.ok) << v6.problem;
  EXPECT_EQ(v6.config.server.host, "::1");
  EXPECT_EQ(v6.config.server.text(), "[::1]:7000");

  const Parsed sentinel = parse("redis-sentinel://:pw@10.0.0.1:26379,[::1]:26380/pool-master/3");
  ASSERT_TRUE(sentinel.ok) << sentinel.problem;
  EXPECT_EQ(sentinel.config.kind, BackendConfig::Kind::kSentinel);
  ASSERT_EQ(sentinel.config.sentinels.size(), 2u);
  EXPECT_EQ(sentinel.config.sentinels[1].text(), "[::1]:26380");
  EXPECT_EQ(sentinel.config.master, "pool-master");
  EXPECT_EQ(sentinel.config.database, 3);
  EXPECT_EQ(sentinel.config.password, "pw");
  EXPECT_EQ(sentinel.config.describe(),
            "redis-sentinel pool-master via 10.0.0.1:26379,[::1]:26380");
}

TEST(BackendConfigTest, MalformedSettingsSayWhatIsWrongWithoutThePassword) {
  const struct {
    const char* backend;
    const char* timeout;
    const char* problem;
  } cases[] = {
      {"redis://cache:", nullptr, "port \"\" is not a number"},
      {"redis://:hunter2@cache:", nullptr, "KVPOOL_BACKEND \"redis://:***@cache:\": port \"\""},
      {"redis://[::1]6379", nullptr, "\"[::1]6379\" is not [ADDRESS][:PORT]"},
      {"redis://cache:0", nullptr, "port \"0\" is not a number from 1 to 65535"},
      {"redis://cache:65536", nullptr, "port \"65536\""},
      {"redis://cache:6379x", nullptr, "port \"***\""},
      {"redis://:6379", nullptr, "no host before \":6379\""},
      {"redis://hunter2@cache:6379", nullptr, "no password after the user name"},
      {"rediss://app:hunter2@cache:x", nullptr, "KVPOOL_BACKEND \"rediss://app:***@cache:x\""},
      {"redis://:@cache:6379", nullptr, "empty password"},
      {"redis://cache:6379/zero", nullptr, "database \"zero\""},
      {"redis://a:1,b:2", nullptr, "several hosts need redis-sentinel://"},
      {"redis-sentinel://a:1,b:2", nullptr, "no MASTER name"},
      {"redis-sentinel://a:1,:2/m", nullptr, "no host before \":2\""},
      {"redisss://cache:6379", nullptr, "unknown scheme"},
      {"cache:6379", nullptr, "unknown scheme (expected redis://"},
      {"redis://cache:6379", "0", "KVPOOL_REDIS_TIMEOUT_MS \"0\" is not a number of milliseconds"},
      {"redis://cache:6379", "fast", "KVPOOL_REDIS_TIMEOUT_MS \"fast\""},
      {"redis://cache:6379", "600001", "from 1 to 600000"},
      // A password in a URL typed wrong, or where a port should be.
      {"redis:/app:hunter2@cache:6379", nullptr, "\"redis:/app:***@cache:6379\": unknown"},
      {"redis//app:hunter2@cache:6379", nullptr, "\"redis//app:***@cache:6379\": unknown"},
      {"redis://:hunter2", nullptr, "\"redis://:***\": no host before \":***\""},
      {"redis://app:hunter2", nullptr, "\"redis://app:***\": port \"***\""},
      {"redis-sentinel://app:hunter2/m", nullptr, "\"redis-sentinel://app:***\": port"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.backend, nullptr, c.timeout);
    EXPECT_FALSE(parsed.ok) << c.backend;
    EXPECT_NE(parsed.problem.find(c.problem), std::string::npos)
        << c.backend << ": " << parsed.problem;
    EXPECT_EQ(parsed.problem.find("hunter2"), std::string::npos) << parsed.problem;
  }
  EXPECT_FALSE(parse("redis://cache:6379", std::string(1025, 'p').c_str()).ok);
  // Another pool's keys would start with this one's prefix followed by KvPool.
  EXPECT_NE(parse("redis://cache:6379", "shop:KvPool:").problem.find("holds \"KvPool\""),
            std::string::npos);
}

// A port left out is the one each kind of server listens on by default;
// the schemes with two s speak TLS.
TEST(BackendConfigTest, APortLeftOutIsTheUsualOneAndRedissSpeaksTls) {
  const struct {
    const char* backend;
    const char* described;
    bool tls;
  } cases[] = {
      {"redis://cache", "redis cache:6379", false},
      {"rediss://app:pw@cache/2", "rediss cache:6379", true},
      {"rediss://[::1]", "rediss [::1]:6379", true},
      {"redis-sentinel://a,b:26380/m", "redis-sentinel m via a:26379,b:26380", false},
      {"rediss-sentinel://:pw@a/m", "rediss-sentinel m via a:26379", true},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.backend);
    ASSERT_TRUE(parsed.ok) << c.backend << ": " << parsed.problem;
    EXPECT_EQ(parsed.config.describe(), c.described);
    EXPECT_EQ(parsed.config.tls.on, c.tls) << c.backend;
  }
}

// The TLS settings are refused where they would do nothing or could not
// be used, and read where they can.
TEST(BackendConfigTest, TlsSettingsAreReadOnlyForATlsServerAndWhole) {
  const struct {
    const char* backend;
    kvpool::TlsTexts texts;
    const char* problem;  // "": read
  } cases[] = {
      {"redis://cache", {"/ca.pem", nullptr, nullptr, nullptr, nullptr},
       "KVPOOL_REDIS_TLS_CA is set, but KVPOOL_BACKEND names redis cache:6379 without TLS"},
      {"redis-sentinel://a/m", {nullptr, nullptr, nullptr, nullptr, "off"},
       "KVPOOL_REDIS_TLS_VERIFY is set, but"},
      {"rediss://cache", {nullptr, nullptr, "/c.pem", "", nullptr},
       "KVPOOL_REDIS_TLS_CERT is set without KVPOOL_REDIS_TLS_KEY"},
      {"rediss://cache", {nullptr, nullptr, nullptr, "/k.pem", nullptr},
       "KVPOOL_REDIS_TLS_KEY is set without KVPOOL_REDIS_TLS_CERT"},
      {"rediss://cache", {nullptr, nullptr, nullptr, nullptr, "no"},
       "KVPOOL_REDIS_TLS_VERIFY \"no\" is neither on nor off"},
      {"", {"/ca.pem", nullptr, nullptr, nullptr, "maybe"}, ""},
      {"rediss://cache", {"", "", "", "", ""}, ""},
      {"rediss://cache", {"/ca", "cache.example", "/c.pem", "/k.pem", "off"}, ""},
  };
  for (const auto& c : cases) {
    Parsed parsed = parse(c.backend);
    ASSERT_TRUE(parsed.ok) << parsed.problem;
    const bool ok = kvpool::parseTlsSettings(c.texts, &parsed.config, &parsed.problem);
    EXPECT_EQ(ok, *c.problem == '\0') << c.backend << ": " << parsed.problem;
    EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << parsed.problem;
  }
  Parsed all = parse("rediss://cache");
  ASSERT_TRUE(kvpool::parseTlsSettings(cases[7].texts, &all.config, &all.problem));
  EXPECT_EQ(all.config.tls, (kvpool::TlsConfig{true, "/ca", "cache.example", "/c.pem", "/k.pem",
                                               false}));
  EXPECT_NE(kvpool::unverifiedTlsWarning(all.config).find("rediss cache:6379 is not checked"),
            std::string::npos);
  EXPECT_EQ(kvpool::unverifiedTlsWarning(parse("rediss://cache").config), "");
}

bool systemVObjectsExist() {
  for (const char* table : {"/proc/sysvipc/shm", "/proc/sysvipc/sem"}) {
    std::ifstream file(table);
    std::string header, line;
    std::getline(file, header);
    if (std::getline(file, line) && !line.empty()) return true;
  }
  return false;
}

class BackendChoiceTest : public kvtest::NodeUnitTest {
 protected:
  void TearDown() override {
    NodeUnitTest::TearDown();
    unsetenv("KVPOOL_BACKEND");
    unsetenv("KVPOOL_REDIS_TIMEOUT_MS");
  }
};

TEST_F(BackendChoiceTest, MalformedBackendIsAConfigurationExceptionNamingTheProblem) {
  setenv("KVPOOL_BACKEND", "redis://:hunter2@cache:", 1);
  try {
    kvNode("n");
    FAIL() << "the node was created";
  } catch (const kvbroker::CallbackRefused& refusal) {
    const kvbroker::EventRecord& exception = refusal.record();
    EXPECT_EQ(exception.type, CCI_CONFIGURATION_EXCEPTION);
    EXPECT_EQ(exception.messageNumber, 17);
    ASSERT_EQ(exception.inserts.size(), 1u);
    EXPECT_NE(exception.inserts[0].find("port \"\" is not a number"), std::string::npos)
        << exception.inserts[0];
    EXPECT_EQ(std::string(refusal.what()).find("hunter2"), std::string::npos);
  }
  ASSERT_EQ(kvtest::eventsNumbered(broker(), 17).size(), 1u);
  EXPECT_EQ(kvtest::eventsNumbered(broker(), 17)[0].inserts,
            std::vector<std::string>{
                "KVPOOL_BACKEND \"redis://:***@cache:\": port \"\" is not a number from 1 to "
                "65535 (expected redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or "
                "redis-sentinel://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB], "
                "rediss:// and rediss-sentinel:// for TLS)"});
  EXPECT_FALSE(systemVObjectsExist());
}

TEST_F(BackendChoiceTest, OnRedisNodesMakeNoSegmentSemaphoreSetOrSlotAndTheChoiceHolds) {
  setenv("KVPOOL_BACKEND", "redis://127.0.0.1:1", 1);
  kvbroker::Node& first = kvNode("first");
  EXPECT_TRUE(kvpool::processPoolOnRedis());
  EXPECT_FALSE(systemVObjectsExist());
  // Read only while no node context lives: a second node keeps the choice.
  unsetenv("KVPOOL_BACKEND");
  kvbroker::Node& second = kvNode("second");
  EXPECT_TRUE(kvpool::processPoolOnRedis());
  EXPECT_EQ(kvpool::remotePoolUsers(), 2);
  broker().deleteNode(first);
  broker().deleteNode(second);
  EXPECT_EQ(kvpool::remotePoolUsers(), 0);
  EXPECT_FALSE(systemVObjectsExist());
  // With none alive, the next node reads the environment again.
  kvbroker::Node& third = kvNode("third");
  EXPECT_FALSE(kvpool::processPoolOnRedis());
  EXPECT_TRUE(systemVObjectsExist());
  broker().deleteNode(third);
  EXPECT_FALSE(systemVObjectsExist());
}

// A store of a read's value names the read by its index: one that is not a
// get before it is refused with 5 and a reason on either backend, before
// anything runs (no server is needed to see it).
TEST_F(BackendChoiceTest, ABatchStoringWhatNoEarlierGetReadIsRefusedOnBothBackends) {
  kvpool::BackendConfig redis;
  std::string problem;
  ASSERT_TRUE(
      kvpool::parseBackendConfig("redis://127.0.0.1:1", nullptr, nullptr, &redis, &problem));
  const std::unique_ptr<KvPoolBackend, kvpool::BackendClose> remote(
      kvpool::openRemoteBackend(redis, &problem));
  ASSERT_NE(remote, nullptr) << problem;
  const auto op = [](int32_t kind, int32_t source) {
    return KvPoolOp{kind, source, kvpool::poolText("KvPoolK"), kvpool::poolText("v")};
  };
  const KvPoolOp get = op(kKvPoolOpGet, -1);
  const KvPoolOp set = op(kKvPoolOpSet, -1);
  const struct {
    std::vector<KvPoolOp> ops;
    std::string reason;
  } cases[] = {
      {{get, op(kKvPoolOpSetFromGet, 1)},
       "runBatch: operation 1 stores the value of operation 1, which is not a get before it"},
      {{get, op(kKvPoolOpSetFromGet, 7)},
       "runBatch: operation 1 stores the value of operation 7, which is not a get before it"},
      {{get, op(kKvPoolOpSetFromGet, -1)},
       "runBatch: operation 1 stores the value of operation -1, which is not a get before it"},
      {{set, get, op(kKvPoolOpSetFromGet, 0)},
       "runBatch: operation 2 stores the value of operation 0, which is not a get before it"},
      {{get, op('X', -1)}, "runBatch: operation 1 is of unknown kind 88"},
  };
  for (KvPoolBackend* backend : {kvpool::sharedMemoryBackend(), remote.get()}) {
    for (const auto& c : cases) {
      kvpool::CollectingSink values;
      int32_t failedOp = -2;
      const KvPoolOutcome outcome = backend->methods->runBatch(backend, c.ops.data(), c.ops.size(),
                                                               1, &failedOp, values.sink());
      EXPECT_EQ(outcome.code, KVPOOL_POOL_UNAVAILABLE) << c.reason;
      EXPECT_EQ(outcome.reason, c.reason);
      EXPECT_EQ(failedOp, static_cast<int32_t>(c.ops.size()) - 1) << c.reason;
      EXPECT_TRUE(values.texts().empty()) << c.reason;
    }
  }
  EXPECT_FALSE(systemVObjectsExist());
}

// The exported get and store refuse a null request, key or value with 4,
// and trace why; nothing is read or stored.
TEST_F(BackendChoiceTest, TheExportedGetAndStoreRefuseNullPointersWithFour) {
  kvNode("n");
  char key[] = "KvPoolK";
  char value[] = "v";
  PoolBlockRequest request{};
  const struct {
    int result;
    const char* trace;
  } cases[] = {
      {getKvPoolDataBlock(nullptr, key), "getKvPoolDataBlock: the request is null: refused"},
      {getKvPoolDataBlock(&request, nullptr), "getKvPoolDataBlock: the key is null: refused"},
      {storeKvPoolDataBlock(nullptr), "storeKvPoolDataBlock: the request is null: refused"},
      {[&] {
         PoolBlockRequest noKey{0, 0, 0, nullptr, value};
         return storeKvPoolDataBlock(&noKey);
       }(),
       "storeKvPoolDataBlock: the key is null: refused"},
      {[&] {
         PoolBlockRequest noValue{0, 0, 0, key, nullptr};
         return storeKvPoolDataBlock(&noValue);
       }(),
       "storeKvPoolDataBlock: the value is null: refused"},
  };
  const std::string trace = kvtest::readFile(kvtest::kTracePath);
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, KVPOOL_KEY_REFUSED) << c.trace;
    EXPECT_NE(trace.find(c.trace), std::string::npos) << c.trace;
  }
  EXPECT_EQ(getKvPoolDataBlock(&request, key), KVPOOL_KEY_NOT_FOUND) << "something was stored";
}

// Node contexts made and deleted on several threads at once: the choice
// reads the count of shared-memory node contexts under the lock they change
// it under (a thread-sanitizer build sees the race otherwise), and the
// machine's last one removes the pool.
TEST_F(BackendChoiceTest, NodeContextsMadeAndDeletedOnSeveralThreadsLeaveNothingBehind) {
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string problem;
        if (!kvpool::selectPoolBackend(&problem) || !kvtest::attachNode()) {
          ++refused;
          continue;
        }
        detachKvPool();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(countKvPoolUsers(), 0);
  EXPECT_FALSE(systemVObjectsExist());
}

}  // namespace
