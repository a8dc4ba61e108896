#include "update_install.hpp"

#include <gtest/gtest.h>

#include <fstream>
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
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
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
    out[it->path().lexically_relative(root).string()] = v;
  }
  return out;
}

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

  const auto info = inspectUpdateArchive(archive);
  EXPECT_EQ(info.topFolder, "Marlune");
  EXPECT_EQ(info.version, "0.3.1-beta.1");

  replaceBundle(bundle, archive);
  const auto after = snapshot(bundle);
  EXPECT_EQ(after.at("marlune"), "493:file:new binary");  // 0755
  EXPECT_EQ(after.at("marlune-copy"), "493:file:new binary");
  EXPECT_EQ(after.at("icons/marlune.png").substr(after.at("icons/marlune.png").find(':')),
            ":file:new png");
  EXPECT_EQ(fs::read_symlink(bundle / "icon.png"), "icons/marlune.png");
  EXPECT_EQ(fs::read_symlink(bundle / "icons/up.png"), "../icons/marlune.png");
  EXPECT_TRUE(isBundleFolder(bundle));
  EXPECT_EQ(fs::status(bundle / "setuid-not-kept").permissions() & fs::perms::set_uid,
            fs::perms::none);
  EXPECT_EQ(after.size(), 8u);  // nothing of the old bundle is left over
  // Only the bundle remains beside it: the backup folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(UpdateInstall, HostileEntriesAreRefusedAndTheBundleComesBackUnchanged) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.name);
    TempDir tmp;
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
  EXPECT_NO_THROW(inspectUpdateArchive(archive));

  const fs::path scratch = tmp.path() / "scratch";
  fs::create_directory(scratch);
  EXPECT_THROW(extractUpdateArchive(archive, scratch), std::runtime_error);
  EXPECT_TRUE(fs::exists(scratch / "marlune"));
  EXPECT_FALSE(fs::exists(scratch / "late"));

  EXPECT_THROW(replaceBundle(bundle, archive), std::runtime_error);
  EXPECT_EQ(snapshot(bundle), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(UpdateInstall, RefusesWhatIsNotABundleArchive) {
  TempDir tmp;
  const fs::path bundle = makeBundle(tmp.path());
  const auto before = snapshot(bundle);
  const auto good = makeTarGz(goodRelease());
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
  EXPECT_EQ(markerVersion("Marlune bundle\r\nversion=1.2.3\r\n"), "1.2.3");
  EXPECT_EQ(markerVersion("Marlune bundle\n"), std::nullopt);
}
