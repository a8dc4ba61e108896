/*
 * Exercises runUpdateCheck end to end without a network, windows or a real restart. A fixture lays
 * out a small 0.3.0 bundle in a temporary directory and hands the check fakes that replay prepared
 * answers and record what they were asked. A test first serves a manifest and archive and scripts
 * the replies to the questions, then runs the check and compares the outcome with the log, the
 * requests, the questions and the bundle on disk. The table tests build a new fixture for each
 * case, so no case sees another's files or records.
 */
#include "update_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "temp_env.hpp"
#include "update_fixtures.hpp"
#include "update_install.hpp"
#include "update_manifest.hpp"

namespace fs = std::filesystem;
using namespace marlune;
using marlune::testing::ArchiveItem;
using marlune::testing::makeTarGz;
using marlune::testing::TempDir;
using marlune::testing::TestKey;

namespace {

// Answers by URL alone; the accept type is recorded but does not affect the lookup.
struct FakeHttp : UpdateHttp {
  std::map<std::string, HttpResult> answers;
  std::vector<std::string> requests;  // "accept url"
  HttpResult get(const std::string& url, const std::string& accept, std::size_t maxBytes) override {
    // Recorded before anything can throw, so a refused or failed request still counts: the
    // "unreachable" case expects 1 request, not 0.
    requests.push_back(accept + " " + url);
    auto it = answers.find(url);
    // A URL nobody prepared behaves like a host that is down, so a fixture on which serve() was
    // not called is offline.
    if (it == answers.end()) throw std::runtime_error("connection refused");
    // As the real client does: an answer over the caller's limit is never taken in whole.
    if (it->second.body.size() > maxBytes)
      throw std::runtime_error("the answer is larger than " + std::to_string(maxBytes) + " bytes");
    return it->second;
  }
};

// Replies come from `answers` in the order the questions are asked, so a test must fill in one for
// each question it expects.
struct FakeDialogs : UpdateDialogs {
  std::vector<bool> answers;
  std::vector<std::pair<std::string, std::string>> shown;
  bool ask(const std::string& title, const std::string& message) override {
    shown.emplace_back(title, message);
    // The question is already in `shown` here, so the first one reads index 0. With no reply left,
    // at() throws, yet the unexpected question stays recorded for the test to see.
    bool a = answers.at(shown.size() - 1);
    return a;
  }
};

// Keeps the command line instead of starting a process. `executable` stays empty until restart()
// is called, which is how a test can tell that no restart was requested.
struct FakeRestarter : UpdateRestarter {
  fs::path executable;
  std::vector<std::string> args;
  void restart(const fs::path& exe, const std::vector<std::string>& a) override {
    executable = exe;
    args = a;
  }
};

// A missing file reads as "", so comparing with the expected "binary ..." text also fails when the
// file is gone.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The version goes into both the program's text and the marker file. A test can thus see which
// release landed on disk, and an archive can carry a version other than the one its manifest
// announces.
std::string release(const std::string& version) {
  return makeTarGz({{ArchiveItem::Dir, "Marlune/", "", 0755},
                    {ArchiveItem::File, "Marlune/marlune", "binary " + version, 0755},
                    {ArchiveItem::File, "Marlune/.marlune-bundle", "version=" + version + "\n"}});
}

// The placeholders are left for the check to fill in; the fixture builds the expanded form
// separately as manifestUrl. If the two differ, the fake has no answer for the request.
constexpr const char* kEndpoint =
    "https://updates.example/{{target}}/{{arch}}/current_version.json";

// The installed state and all the fakes for one run. Tests may change any member up to run(),
// which passes them by reference and so leaves the records here to be inspected.
struct Fixture {
  TempDir tmp;
  TestKey key;
  FakeHttp http;
  FakeDialogs dialogs;
  FakeRestarter restarter;
  std::ostringstream log;
  UpdateSettings settings;
  fs::path bundle;
  std::string manifestUrl;

  Fixture() {
    // The bundle sits one level below the temporary directory, so anything an update leaves beside
    // it shows up as an extra entry there.
    bundle = tmp.path() / "Marlune";
    fs::create_directories(bundle);
    // The unnamed stream is closed at the end of the statement, so the text is on disk before any
    // check runs.
    std::ofstream(bundle / "marlune") << "binary 0.3.0";
    std::ofstream(bundle / kBundleMarker) << "version=0.3.0\n";
    // Filled by position, so the values must follow the field order of UpdateSettings. The
    // arguments include one with a space, to show that a restart passes it on unsplit.
    settings = {kEndpoint,
                base64Encode(key.publicKeyFile()),
                "0.3.0",
                bundle / "marlune",
                {"--flag1", "two words"}};
    manifestUrl =
        "https://updates.example/linux/" + std::string(updateArch()) + "/current_version.json";
  }

  // Serves a manifest for `version` whose download is `archive` signed with `signer`.
  void serve(const std::string& manifestVersion, const std::string& archive, const TestKey& signer,
             const std::string& extra = "") {
    http.answers["https://dl.example/r.tar.gz"] = {200, archive};
    // `extra` is pasted between the version and the url, so it must be whole JSON members with a
    // trailing comma, such as "notes":"Faster.", and already escaped. The signature is made from
    // `archive` now; changing the served body later leaves it as it was.
    http.answers[manifestUrl] = {200, R"({"version":")" + manifestVersion + R"(",)" + extra +
                                          R"("url":"https://dl.example/r.tar.gz","signature":")" +
                                          base64Encode(signer.signatureFile(archive, true)) +
                                          R"("})"};
  }

  UpdateOutcome run() { return runUpdateCheck(settings, http, dialogs, restarter, log); }
};

}  // namespace

// The full path with two yeses. The manifest says v0.3.1-beta.1 while the question shows it
// without the v.
TEST(UpdateCheck, InstallsANewerSignedReleaseAndRestartsWithTheSameArguments) {
  Fixture f;
  f.serve("v0.3.1-beta.1", release("0.3.1-beta.1"), f.key, R"("notes":"Faster.",)");
  f.dialogs.answers = {true, true};
  EXPECT_EQ(f.run(), UpdateOutcome::Restarted) << f.log.str();
  ASSERT_EQ(f.dialogs.shown.size(), 2u);
  EXPECT_EQ(f.dialogs.shown[0].first, "A new version of Marlune is available! ");
  EXPECT_EQ(f.dialogs.shown[0].second,
            "Marlune 0.3.1-beta.1 is now available -- you have 0.3.0.\n\nWould you like to "
            "install it now?\n\nRelease Notes:\nFaster.");
  EXPECT_EQ(f.dialogs.shown[1].first, "Ready to Restart");
  EXPECT_EQ(f.dialogs.shown[1].second,
            "The installation was successful, do you want to restart the application now?");
  EXPECT_EQ(readFile(f.bundle / "marlune"), "binary 0.3.1-beta.1");
  EXPECT_EQ(f.restarter.executable, f.bundle / "marlune");
  EXPECT_EQ(f.restarter.args, (std::vector<std::string>{"--flag1", "two words"}));
  // Order matters here: the manifest is fetched first, then the archive, each with its own accept
  // type.
  EXPECT_EQ(f.http.requests,
            (std::vector<std::string>{"application/json " + f.manifestUrl,
                                      "application/octet-stream https://dl.example/r.tar.gz"}));
}

TEST(UpdateCheck, RestartDeclinedLeavesTheNewBundleOnDisk) {
  Fixture f;
  f.serve("0.4.0", release("0.4.0"), f.key);
  f.dialogs.answers = {true, false};
  EXPECT_EQ(f.run(), UpdateOutcome::InstalledNoRestart);
  EXPECT_TRUE(f.dialogs.shown[0].second.ends_with("Release Notes:\n"));  // no notes
  EXPECT_EQ(readFile(f.bundle / "marlune"), "binary 0.4.0");
  EXPECT_TRUE(f.restarter.executable.empty());
}

// Every case must end before the first question. `answers` is left empty, and `requests` pins how
// far the check got: 0 means it stopped before using the network, 1 that it stopped at the
// manifest.
TEST(UpdateCheck, EndsQuietlyWithoutAskingOrTouchingTheBundle) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setUp;
    UpdateOutcome outcome;
    std::size_t requests;
    const char* logged;
  } cases[] = {
      {"204",
       [](Fixture& f) {
         f.http.answers[f.manifestUrl] = {204, ""};
       },
       UpdateOutcome::NoUpdate, 1, "no update available"},
      {"server error",
       [](Fixture& f) {
         // The body is valid JSON, so it is the status that has to cause the failure.
         f.http.answers[f.manifestUrl] = {500, "{}"};
       },
       UpdateOutcome::Failed, 1, "status 500"},
      {"unreachable", [](Fixture&) {}, UpdateOutcome::Failed, 1, "connection refused"},
      {"not JSON",
       [](Fixture& f) {
         f.http.answers[f.manifestUrl] = {200, "<html>"};
       },
       UpdateOutcome::Failed, 1, "not JSON"},
      {"equal", [](Fixture& f) { f.serve("0.3.0", release("0.3.0"), f.key); },
       UpdateOutcome::NoUpdate, 1, "up to date"},
      {"equal with v", [](Fixture& f) { f.serve("v0.3.0", release("0.3.0"), f.key); },
       UpdateOutcome::NoUpdate, 1, "up to date"},
      {"lower", [](Fixture& f) { f.serve("0.2.9", release("0.2.9"), f.key); },
       UpdateOutcome::NoUpdate, 1, "up to date"},
      {"pre-release of this version",
       [](Fixture& f) { f.serve("0.3.0-rc.1", release("0.3.0-rc.1"), f.key); },
       UpdateOutcome::NoUpdate, 1, "up to date"},
      {"other platform only",
       [](Fixture& f) {
         // The version is newer but the platform map has no entry for this Linux target, which
         // counts as a failure rather than as being up to date.
         f.http.answers[f.manifestUrl] = {
             200,
             R"({"version":"0.4.0","platforms":{"darwin-x86_64":{"url":"https://x/a","signature":"s"}}})"};
       },
       UpdateOutcome::Failed, 1, "was not found on the response `platforms` object"},
      {"url without signature",
       [](Fixture& f) {
         f.http.answers[f.manifestUrl] = {200, R"({"version":"0.4.0","url":"https://x/a"})"};
       },
       UpdateOutcome::Failed, 1, "the `signature` field was not set on the updater response"},
      {"not a bundle",
       [](Fixture& f) {
         // A newer release is served as well, so the missing marker is the one thing that can stop
         // the update.
         fs::remove(f.bundle / kBundleMarker);
         f.serve("0.4.0", release("0.4.0"), f.key);
       },
       UpdateOutcome::NotABundle, 0, "not a self-updating bundle"},
      // A manifest is small; a huge one is refused before it is parsed or shown.
      {"manifest over the limit",
       [](Fixture& f) {
         // The notes alone fill the limit and the rest of the manifest pushes the body over it.
         // The logged text comes from FakeHttp, so it also proves that the check passed 1048576 as
         // maxBytes.
         f.serve("0.4.0", release("0.4.0"), f.key,
                 R"("notes":")" + std::string(kMaxManifestBytes, 'n') + R"(",)");
       },
       UpdateOutcome::Failed, 1, "larger than 1048576 bytes"},
      {"no key in this build", [](Fixture& f) { f.settings.publicKey = ""; }, UpdateOutcome::Off, 0,
       "off (this build has no update endpoint or public key)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setUp(f);
    EXPECT_EQ(f.run(), c.outcome) << f.log.str();
    EXPECT_TRUE(f.dialogs.shown.empty());
    EXPECT_EQ(f.http.requests.size(), c.requests);
    EXPECT_NE(f.log.str().find(c.logged), std::string::npos) << f.log.str();
    EXPECT_EQ(readFile(f.bundle / "marlune"), "binary 0.3.0");
  }
}

// Each case offers a newer version that the user accepts, then fails at the download or at a check
// on it. The logged text tells which check refused it.
TEST(UpdateCheck, AfterYesABadDownloadInstallsNothingAndAsksNothingMore) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setUp;
    const char* logged;
  } cases[] = {
      {"other key", [](Fixture& f) { f.serve("0.4.0", release("0.4.0"), TestKey()); },
       "another key"},
      {"tampered download",
       [](Fixture& f) {
         f.serve("0.4.0", release("0.4.0"), f.key);
         // The manifest still carries the signature of the 0.4.0 archive, so the new body no
         // longer fits it.
         f.http.answers["https://dl.example/r.tar.gz"].body = release("0.4.1");
       },
       "does not match"},
      {"download status",
       [](Fixture& f) {
         f.serve("0.4.0", release("0.4.0"), f.key);
         f.http.answers["https://dl.example/r.tar.gz"] = {404, ""};
       },
       "Download request failed with status: 404"},
      // An old signed release replayed under a new version number.
      {"replayed old release", [](Fixture& f) { f.serve("9.0.0", release("0.2.0"), f.key); },
       "holds version \"0.2.0\""},
      {"signed archive with a hostile entry",
       [](Fixture& f) {
         // The signature and version are both right, so the refusal has to come from the link's
         // target, /etc.
         f.serve("0.4.0",
                 makeTarGz({{ArchiveItem::File, "Marlune/.marlune-bundle", "version=0.4.0\n"},
                            {ArchiveItem::Symlink, "Marlune/x", "/etc"}}),
                 f.key);
       },
       "absolute path"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setUp(f);
    f.dialogs.answers = {true};
    EXPECT_EQ(f.run(), UpdateOutcome::Failed);
    EXPECT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_NE(f.log.str().find(c.logged), std::string::npos) << f.log.str();
    EXPECT_EQ(readFile(f.bundle / "marlune"), "binary 0.3.0");
    // The one entry is the bundle itself: a failed update must leave no download or unpacked files
    // next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.tmp.path()), fs::directory_iterator()), 1);
  }
}

TEST(UpdateCheck, LongReleaseNotesAreCutWithAMark) {
  // The mark comes on top of the limit: one byte over gives kMaxShownNotesBytes letters plus the
  // mark, while notes exactly at the limit stay unmarked.
  const std::string mark = "\n\n[… the release notes are longer; the rest is not shown]";
  // After kMaxShownNotesBytes - 1 letters just the first of these bytes would fit, so the cut has
  // to move back by one to keep the text valid UTF-8.
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    std::string notes;
    std::string shown;
  } cases[] = {
      {"short", "Faster.", "Faster."},
      {"at the limit", std::string(kMaxShownNotesBytes, 'a'),
       std::string(kMaxShownNotesBytes, 'a')},
      {"one byte over", std::string(kMaxShownNotesBytes + 1, 'a'),
       std::string(kMaxShownNotesBytes, 'a') + mark},
      // The cut never splits a character: the one that would cross the limit goes whole.
      {"character across the limit", std::string(kMaxShownNotesBytes - 1, 'a') + euro + "tail",
       std::string(kMaxShownNotesBytes - 1, 'a') + mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notesForDialog(c.notes), c.shown);
  }
  // In the question itself: 600 KB of notes fit the manifest, 64 KB of them are shown.
  Fixture f;
  // 600 * 1024 is 614400 bytes, below the 1048576 allowed for a manifest, so the notes reach the
  // question and are cut there.
  f.serve("0.4.0", release("0.4.0"), f.key,
          R"("notes":")" + std::string(600 * 1024, 'n') + R"(",)");
  f.dialogs.answers = {false};
  EXPECT_EQ(f.run(), UpdateOutcome::Declined) << f.log.str();
  ASSERT_EQ(f.dialogs.shown.size(), 1u);
  EXPECT_TRUE(f.dialogs.shown[0].second.ends_with("Release Notes:\n" +
                                                  std::string(kMaxShownNotesBytes, 'n') + mark));
}

TEST(UpdateCheck, NoDownloadsNothing) {
  Fixture f;
  f.serve("0.3.1", release("0.3.1"), f.key);
  f.dialogs.answers = {false};
  EXPECT_EQ(f.run(), UpdateOutcome::Declined);
  // The single request is the manifest: the archive must not be fetched before the user agrees.
  EXPECT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(readFile(f.bundle / "marlune"), "binary 0.3.0");
}
