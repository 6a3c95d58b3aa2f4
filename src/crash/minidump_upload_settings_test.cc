// Copyright the libvarnelo authors.

#include "crash/minidump_upload_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/test_files_for_testing.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string Settings(const std::string& extra = "") {
  return "# upload target\n"
         "endpoint = https://127.0.0.1:8443/\n"
         "bucket = crash-dumps\n"
         "access_key_id = AKIAIOSFODNN7EXAMPLE\n"
         "\n"
         "secret_access_key = " +
         std::string(kSecret) + "\n" + extra;
}

TEST(MinidumpUploadSettingsTest, ParsesAllSettings) {
  auto settings = ParseMinidumpUploadSettings(
      Settings("region = us-east-1\nca_file = /ca.pem\n"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ("https://127.0.0.1:8443/", settings->endpoint);
  EXPECT_EQ("crash-dumps", settings->bucket);
  EXPECT_EQ("us-east-1", settings->region);
  EXPECT_EQ("AKIAIOSFODNN7EXAMPLE", settings->access_key_id);
  EXPECT_EQ(kSecret, settings->secret_access_key);
  EXPECT_EQ("/ca.pem", settings->ca_file);
  auto defaults = ParseMinidumpUploadSettings(Settings());
  ASSERT_TRUE(defaults);
  EXPECT_EQ("eu-central-1", defaults->region);
  EXPECT_EQ("", defaults->ca_file);
}

TEST(MinidumpUploadSettingsTest,
     RefusesIncompleteOrUnsafeSettingsWithoutShowingTheSecret) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "endpoint must be an https:// URL"},
      {Settings("endpoint = http://127.0.0.1/\n"),
       "endpoint must be an https:// URL"},
      {Settings("endpoint = https://\n"), "endpoint must be an https:// URL"},
      {Settings("bucket =\n"), "bucket is missing"},
      {Settings("access_key_id = akiaiosfodnn7example\n"),
       "access_key_id must be"},
      {Settings("access_key_id = AKIA\n"), "access_key_id must be"},
      {Settings("secret_access_key = " + std::string(kSecret) + "X\n"),
       "secret_access_key must be"},
      {Settings("secret_access_key = " + std::string(kSecret).substr(1) +
                "!\n"),
       "secret_access_key must be"},
      {Settings("password = " + std::string(kSecret) + "\n"),
       "line 7: unknown setting \"password\""},
      {Settings(std::string(kSecret) + "\n"), "line 7 is not \"name = value\""},
      {Settings("bucket = a\x01"
                "b\n"),
       "line 7: bucket holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = ParseMinidumpUploadSettings(c.text);
    ASSERT_FALSE(settings);
    EXPECT_THAT(settings.error(), HasSubstr(c.error));
    EXPECT_THAT(settings.error(), Not(HasSubstr("EXAMPLEKEY")));
  }
}

TEST(MinidumpUploadSettingsTest, FileMustBeAPrivateRegularFile) {
  test_support::TempTree tree;
  const std::string path = tree.root() + "/upload.conf";
  tree.Write("/upload.conf", Settings());

  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  auto settings = ReadMinidumpUploadSettingsFile(path);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(kSecret, settings->secret_access_key);

  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  settings = ReadMinidumpUploadSettingsFile(path);
  ASSERT_FALSE(settings);
  EXPECT_THAT(settings.error(), HasSubstr("open to other users (mode 640)"));

  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  const std::string link = tree.root() + "/link.conf";
  ASSERT_EQ(0, ::symlink(path.c_str(), link.c_str()));
  settings = ReadMinidumpUploadSettingsFile(link);
  ASSERT_FALSE(settings);
  EXPECT_THAT(settings.error(), HasSubstr("cannot open " + link));

  tree.MakeDirectory("/dir.conf");
  settings = ReadMinidumpUploadSettingsFile(tree.root() + "/dir.conf");
  ASSERT_FALSE(settings);

  settings = ReadMinidumpUploadSettingsFile(tree.root() + "/missing.conf");
  ASSERT_FALSE(settings);
  EXPECT_THAT(settings.error(), HasSubstr("cannot open"));

  tree.Write("/huge.conf", Settings() + std::string(70 * 1024, '#'));
  ASSERT_EQ(0, ::chmod((tree.root() + "/huge.conf").c_str(), 0600));
  settings = ReadMinidumpUploadSettingsFile(tree.root() + "/huge.conf");
  ASSERT_FALSE(settings);
  EXPECT_THAT(settings.error(), HasSubstr("too large"));

  tree.Write("/bad.conf", Settings("secret_access_key = short\n"));
  ASSERT_EQ(0, ::chmod((tree.root() + "/bad.conf").c_str(), 0600));
  settings = ReadMinidumpUploadSettingsFile(tree.root() + "/bad.conf");
  ASSERT_FALSE(settings);
  EXPECT_THAT(settings.error(),
              HasSubstr("bad.conf: secret_access_key must be"));
  EXPECT_THAT(settings.error(), Not(HasSubstr("short")));
}

}  // namespace
}  // namespace varnelo
