// Copyright the libvarnelo authors.

#include "util/oft/client_identity_sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "metrics/metric.h"
#include "metrics/metric_registry.h"

namespace varnelo {
namespace {

class IdentitySourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/identity_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir((dir_ + "/subdir").c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// The same mixing step written out by hand, for the expected seeds.
uint64_t Mix(uint64_t seed, const std::string& content) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  uint64_t k = MurmurHash64A(content.data(), content.size(), 0xc70f6907ULL);
  k *= m;
  k ^= k >> 47;
  k *= m;
  seed ^= k;
  seed *= m;
  return seed + 0xe6546b64ULL;
}

TEST_F(IdentitySourcesTest, FirstReadableCandidateWins) {
  std::string missing = dir_ + "/missing";
  std::string id = Write("machine-id", "0123abcd\n");
  std::string other = Write("other", "other\n");
  std::ostringstream description;
  uint64_t seed = 0;
  EXPECT_TRUE(AddFirstReadableFile({missing, id, other}, &description, &seed));
  EXPECT_EQ(id + ": 0123abcd; ", description.str());
  EXPECT_EQ(Mix(0, "0123abcd"), seed);
  // Deterministic, and a second call appends in order.
  std::string cpuset = Write("cpuset", "  /\t\n");
  EXPECT_TRUE(AddFirstReadableFile({cpuset}, &description, &seed));
  EXPECT_EQ(id + ": 0123abcd; " + cpuset + ": /; ", description.str());
  EXPECT_EQ(Mix(Mix(0, "0123abcd"), "/"), seed);
}

TEST_F(IdentitySourcesTest, NothingChangesWithoutContent) {
  std::string empty = Write("empty", " \n\t\n");
  std::string id = Write("id", "x");
  std::ostringstream description;
  uint64_t seed = 42;
  EXPECT_FALSE(AddFirstReadableFile({}, &description, &seed));
  EXPECT_FALSE(AddFirstReadableFile({dir_ + "/none"}, &description, &seed));
  // An empty first file ends the search.
  EXPECT_FALSE(AddFirstReadableFile({empty, id}, &description, &seed));
  EXPECT_EQ("", description.str());
  EXPECT_EQ(42u, seed);
}

TEST_F(IdentitySourcesTest, ContentKeepsCarriageReturnsAndInnerLines) {
  std::string crlf = Write("crlf", "\tid\r\n");
  std::string lines = Write("lines", "a\nb\n");
  std::ostringstream description;
  uint64_t seed = 0;
  ASSERT_TRUE(AddFirstReadableFile({crlf}, &description, &seed));
  EXPECT_EQ(Mix(0, "id\r"), seed);
  ASSERT_TRUE(AddFirstReadableFile({lines}, &description, &seed));
  EXPECT_EQ(crlf + ": id\r; " + lines + ": a\nb; ", description.str());
  std::string big = Write("big", std::string(100000, 'z'));
  ASSERT_TRUE(AddFirstReadableFile({big}, &description, &seed));
  EXPECT_NE(std::string::npos,
            description.str().find(std::string(100000, 'z')));
}

TEST_F(IdentitySourcesTest, ADirectoryOpensAndFailsToRead) {
  std::string subdir = dir_ + "/subdir";
  ASSERT_EQ(0, mkdir(subdir.c_str(), 0700));
  std::string id = Write("id", "x");
  std::ostringstream description;
  uint64_t seed = 1;
  EXPECT_THROW(AddFirstReadableFile({subdir, id}, &description, &seed),
               std::system_error);
  EXPECT_EQ("", description.str());
  EXPECT_EQ(1u, seed);
}

TEST(IdentityMetricsTest, RegisteredAtLoad) {
  std::map<std::string, Metric*> metrics = MetricRegistry::Get()->Snapshot();
  EXPECT_EQ(1u, metrics.count("/client/service/uuid_generation_base"));
  EXPECT_EQ(1u, metrics.count("/client/service/uuid_seed"));
}

TEST(MurmurHashTest, TailBytesAndBlocksAllCount) {
  // Every byte position changes the hash (block and tail paths).
  std::string text = "0123456789abcdef0123";
  uint64_t base = MurmurHash64A(text.data(), text.size(), 0xc70f6907ULL);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] ^= 1;
    EXPECT_NE(base,
              MurmurHash64A(changed.data(), changed.size(), 0xc70f6907ULL))
        << i;
  }
  EXPECT_EQ(0u, MurmurHash64A("", 0, 0));
}

}  // namespace
}  // namespace varnelo
