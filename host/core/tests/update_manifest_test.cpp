/*
 * Feeds short JSON documents and version strings to the manifest and version code and compares the
 * results, down to the exact error texts. Parsing a manifest and choosing its download both give a
 * variant that holds either the value or an error string, so the tests pick the alternative they
 * expect. The version tests check order between neighbours in an ascending list, then strict
 * parsing and the written form.
 */
#include "update_manifest.hpp"

#include <gtest/gtest.h>

#include "update_version.hpp"

using namespace marlune;

namespace {

// Returns "" for an accepted manifest, which the table uses as its mark for success. Json::parse
// runs first, so the inputs must be valid JSON and the errors concern their content.
std::string parseError(const char* json) {
  auto r = parseUpdateManifest(Json::parse(json));
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "";
}

}  // namespace

TEST(UpdateManifest, RejectionsCarryTheirTexts) {
  // The accepted rows show that `name` can take the place of `version`, that a `platforms` entry
  // makes a top-level `url` unnecessary, and that a date may have a second of 60, a fraction and
  // an offset. February 29 passes in 2024, a leap year, and fails in 2023. An error inside
  // `platforms` names the platform key.
  struct Case {
    const char* json;
    const char* error;  // "" = accepted
  } cases[] = {
      {R"({"version":"0.3.1","url":"https://x/a.tar.gz","signature":"c2ln"})", ""},
      {R"({"name":"v0.3.1","url":"https://x/a.tar.gz","signature":"c2ln"})", ""},
      {R"({"version":"0.3.1","platforms":{"linux-x86_64":{"url":"https://x/a","signature":"s"}}})",
       ""},
      {R"({"version":"0.3.1","pub_date":"2024-02-29T23:59:60.123-05:30","url":"https://x/a","signature":"s"})",
       ""},
      {R"({"url":"https://x/a","signature":"s"})",
       "the `version` field was not set on the updater response"},
      {R"({"version":"0.3","url":"https://x/a","signature":"s"})",
       "invalid value for `version`: expected major.minor.patch"},
      {R"({"version":"0.3.01","url":"https://x/a","signature":"s"})",
       "invalid value for `version`: the patch version has a leading zero"},
      {R"({"version":"0.3.1","pub_date":"yesterday","url":"https://x/a","signature":"s"})",
       "invalid value for `pub_date`: invalid date (expected YYYY-MM-DD)"},
      {R"({"version":"0.3.1","pub_date":"2023-02-29T10:00:00Z","url":"https://x/a","signature":"s"})",
       "invalid value for `pub_date`: day out of range"},
      {R"({"version":"0.3.1","pub_date":"2023-01-01T10:00:00","url":"https://x/a","signature":"s"})",
       "invalid value for `pub_date`: missing time zone offset"},
      {R"({"version":"0.3.1","pub_date":"2023-01-01T25:00:00Z","url":"https://x/a","signature":"s"})",
       "invalid value for `pub_date`: time out of range"},
      {R"({"version":"0.3.1","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.3.1","url":"https://x/a"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.3.1","url":"/relative/a.tar.gz","signature":"s"})",
       "invalid value for `url`: not an absolute URL"},
      {R"({"version":"0.3.1","platforms":{"linux-x86_64":{"url":"https://x/a"}}})",
       "invalid value for `platforms.linux-x86_64`: `signature` is missing"},
      {R"([1,2])", "the updater response is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.json), c.error) << c.json;
}

TEST(UpdateManifest, ReadsVersionNotesAndTheDownloadForThisPlatform) {
  // Both leading "v" letters are dropped, so "vv0.3.1-beta.2" reads as 0.3.1-beta.2.
  auto r = parseUpdateManifest(Json::parse(
      R"({"version":"vv0.3.1-beta.2","notes":"Fixes","platforms":{
          "darwin-x86_64":{"url":"https://x/mac","signature":"m"},
          "linux-x86_64":{"url":"https://x/linux","signature":"l"}}})"));
  const auto& m = std::get<UpdateManifest>(r);
  EXPECT_EQ(m.version.toString(), "0.3.1-beta.2");
  EXPECT_EQ(m.notes, "Fixes");
  auto d = std::get<UpdateDownload>(chooseDownload(m, "linux-x86_64"));
  EXPECT_EQ(d.url, "https://x/linux");
  EXPECT_EQ(d.signature, "l");
  // When `platforms` is present, a key it lacks is an error; no other platform's download is used
  // instead.
  EXPECT_EQ(std::get<std::string>(chooseDownload(m, "linux-aarch64")),
            "the platform `linux-aarch64` was not found on the response `platforms` object");

  // Without "platforms" the top-level download serves every platform; no notes is "".
  auto flat = std::get<UpdateManifest>(parseUpdateManifest(
      Json::parse(R"({"version":"1.0.0","url":"https://x/a","signature":"s"})")));
  EXPECT_EQ(flat.notes, "");
  EXPECT_EQ(std::get<UpdateDownload>(chooseDownload(flat, "linux-x86_64")).url, "https://x/a");
}

TEST(UpdateManifest, EndpointPlaceholdersAndPlatformValues) {
  // Only names in double braces are replaced, so the plain "current_version" in the file name
  // stays.
  EXPECT_EQ(expandEndpoint("https://u/{{target}}/{{arch}}/{{current_version}}/current_version.json",
                           "0.3.0", "linux", "x86_64"),
            "https://u/linux/x86_64/0.3.0/current_version.json");
  EXPECT_EQ(expandEndpoint("https://u/current_version.json", "0.3.0", "linux", "x86_64"),
            "https://u/current_version.json");
  EXPECT_EQ(updateTarget(), "linux");
  EXPECT_EQ(updatePlatformKey(), "linux-" + std::string(updateArch()));
#if defined(__x86_64__)
  EXPECT_EQ(updatePlatformKey(), "linux-x86_64");
#endif
}

TEST(Version, OrdersBySemanticVersionRules) {
  // Each is strictly below the next.
  const char* ascending[] = {
      "0.2.9",
      "0.3.0-alpha",
      "0.3.0-alpha.1",
      "0.3.0-alpha.beta",
      "0.3.0-beta",
      "0.3.0-beta.2",
      "0.3.0-beta.11",
      "0.3.0-rc.1",
      "0.3.0",
      "0.3.0+build.1",
      "0.3.0+build.2",
      "0.3.1-beta",
      "0.3.1",
      "0.10.0",
      "1.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  // Compares each neighbouring pair both ways and each left one with itself. Numeric parts count
  // as numbers, so beta.2 is below beta.11 and 0.3.1 below 0.10.0. Build metadata also ranks here:
  // 0.3.0 is below 0.3.0+build.1. The last entry's major number is 2^64 - 1, the largest unsigned
  // 64-bit value.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parseVersion(ascending[i]);
    auto b = parseVersion(ascending[i + 1]);
    // Stops the test before the results are dereferenced, since a failed parse holds no version.
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_TRUE(compareVersions(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compareVersions(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_TRUE(compareVersions(*a, *a) == 0) << ascending[i];
  }
}

TEST(Version, ParsesStrictlyAndWritesTheNormalForm) {
  EXPECT_EQ(parseVersion("1.2.3-rc.1+exp.sha.5114f85")->toString(), "1.2.3-rc.1+exp.sha.5114f85");
  // Covers too few and too many parts, leading zeros in the core and in a numeric pre-release
  // part, empty identifiers, letters outside ASCII and a trailing space. The last one is 2^64, one
  // more than the largest major number accepted above.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "1.2.3-é", "a.b.c", "1.2.3 ", "18446744073709551616.0.0"})
    EXPECT_FALSE(parseVersion(bad)) << bad;
}
