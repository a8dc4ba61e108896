/*
 * Carries out one pass of a self-update: fetch a release manifest, compare versions, ask the user,
 * download, verify, install and offer a restart. runUpdateCheck drives these steps in a fixed
 * order and returns at the first one that gives no reason to go on; the small functions before it
 * only build dialog text. Network, dialogs and restart arrive through interfaces, so the sequence
 * can run against fakes. The bundle on disk is left alone until the download has passed its
 * checks.
 */
#include "update_check.hpp"

#include <exception>
#include <variant>

#include "host_config.hpp"
#include "json.hpp"
#include "log_text.hpp"
#include "update_install.hpp"
#include "update_manifest.hpp"
#include "update_minisign.hpp"
#include "update_version.hpp"
#include "utf8.hpp"

namespace marlune {

std::string updateQuestionTitle() {
  return "A new version of " + std::string(config::kProductName) + " is available! ";
}

std::string updateQuestionMessage(const std::string& newVersion, const std::string& currentVersion,
                                  const std::string& notes) {
  return std::string(config::kProductName) + " " + newVersion + " is now available -- you have " +
         currentVersion + ".\n\nWould you like to install it now?\n\nRelease Notes:\n" + notes;
}

// Longer notes are walked one decoded step at a time, so the cut does not fall inside a UTF-8
// sequence. The closing line is added after the cut and does not count towards the limit.
std::string notesForDialog(const std::string& notes) {
  if (notes.size() <= kMaxShownNotesBytes) return notes;
  std::size_t end = 0;
  while (end < kMaxShownNotesBytes) {
    const Utf8Step step = decodeUtf8At(notes, end);
    // When length is zero the walk advances by skip instead, so such bytes still count towards the
    // limit. A step has to be at least one byte, or the loop would not end.
    const std::size_t len = step.length ? step.length : step.skip;
    // With the limit at 65536 and end at 65534, a three-byte character would reach 65537, so the
    // text is cut at 65534.
    if (end + len > kMaxShownNotesBytes) break;
    end += len;
  }
  return notes.substr(0, end) + "\n\n[… the release notes are longer; the rest is not shown]";
}

std::string restartTitle() {
  return "Ready to Restart";
}

std::string restartMessage() {
  return "The installation was successful, do you want to restart the application now?";
}

UpdateOutcome runUpdateCheck(const UpdateSettings& s, UpdateHttp& http, UpdateDialogs& dialogs,
                             UpdateRestarter& restarter, std::ostream& log) {
  const std::string prefix = "update check: ";
  if (s.endpoint.empty() || s.publicKey.empty()) {
    log << prefix << "off (this build has no update endpoint or public key)" << std::endl;
    return UpdateOutcome::Off;
  }
  const auto current = parseVersion(s.currentVersion);
  // Settled before any request, because the comparison and the question further down both
  // dereference current.
  if (!current) {
    log << prefix << "the running version \"" << s.currentVersion << "\" is not a semantic version"
        << std::endl;
    return UpdateOutcome::Failed;
  }
  // Only a bundle folder may be replaced; any other install is updated by whoever installed
  // it, so there is nothing to ask the server.
  const std::filesystem::path bundle = s.executable.parent_path();
  // The executable has to sit directly in the bundle folder: for /opt/m/app the marker is looked
  // for in /opt/m, and it must be a regular file, not a link.
  if (!isBundleFolder(bundle)) {
    log << prefix << bundle.string() << " is not a self-updating bundle (no " << kBundleMarker
        << "); not checking" << std::endl;
    return UpdateOutcome::NotABundle;
  }

  // 1–2: the manifest.
  const std::string url =
      expandEndpoint(s.endpoint, s.currentVersion, updateTarget(), updateArch());
  HttpResult res;
  try {
    res = http.get(url, "application/json", kMaxManifestBytes);
  } catch (const std::exception& e) {
    log << prefix << "could not reach " << url << ": " << escapeForLog(e.what()) << std::endl;
    return UpdateOutcome::Failed;
  }
  // Tested before the general range check, since 204 lies within 200 to 299 and its reply has no
  // body to parse as JSON.
  if (res.status == 204) {
    log << prefix << "no update available" << std::endl;
    return UpdateOutcome::NoUpdate;
  }
  if (res.status < 200 || res.status > 299) {
    log << prefix << url << " answered with status " << res.status << std::endl;
    return UpdateOutcome::Failed;
  }
  Json body;
  try {
    body = Json::parse(res.body);
  } catch (const std::exception& e) {
    log << prefix << "the manifest is not JSON: " << escapeForLog(e.what()) << std::endl;
    return UpdateOutcome::Failed;
  }
  auto parsed = parseUpdateManifest(body);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    log << prefix << escapeForLog(*err) << std::endl;
    return UpdateOutcome::Failed;
  }
  // Refers into parsed, which must stay unchanged until the archive's version has been compared in
  // step 7.
  const UpdateManifest& manifest = std::get<UpdateManifest>(parsed);

  // 3: the download for this platform.
  auto chosen = chooseDownload(manifest, updatePlatformKey());
  if (auto* err = std::get_if<std::string>(&chosen)) {
    log << prefix << escapeForLog(*err) << std::endl;
    return UpdateOutcome::Failed;
  }
  const UpdateDownload& download = std::get<UpdateDownload>(chosen);

  // 4: only a newer release.
  const std::string newVersion = manifest.version.toString();
  // Equal counts as up to date: running 1.4.0, an offer of 1.4.0 or 1.3.9 ends here and only
  // something higher goes on to the question.
  if (compareVersions(manifest.version, *current) <= 0) {
    log << prefix << "up to date (" << s.currentVersion << "; the server offers " << newVersion
        << ")" << std::endl;
    return UpdateOutcome::NoUpdate;
  }

  // 5: ask.
  if (!dialogs.ask(updateQuestionTitle(), updateQuestionMessage(newVersion, current->toString(),
                                                                notesForDialog(manifest.notes)))) {
    log << prefix << "the user declined " << newVersion << std::endl;
    return UpdateOutcome::Declined;
  }

  // 6: download.
  try {
    // Reuses res, so from here on its body is the archive and no longer the manifest.
    res = http.get(download.url, "application/octet-stream", kMaxUpdateDownloadBytes);
  } catch (const std::exception& e) {
    log << prefix << "download failed: " << escapeForLog(e.what()) << std::endl;
    return UpdateOutcome::Failed;
  }
  if (res.status < 200 || res.status > 299) {
    log << prefix << "Download request failed with status: " << res.status << std::endl;
    return UpdateOutcome::Failed;
  }

  // 7: verify, then check that the signed archive is the release it claims and newer than
  // this one (an old signed release replayed under a new version number is refused).
  std::string archivedVersion;
  try {
    const MinisignPublicKey key = decodeMinisignPublicKey(s.publicKey);
    const MinisignSignature sig = decodeMinisignSignature(download.signature);
    // Comes before the archive is opened, so unpacking code sees only bytes that match the
    // signature. No result is looked at; a mismatch has to arrive as an exception.
    verifyMinisign(key, sig, res.body);
    const UpdateArchiveInfo info = inspectUpdateArchive(res.body);
    if (!info.version) throw std::runtime_error("the archive is not a Marlune bundle (no marker)");
    const auto archived = parseVersion(*info.version);
    // The manifest's version is already known to be higher than the running one, so equality with
    // it proves the archive newer too. A manifest saying 2.0.0 over an archive marked 1.0.0 stops
    // here.
    if (!archived || compareVersions(*archived, manifest.version) != 0)
      throw std::runtime_error("the archive holds version \"" + *info.version + "\", not " +
                               newVersion);
    archivedVersion = *info.version;
  } catch (const std::exception& e) {
    log << prefix << "refused the download: " << escapeForLog(e.what()) << std::endl;
    return UpdateOutcome::Failed;
  }

  // 8: install.
  try {
    InstallOptions options;
    // replaceBundle compares this with the marker character by character, so it gets the marker's
    // own text and not newVersion, which toString may spell differently.
    options.expectedVersion = archivedVersion;
    options.probe = s.installProbe;
    replaceBundle(bundle, res.body, options);
  } catch (const std::exception& e) {
    log << prefix
        << "installation failed, the previous version is back in place: " << escapeForLog(e.what())
        << std::endl;
    return UpdateOutcome::Failed;
  }
  log << prefix << "installed " << newVersion << " in " << bundle.string() << std::endl;

  // 9: restart.
  if (!dialogs.ask(restartTitle(), restartMessage())) return UpdateOutcome::InstalledNoRestart;
  restarter.restart(s.executable, s.args);
  return UpdateOutcome::Restarted;
}

}  // namespace marlune
