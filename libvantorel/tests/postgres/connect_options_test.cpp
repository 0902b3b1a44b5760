// The options every PostgreSQL connection is opened with: a connect_timeout of 30 seconds is
// added where neither the connection string (URI or key=value), its service file nor the
// environment sets one, a string's own is kept, and the server errors name carries no password.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "postgres/connect_options.hpp"
#include "vantorel/checkpoint/checkpoint_codec.hpp"

namespace vantorel::postgres {
namespace {

int count_of(const ConnectOptions& options, const std::string& keyword) {
  int count = 0;
  for (const auto& [name, value] : options.settings()) count += name == keyword;
  return count;
}

// Runs with the PG* variables these tests set unset, and restores them after.
class ConnectOptionsTest : public ::testing::Test {
 protected:
  static constexpr const char* kVariables[] = {"PGCONNECT_TIMEOUT", "PGHOST", "PGHOSTADDR", "PGPORT",
                                               "PGSERVICE", "PGSERVICEFILE"};
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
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

TEST_F(ConnectOptionsTest, TakesTheTimeoutTheEnvironmentSets) {
  setenv("PGCONNECT_TIMEOUT", "7", 1);
  Redactor redact("host=db.example");
  ConnectOptions options("host=db.example", redact);
  EXPECT_EQ(count_of(options, "connect_timeout"), 1);
  EXPECT_EQ(options.connect_timeout_seconds(), 7);
}

// Where libpq takes a setting from (the string, then the service file it names, then the
// environment) decides where the store connects; libpq's checks of the lists hold too.
TEST_F(ConnectOptionsTest, SettingsComeFromTheServiceFileAndTheEnvironmentAsLibpqTakesThem) {
  const std::string file = ::testing::TempDir() + "connect_options_services.conf";
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("[app]\nhost=service.example\nport=7001\ndbname=orders\nconnect_timeout=3\n", out);
    std::fclose(out);
  }
  setenv("PGSERVICEFILE", file.c_str(), 1);
  setenv("PGHOST", "env.example", 1);
  setenv("PGPORT", "7002", 1);
  struct Case {
    std::string dsn;
    std::string server;
    int timeout;
  };
  for (const Case& c : {Case{"service=app", "service.example:7001", 3},
                        Case{"service=app port=7003", "service.example:7003", 3},
                        Case{"postgresql:///orders?service=app&host=uri.example", "uri.example:7001", 3},
                        Case{"dbname=orders", "env.example:7002", 30},
                        Case{"host=127.1", "127.1:7002", 30}}) {
    Redactor redact(c.dsn);
    ConnectOptions options(c.dsn, redact);
    EXPECT_EQ(options.server(), c.server) << c.dsn;
    EXPECT_EQ(options.connect_timeout_seconds(), c.timeout) << c.dsn;
  }
  for (const auto& [dsn, says] : {std::pair<std::string, std::string>{"service=nosuch", "nosuch"},
                                  {"host=a,b port=1,2,3", "could not match 3 port numbers to 2 hosts"},
                                  {"host=a,b hostaddr=127.0.0.1", "could not match 2 host names to 1 hostaddr"}}) {
    Redactor redact(dsn);
    try {
      ConnectOptions options(dsn, redact);
      ADD_FAILURE() << dsn << " was accepted";
    } catch (const graph::CheckpointIoError& error) {
      EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
    }
  }
  std::remove(file.c_str());
}

// Numbers are read by libpq's rule wherever they were set (the string, the environment): what
// psql takes is taken as psql takes it, what psql refuses is refused in libpq's words, never
// read as 0 (which would wait without a bound).
TEST_F(ConnectOptionsTest, ReadsPortsAndTimeoutsAsLibpqDoes) {
  struct Case {
    std::string dsn;
    const char* timeout_variable;  // PGCONNECT_TIMEOUT, when set
    std::string refused;           // what the refusal says; empty when taken
    int timeout;
  };
  for (const Case& c : {Case{"host=h port=05432", nullptr, "", 30}, Case{"host=h port=' 5432'", nullptr, "", 30},
                        Case{"host=h port=+5432", nullptr, "", 30}, Case{"postgresql://h:05432/db", nullptr, "", 30},
                        Case{"host=h,g port='5432 ,+1'", nullptr, "", 30},
                        Case{"host=h port=0x10", nullptr,
                             "invalid integer value \"0x10\" for connection option \"port\"", 0},
                        Case{"host=h,g port=1,x", nullptr, "invalid integer value \"x\"", 0},
                        Case{"host=h connect_timeout=' 5'", nullptr, "", 5},
                        Case{"host=h connect_timeout=-3", nullptr, "", 0},
                        Case{"host=h connect_timeout=1", nullptr, "", 2}, Case{"host=h", " 7 ", "", 7},
                        Case{"host=h connect_timeout=abc", nullptr,
                             "invalid integer value \"abc\" for connection option \"connect_timeout\"", 0},
                        Case{"postgresql://h/db?connect_timeout=5x", nullptr, "invalid integer value \"5x\"", 0},
                        Case{"host=h connect_timeout=''", nullptr, "invalid integer value \"\"", 0},
                        Case{"host=h connect_timeout=99999999999", nullptr, "\"99999999999\"", 0},
                        Case{"host=h", "abc", "invalid integer value \"abc\"", 0},
                        Case{"host=h", "", "invalid integer value \"\"", 0}}) {
    if (c.timeout_variable != nullptr) {
      setenv("PGCONNECT_TIMEOUT", c.timeout_variable, 1);
    } else {
      unsetenv("PGCONNECT_TIMEOUT");
    }
    Redactor redact(c.dsn);
    try {
      ConnectOptions options(c.dsn, redact);
      EXPECT_TRUE(c.refused.empty()) << c.dsn << " was taken";
      EXPECT_EQ(options.connect_timeout_seconds(), c.timeout) << c.dsn;
    } catch (const graph::CheckpointIoError& error) {
      EXPECT_FALSE(c.refused.empty()) << c.dsn << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.refused), std::string::npos) << error.what();
    }
  }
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
                        // libpq's default port is named too.
                        Case{"hostaddr=10.0.0.7 password=pw", "10.0.0.7:5432"},
                        Case{"dbname=orders", "the default server at port 5432"},
                        // An unencoded '@' leaves the password's tail at the start of libpq's
                        // host, however short.
                        Case{"postgresql://u:Sup3rSecretPass@q7z@db.example/orders", "****@db.example:5432"},
                        Case{"postgresql://u:Sup3rSecret@Pass@q7z@db.example:5433/orders",
                             "****@****@db.example:5433"}}) {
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
