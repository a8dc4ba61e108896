/*
 * Runs bundle installs and recoveries on real files under temporary folders. The usual pattern is
 * to take a snapshot of the bundle, let replaceBundle succeed, fail or be killed, and compare the
 * tree with the earlier snapshot or a known new one. Listing the parent folder then shows whether
 * a staging or backup folder stayed behind. Archives start from goodRelease, with entries added to
 * provoke a particular outcome. Two tests fork, so that an install can be killed or paused at a
 * named probe point while the parent process looks at the disk.
 */
#include "update_install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "temp_env.hpp"
#include "update_fixtures.hpp"

namespace fs = std::filesystem;
using namespace marlune;
using marlune::testing::ArchiveItem;
using marlune::testing::makeTarGz;
using marlune::testing::TempDir;

namespace {

// Everything under `root`: kind, permission bits and contents (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not enter linked folders by default, and symlink_status describes the link
  // and not its target. Links are therefore recorded as themselves, and one that points at a
  // parent folder causes no endless walk.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    // The bits come out in decimal, so a file with mode 0755 starts with "493:" and one with 0644
    // with "420:".
    std::string v = std::to_string(static_cast<int>(st.permissions())) + ":";
    if (fs::is_symlink(st)) {
      v += "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      v += "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      v += "file:" + ss.str();
    }
    // Keys are relative to `root`, so trees from two different temporary folders can be compared
    // directly. The root folder has no entry of its own.
    out[it->path().lexically_relative(root).string()] = v;
  }
  return out;
}

// Creates missing parent folders first. The mode is set explicitly afterwards, because the one
// given at creation depends on the umask and snapshots compare permission bits.
void writeFile(const fs::path& p, const std::string& data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, perms);
}

// A running bundle: executable, marker, a nested file and a link.
fs::path makeBundle(const fs::path& parent) {
  const fs::path b = parent / "Marlune";
  writeFile(b / "marlune", "old binary", fs::perms(0755));
  writeFile(b / kBundleMarker, "Marlune bundle\nversion=0.3.0\n");
  // The explicit length counts \x89 as one byte plus the seven of "PNG old".
  writeFile(b / "icons/marlune.png", std::string("\x89PNG old", 8));
  fs::create_symlink("icons/marlune.png", b / "icon.png");
  return b;
}

std::vector<ArchiveItem> goodRelease() {
  return {
      {ArchiveItem::Dir, "Marlune/", "", 0755},
      {ArchiveItem::File, "Marlune/marlune", "new binary", 0755},
      {ArchiveItem::File, "Marlune/.marlune-bundle", "Marlune bundle\nversion=0.3.1-beta.1\n"},
      {ArchiveItem::Dir, "Marlune/icons", "", 0755},
      {ArchiveItem::File, "Marlune/icons/marlune.png", "new png"},
      {ArchiveItem::Symlink, "Marlune/icons/up.png", "../icons/marlune.png", 0777},
      {ArchiveItem::Symlink, "Marlune/icon.png", "icons/marlune.png", 0777},
      {ArchiveItem::Hardlink, "Marlune/marlune-copy", "Marlune/marlune"},
      {ArchiveItem::File, "Marlune/setuid-not-kept", "x", 04755},
  };
}

// Entries a release must never contain, each appended to an otherwise good archive.
struct Hostile {
  const char* name;
  ArchiveItem item;
  const char* error;  // part of the refusal text
};

// Symbolic link targets are worked out from the link's own folder: "../../x" in Marlune/icons goes
// up to Marlune and then above it, and "icons/../.." in Marlune goes down one level and up two.
// Hard link targets are archive names counted from the top, so "Other/x" lies beside the bundle
// folder.
const Hostile kHostile[] = {
    {"dot-dot", {ArchiveItem::File, "Marlune/../evil", "x"}, "contains \"..\""},
    {"dot-dot deep", {ArchiveItem::File, "Marlune/icons/../../evil", "x"}, "contains \"..\""},
    {"absolute", {ArchiveItem::File, "/tmp/marlune-evil", "x"}, "absolute path"},
    {"link out (absolute)", {ArchiveItem::Symlink, "Marlune/etc", "/etc"}, "absolute path"},
    {"link out (climbing)",
     {ArchiveItem::Symlink, "Marlune/icons/out", "../../x"},
     "out of the bundle"},
    {"link climbing after descending",
     {ArchiveItem::Symlink, "Marlune/l", "icons/../.."},
     "climbs"},
    {"hard link out", {ArchiveItem::Hardlink, "Marlune/pw", "/etc/passwd"}, "absolute path"},
    {"hard link to another folder",
     {ArchiveItem::Hardlink, "Marlune/pw", "Other/x"},
     "out of the bundle"},
    {"fifo", {ArchiveItem::Fifo, "Marlune/fifo", ""}, "device, FIFO"},
    {"device", {ArchiveItem::CharDevice, "Marlune/null", ""}, "device, FIFO"},
    {"second top folder", {ArchiveItem::File, "Other/x", "x"}, "single top-level folder"},
};

}  // namespace

TEST(UpdateInstall, ReplacesTheBundleWithTheArchiveContents) {
  TempDir tmp;
  const fs::path bundle = makeBundle(tmp.path());
  const auto archive = makeTarGz(goodRelease());

  // Inspection reports the top folder and the version named by the marker, and the bundle is
  // replaced only afterwards.
  const auto info = inspectUpdateArchive(archive);
  EXPECT_EQ(info.topFolder, "Marlune");
  EXPECT_EQ(info.version, "0.3.1-beta.1");

  replaceBundle(bundle, archive);
  const auto after = snapshot(bundle);
  EXPECT_EQ(after.at("marlune"), "493:file:new binary");  // 0755
  EXPECT_EQ(after.at("marlune-copy"), "493:file:new binary");
  // Compares from the first colon on, which leaves the permission bits out of this check.
  EXPECT_EQ(after.at("icons/marlune.png").substr(after.at("icons/marlune.png").find(':')),
            ":file:new png");
  EXPECT_EQ(fs::read_symlink(bundle / "icon.png"), "icons/marlune.png");
  EXPECT_EQ(fs::read_symlink(bundle / "icons/up.png"), "../icons/marlune.png");
  EXPECT_TRUE(isBundleFolder(bundle));
  // The archive asks for mode 04755; the setuid bit must not reach the disk.
  EXPECT_EQ(fs::status(bundle / "setuid-not-kept").permissions() & fs::perms::set_uid,
            fs::perms::none);
  // goodRelease lists nine entries. The top folder becomes the bundle itself, which leaves eight
  // below it.
  EXPECT_EQ(after.size(), 8u);  // nothing of the old bundle is left over
  // Only the bundle remains beside it: the backup folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// Each hostile entry has to be stopped twice: by the inspection, with the expected reason, and by
// the install on its own. An entry refused for some other reason would fail the text check.
TEST(UpdateInstall, HostileEntriesAreRefusedAndTheBundleComesBackUnchanged) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    TempDir tmp;
    // The bundle sits one level down in `opt`. A file that climbed one level shows up in the entry
    // count of `opt`, and one that climbed further is caught by the look for `evil` above it.
    const fs::path bundle = makeBundle(tmp.path() / "opt");
    const auto before = snapshot(bundle);
    auto items = goodRelease();
    items.push_back(h.item);
    const auto archive = makeTarGz(items);

    try {
      inspectUpdateArchive(archive);
      ADD_FAILURE() << "inspection accepted it";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(h.error), std::string::npos) << e.what();
    }
    // Even without the inspection, the install refuses it and puts the old bundle back.
    EXPECT_THROW(replaceBundle(bundle, archive), std::runtime_error);
    EXPECT_EQ(snapshot(bundle), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "opt"), fs::directory_iterator()),
              1);
    // symlink_status also finds a dangling link, which a plain exists check would report as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "evil")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/marlune-evil")));
  }
}

TEST(UpdateInstall, FailureHalfWayRestoresTheBackupByteForByte) {
  TempDir tmp;
  const fs::path bundle = makeBundle(tmp.path());
  const auto before = snapshot(bundle);
  // Valid names throughout, but "marlune" is a file, so "marlune/x" cannot be written:
  // the failure comes after the first entries are already on disk.
  auto items = goodRelease();
  items.push_back({ArchiveItem::File, "Marlune/marlune/x", "x"});
  items.push_back({ArchiveItem::File, "Marlune/late", "never written"});
  const auto archive = makeTarGz(items);
  // The inspection accepts these names, so the refusals below have to come from writing to disk.
  EXPECT_NO_THROW(inspectUpdateArchive(archive));

  const fs::path scratch = tmp.path() / "scratch";
  fs::create_directory(scratch);
  // Extracting directly leaves the partial result in place for checking: "marlune" was written,
  // and "late", which comes after the failing entry, was not. This shows that the install below
  // also breaks off after it has begun to write.
  EXPECT_THROW(extractUpdateArchive(archive, scratch), std::runtime_error);
  EXPECT_TRUE(fs::exists(scratch / "marlune"));
  EXPECT_FALSE(fs::exists(scratch / "late"));

  EXPECT_THROW(replaceBundle(bundle, archive), std::runtime_error);
  EXPECT_EQ(snapshot(bundle), before);
  // These two are the bundle and `scratch`; a leftover staging or backup folder would make it
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(UpdateInstall, RefusesWhatIsNotABundleArchive) {
  TempDir tmp;
  const fs::path bundle = makeBundle(tmp.path());
  const auto before = snapshot(bundle);
  const auto good = makeTarGz(goodRelease());
  // In order: no archive at all, a gzip stream cut in half, an archive without entries, a file
  // outside a top folder, and a top folder without the marker. The same bundle serves all rounds,
  // so each refusal must leave it intact for the next.
  for (const std::string& bad :
       {std::string("plain text"), good.substr(0, good.size() / 2), makeTarGz({}),
        makeTarGz({{ArchiveItem::File, "loose", "x"}}),
        makeTarGz({{ArchiveItem::File, "Marlune/marlune", "no marker"}})}) {
    EXPECT_THROW(replaceBundle(bundle, bad), std::runtime_error);
    EXPECT_EQ(snapshot(bundle), before);
  }
}

TEST(UpdateInstall, BundleMarker) {
  TempDir tmp;
  EXPECT_TRUE(isBundleFolder(makeBundle(tmp.path())));
  EXPECT_FALSE(isBundleFolder(tmp.path()));
  fs::create_directory(tmp.path() / "d");
  fs::create_directory(tmp.path() / "d" / kBundleMarker);  // a folder is no marker
  EXPECT_FALSE(isBundleFolder(tmp.path() / "d"));
  // Carriage returns are not part of the version. A marker without a version line gives nullopt,
  // not an empty string.
  EXPECT_EQ(markerVersion("Marlune bundle\r\nversion=1.2.3\r\n"), "1.2.3");
  EXPECT_EQ(markerVersion("Marlune bundle\n"), std::nullopt);
}

namespace {

// Lists the direct children of `parent`, the bundle included. They are sorted because directory
// iteration has no fixed order and the callers compare whole vectors.
std::vector<std::string> besideBundle(const fs::path& parent) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A release with a file large enough to be written in many blocks, so that a kill while
// extracting lands in the middle of it.
std::vector<ArchiveItem> largeRelease() {
  auto items = goodRelease();
  std::string big(600 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Goes in at index 2, after the top folder and "marlune" but before the marker, so most of the
  // release is still unwritten while this file is being extracted.
  items.insert(items.begin() + 2, {ArchiveItem::File, "Marlune/libbig.so", big, 0644});
  return items;
}

}  // namespace

// An install killed at any point, then the recovery every start runs: the bundle is the old
// one or the new one, whole, and nothing else is left beside it.
TEST(UpdateInstall, KilledAtAnyPointTheNextStartFindsOneWholeVersion) {
  const auto archive = makeTarGz(largeRelease());
  // One undisturbed install supplies both reference trees. Every case below must end in exactly
  // one of them, never in a mixture.
  std::map<std::string, std::string> oldTree, newTree;
  {
    TempDir t;
    const fs::path b = makeBundle(t.path());
    oldTree = snapshot(b);
    replaceBundle(b, archive);
    newTree = snapshot(b);
  }
  ASSERT_NE(oldTree, newTree);
  // `point` is the probe name at which the child kills itself. Before the swap the old tree must
  // survive, and after it the new one, with only a leftover to remove. Installing by two renames
  // adds the point "moved-aside", where recovery has to roll back to the old tree.
  struct Case {
    bool exchange;
    const char* point;
    bool expectNew;
    const char* recovered;  // part of what the recovery reports
  } cases[] = {
      {true, "extracting", false, "removed the leftover"},
      {true, "checked", false, "removed the leftover"},
      {true, "swapped", true, "removed the leftover"},
      {false, "extracting", false, "removed the leftover"},
      {false, "checked", false, "removed the leftover"},
      {false, "moved-aside", false, "rolled back"},
      {false, "swapped", true, "removed the previous version's leftover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exchange ? "exchange, " : "two renames, ") + c.point);
    TempDir tmp;
    const fs::path bundle = makeBundle(tmp.path());
    // The install runs in a child because SIGKILL cannot be caught: no destructor or handler
    // tidies up, and the disk stays as the install had it at that moment.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstallOptions o;
      o.expectedVersion = "0.3.1-beta.1";
      o.exchange = c.exchange;
      o.probe = [&](std::string_view p) {
        if (p == c.point) ::kill(::getpid(), SIGKILL);
      };
      // An exception must not escape into the child's copy of the test runner. _exit likewise
      // skips destructors and exit handlers, so the child never acts on the parent's `tmp`.
      try {
        replaceBundle(bundle, archive, o);
      } catch (...) {
      }
      ::_exit(3);  // not killed: the point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checks that the kill really happened. A child that ran to its end exits with 3, which
    // appears here as the raw status 768 on Linux.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The install left something behind; the next start resolves it.
    ASSERT_GT(besideBundle(tmp.path()).size(), 1u);
    const std::string did = recoverInterruptedUpdate(bundle);
    EXPECT_NE(did.find(c.recovered), std::string::npos) << did;
    EXPECT_EQ(snapshot(bundle), c.expectNew ? newTree : oldTree);
    EXPECT_EQ(besideBundle(tmp.path()), std::vector<std::string>{"Marlune"});
    EXPECT_EQ(recoverInterruptedUpdate(bundle), "");  // nothing left to do
    // And the next install works from there.
    replaceBundle(bundle, archive);
    // The earlier interruption must not show in the result, whichever version the recovery kept.
    EXPECT_EQ(snapshot(bundle), newTree);
  }
}

TEST(UpdateInstall, RecoveryWaitsForAnInstallUnderWayElsewhere) {
  TempDir tmp;
  const fs::path bundle = makeBundle(tmp.path());
  const auto archive = makeTarGz(largeRelease());
  // Two pipes order the processes: the child writes to `ready` once it is extracting and then
  // blocks on `go` until the parent has made its checks.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallOptions o;
    // Keeps the pause to the first "extracting" report. The parent sends a single byte, so a
    // second wait would block for good.
    bool paused = false;
    o.probe = [&](std::string_view p) {
      if (p != "extracting" || paused) return;
      paused = true;
      char b = 0;
      (void)!::write(ready[1], &b, 1);
      (void)!::read(go[0], &b, 1);
    };
    try {
      replaceBundle(bundle, archive, o);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  char b = 0;
  // Blocks until the child is inside the extraction; without this the checks below could run
  // before the staging folder exists.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  // Mid-extraction in the other process: a start leaves its staging folder alone, and a
  // second install does not begin.
  EXPECT_EQ(recoverInterruptedUpdate(bundle), "");
  EXPECT_TRUE(fs::exists(updateStagingFolder(bundle)));
  EXPECT_THROW(replaceBundle(bundle, archive), std::runtime_error);
  // Lets the child go on. Its exit code 0 then shows that neither the recovery nor the second
  // install disturbed it.
  ASSERT_EQ(::write(go[1], &b, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(besideBundle(tmp.path()), std::vector<std::string>{"Marlune"});
  // A snapshot value reads like "420:file:Marlune bundle...", where "file:" is found at 4, so
  // adding 5 starts the marker text at 9.
  EXPECT_EQ(
      markerVersion(snapshot(bundle)
                        .at(std::string(kBundleMarker))
                        .substr(snapshot(bundle).at(std::string(kBundleMarker)).find("file:") + 5)),
      "0.3.1-beta.1");
}

TEST(UpdateInstall, TheNewBundleMustNameTheExpectedVersion) {
  TempDir tmp;
  const fs::path bundle = makeBundle(tmp.path());
  const auto before = snapshot(bundle);
  InstallOptions o;
  // The archive names 0.3.1-beta.1 and installs without this option, as the first test shows, so
  // only the version comparison can refuse it here.
  o.expectedVersion = "0.4.0";
  try {
    replaceBundle(bundle, makeTarGz(goodRelease()), o);
    ADD_FAILURE() << "installed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("names version \"0.3.1-beta.1\", not 0.4.0"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(snapshot(bundle), before);
  EXPECT_EQ(besideBundle(tmp.path()), std::vector<std::string>{"Marlune"});
}

// Links that pass every entry's own check can still lead out once they are on disk: a hard
// link to a symbolic link puts the same relative target at another depth.
TEST(UpdateInstall, EveryLinkOfTheExtractedTreeMustStayInside) {
  // In the first case "../marlune" from Marlune/icons is the bundle's own executable, but the same
  // link placed at Marlune/escape points beside the bundle. At equal depth the target stays the
  // same, so that case passes. ".." from icons is the bundle folder, which counts as inside, and a
  // target need not exist.
  struct Case {
    const char* name;
    std::vector<ArchiveItem> extra;
    bool refused;
  } cases[] = {
      {"hard link to a link that climbs, placed higher",
       {{ArchiveItem::Symlink, "Marlune/icons/parent-bin", "../marlune", 0777},
        {ArchiveItem::Hardlink, "Marlune/escape", "Marlune/icons/parent-bin"}},
       true},
      {"hard link to a link, same depth",
       {{ArchiveItem::Symlink, "Marlune/icons/same", "marlune.png", 0777},
        {ArchiveItem::Hardlink, "Marlune/icons/same2", "Marlune/icons/same"}},
       false},
      {"link to the bundle folder itself",
       {{ArchiveItem::Symlink, "Marlune/icons/root", "..", 0777}},
       false},
      {"dangling link inside", {{ArchiveItem::Symlink, "Marlune/later", "not-yet", 0777}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path bundle = makeBundle(tmp.path());
    const auto before = snapshot(bundle);
    auto items = goodRelease();
    // The extra entries go last, so the icons folder exists before links are placed in it, and
    // each hard link follows the link it names.
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    if (c.refused) {
      try {
        replaceBundle(bundle, makeTarGz(items));
        ADD_FAILURE() << "installed";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("leads out of the bundle"), std::string::npos)
            << e.what();
      }
      EXPECT_EQ(snapshot(bundle), before);
    } else {
      EXPECT_NO_THROW(replaceBundle(bundle, makeTarGz(items)));
    }
    // Holds for both outcomes: neither a refusal nor a finished install leaves a second folder.
    EXPECT_EQ(besideBundle(tmp.path()), std::vector<std::string>{"Marlune"});
  }
}

// The tree check on its own, for shapes an archive's entries cannot make directly.
TEST(UpdateInstall, LinkCheckFollowsLinksAndCountsHardLinks) {
  struct Case {
    const char* name;
    // Builds the tree to check under `root`. `outside` is the temporary folder that contains
    // `root`, so files put there are beyond the tree but on the same file system, as hard links
    // require.
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"plain tree",
       [](const fs::path& r, const fs::path&) {
         writeFile(r / "a/b/f", "x");
         fs::create_symlink("b/f", r / "a/l");
       },
       nullptr},
      // Read as text, "../l/.." from a/deep is just "a"; followed, l is the bundle folder and
      // its ".." is above it.
      {"climbing through another link",
       [](const fs::path& r, const fs::path&) {
         fs::create_directories(r / "a/deep");
         fs::create_symlink("..", r / "a/l");
         fs::create_symlink("../l/..", r / "a/deep/m");
       },
       "leads out"},
      {"loop",
       [](const fs::path& r, const fs::path&) {
         // Neither name ever resolves to a real file, and the loop is refused with the same text
         // as a link that leaves the tree.
         fs::create_symlink("y", r / "x");
         fs::create_symlink("x", r / "y");
       },
       "leads out"},
      {"absolute",
       [](const fs::path& r, const fs::path&) { fs::create_symlink("/etc/passwd", r / "pw"); },
       "leads out"},
      {"hard links inside",
       [](const fs::path& r, const fs::path&) {
         // The file has a link count of 2, and both names lie under the root.
         writeFile(r / "f", "x");
         fs::create_hard_link(r / "f", r / "g");
       },
       nullptr},
      {"hard link to a file outside",
       [](const fs::path& r, const fs::path& out) {
         // Here the link count is also 2, but only one of the names is under the root, so the
         // contents are shared with a file outside.
         writeFile(out / "secret", "x");
         fs::create_hard_link(out / "secret", r / "s");
       },
       "hard link outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root);
    c.make(root, tmp.path());
    if (!c.refusal) {
      // Accepted trees end their round here; the code below expects an exception.
      EXPECT_NO_THROW(checkLinksInside(root));
      continue;
    }
    try {
      checkLinksInside(root);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}
