// The options every PostgreSQL connection is opened with: a connect_timeout of 30 seconds is
// added where neither the connection string (URI or key=value) nor the environment sets one, a
// string's own is kept, and the server errors name carries no password.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "postgres/connect_options.hpp"
#include "vantorel/checkpoint/checkpoint_codec.hpp"

namespace vantorel::postgres {
namespace {

int count_of(const ConnectOptions& options, const std::string& keyword) {
  int count = 0;
  for (const auto& [name, value] : options.settings()) count += name == keyword;
  return count;
}

// Runs with PGCONNECT_TIMEOUT unset, or set to `value`, and restores it after.
class ConnectOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("PGCONNECT_TIMEOUT")) saved_ = value;
    unsetenv("PGCONNECT_TIMEOUT");
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("PGCONNECT_TIMEOUT");
    } else {
      setenv("PGCONNECT_TIMEOUT", saved_.c_str(), 1);
    }
  }
  std::string saved_;
};

TEST_F(ConnectOptionsTest, AddsThirtySecondsWhereTheStringSetsNoTimeout) {
  for (const std::string dsn : {"postgresql://app:pw@db.example:5433/orders?sslmode=disable",
                                "host=db.example port=5433 dbname=orders user=app password=pw"}) {
    Redactor redact(dsn);
    ConnectOptions options(dsn, redact);
    EXPECT_EQ(options.value("connect_timeout"), "30") << dsn;
    EXPECT_EQ(count_of(options, "connect_timeout"), 1) << dsn;
    EXPECT_EQ(options.connect_timeout_seconds(), 30) << dsn;
    EXPECT_EQ(options.value("host"), "db.example") << dsn;
    EXPECT_EQ(options.value("dbname"), "orders") << dsn;
    // The lists handed to libpq hold the same, ended by a null pointer.
    std::size_t n = 0;
    while (options.keywords()[n] != nullptr) {
      EXPECT_EQ(options.settings()[n].first, options.keywords()[n]);
      EXPECT_EQ(options.settings()[n].second, options.values()[n]);
      ++n;
    }
    EXPECT_EQ(n, options.settings().size());
    EXPECT_EQ(options.values()[n], nullptr);
  }
}

TEST_F(ConnectOptionsTest, KeepsTheTimeoutTheStringSets) {
  for (const std::string dsn : {"postgresql://app@db.example/orders?connect_timeout=5",
                                "host=db.example dbname=orders connect_timeout=5",
                                "postgresql://app@db.example/orders?connect_timeout=0"}) {
    Redactor redact(dsn);
    ConnectOptions options(dsn, redact);
    EXPECT_EQ(count_of(options, "connect_timeout"), 1) << dsn;
    EXPECT_EQ(options.value("connect_timeout"), dsn.back() == '0' ? "0" : "5") << dsn;
    EXPECT_EQ(options.connect_timeout_seconds(), dsn.back() == '0' ? 0 : 5) << dsn;
  }
}

TEST_F(ConnectOptionsTest, LeavesTheTimeoutToTheEnvironmentWhenItSetsOne) {
  setenv("PGCONNECT_TIMEOUT", "7", 1);
  Redactor redact("host=db.example");
  ConnectOptions options("host=db.example", redact);
  EXPECT_EQ(count_of(options, "connect_timeout"), 0);
  EXPECT_EQ(options.connect_timeout_seconds(), 7);
}

TEST_F(ConnectOptionsTest, NamesTheServerAndNeverThePassword) {
  struct Case {
    std::string dsn;
    std::string server;
  };
  for (const Case& c : {Case{"postgresql://app:pw@db.example:5433/orders", "db.example:5433"},
                        Case{"postgresql://app:pw@a.example:5433,b.example:5434/orders",
                             "a.example:5433, b.example:5434"},
                        Case{"postgresql://app:pw@[::1]:5433/orders", "[::1]:5433"},
                        Case{"host=a.example,b.example port=6432 password=pw", "a.example:6432, b.example:6432"},
                        Case{"hostaddr=10.0.0.7 password=pw", "10.0.0.7"},
                        Case{"dbname=orders", "the default server"}}) {
    Redactor redact(c.dsn);
    EXPECT_EQ(ConnectOptions(c.dsn, redact).server(), c.server) << c.dsn;
  }
  const std::string unreadable = "host=db.example bogus_option=1 password=s3cret-pass";
  Redactor redact(unreadable);
  try {
    ConnectOptions options(unreadable, redact);
    FAIL() << "an unknown option was accepted";
  } catch (const graph::CheckpointIoError& error) {
    EXPECT_NE(std::string(error.what()).find("bogus_option"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace vantorel::postgres
