/*
 * Checks the application's commands by sending them by name, with JSON arguments, through a
 * Dispatcher and looking at both the Outcome and what reached the fakes behind it. The fakes
 * record calls or hold values in memory, so a refused command can be shown to have had no effect.
 * AppServices ties the fakes together, CommandServices points at it, and addCommands must run
 * before the first dispatch. Two table tests skip the dispatcher and call the link functions
 * directly.
 */
#include "app_services.hpp"
#include "commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "clicked_images.hpp"
#include "error.hpp"
#include "temp_env.hpp"

using namespace marlune;

TEST(LinkPattern, Table) {
  struct Case {
    const char* link;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"http://example.com/path?q=1#f", true},
      {"https://platform.openai.com/account/api-keys", true},
      {"mailto:someone@example.com", true},
      {"tel:5551234", true},
      {"https://ab", true},  // \w+ takes "a", .+ takes "b"
      {"https://a.", true},
      {"https://_x", true},
      {"https://ünïcode.example", true},
      {"https://日本.jp", true},
      {"https://ab\n", true},        // the match need not reach the end
      {"mailto:?subject=x", false},  // no word character after the colon
      {"mailto:", false},
      {"tel:1", false},  // ".+" needs one more character
      {"https://a", false},
      {"https://a\nb", false},  // "." does not take a line feed
      {"https://-x.com", false},
      {"https:// example.com", false},
      {"https://\xC2\xA0x", false},  // no-break space is not a word character
      {"https://\xFFx", false},      // nor is a broken byte
      {"https:/example.com", false},
      {"file:///x", false},
      {"ftp://example.com", false},
      {"javascript:alert(1)//https://x", false},
      {"HTTPS://example.com", false},   // the pattern is case-sensitive
      {" https://example.com", false},  // anchored at the start
      {"", false},
  };
  for (const Case& c : cases) {
    // The link is printed on failure because the rows share this one line, and EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(linkMatchesPattern(c.link), c.allowed) << c.link;
  }
}

namespace {

// All three operations append to one list, so a test can check their order as well as their
// labels.
struct FakeWindow : WindowControl {
  std::vector<std::string> calls;
  void show(const std::string& label) override { calls.push_back("show " + label); }
  void focus(const std::string& label) override { calls.push_back("focus " + label); }
  void hide(const std::string& label) override { calls.push_back("hide " + label); }
};

// An unset image stands for a clipboard without a picture. Reading returns a copy and leaves the
// image in place, so a test must assign a new one to change the answer.
struct FakeClipboard : Clipboard {
  std::vector<std::string> texts;
  std::optional<ClipboardImage> image;
  void writeText(const std::string& text) override { texts.push_back(text); }
  std::optional<ClipboardImage> readImage() override { return image; }
};

// The failure check comes before the key is touched, so a failing store leaves the earlier key
// unchanged.
struct FakeCredentials : CredentialStore {
  std::string key;
  std::string failure;  // when set, every call fails with it
  std::string loadApiKey() override {
    if (!failure.empty()) throw HostError(failure);
    return key;
  }
  void storeApiKey(const std::string& k) override {
    if (!failure.empty()) throw HostError(failure);
    key = k;
  }
};

// Only records the URI, so running the tests launches no outside program.
struct FakeOpener : Opener {
  std::vector<std::string> opened;
  void openUri(const std::string& uri) override { opened.push_back(uri); }
};

class AppCommandsTest : public ::testing::Test {
 protected:
  // The constructor body runs after all members are built, so dispatcher is ready here although it
  // is declared last.
  AppCommandsTest() { addCommands(dispatcher, commands); }

  Outcome call(const std::string& cmd, const Json& args = Json::object()) {
    return dispatcher.dispatch("marlune://localhost/", cmd, args);
  }

  FakeWindow window;
  FakeClipboard clipboard;
  FakeCredentials credentials;
  FakeOpener opener;
  marlune::testing::TempDir dir;
  // Members are initialised in declaration order, so the fakes and dir must stay above this one,
  // and commands, which takes its address, below it.
  AppServices services{
      window,
      clipboard,
      credentials,
      opener,
      {dir.path() / "keys.json", "http://127.0.0.1:7/v1", "https://api.openai.com/v1"}};
  CommandServices commands{.app = &services};
  Dispatcher dispatcher;
};

}  // namespace

// Labels are matched exactly, so "Main" is refused. The final list holds just the three accepted
// calls, which shows that an unknown or absent label is stopped before the window is asked.
TEST_F(AppCommandsTest, WindowOperationsOnlyKnowMain) {
  EXPECT_TRUE(call("showWindow", {{"label", "main"}}).ok);
  EXPECT_TRUE(call("focusWindow", {{"label", "main"}}).ok);
  EXPECT_TRUE(call("hideWindow", {{"label", "main"}}).ok);
  EXPECT_EQ(call("showWindow", {{"label", "settings"}}).error, "window not found: settings");
  EXPECT_EQ(call("hideWindow", {{"label", "other"}}).error, "window not found: other");
  EXPECT_EQ(call("focusWindow", {{"label", "Main"}}).error, "window not found: Main");
  EXPECT_FALSE(call("showWindow").ok);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show main", "focus main", "hide main"}));
}

TEST_F(AppCommandsTest, OpenLinkHonoursThePattern) {
  EXPECT_TRUE(call("openLink", {{"url", "https://example.com"}}).ok);
  const Outcome refused = call("openLink", {{"url", "mailto:?subject=x"}});
  // The page receives this text word for word, pattern included, so a change to either the wording
  // or the pattern must be made here too.
  EXPECT_EQ(refused.error,
            "Scoped command argument at position 0 was found, but failed regex validation "
            R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  EXPECT_FALSE(call("openLink", {{"url", "file:///etc/passwd"}}).ok);
  EXPECT_FALSE(call("openLink", {{"url", 42}}).ok);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com"});
}

// Field names are compared without regard to case but kept as written, so "CC" survives. The
// percent-encoded "%61ttach" is dropped like "attach". When no field remains, the "?" goes as
// well, and links of other schemes pass through unchanged.
TEST(LinkToOpen, MailLinksKeepOnlyTheUsualFields) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@b.c?attach=/etc/passwd", "mailto:a@b.c"},
      {"mailto:a@b.c?subject=Hi&attach=/etc/passwd&body=x%20y",
       "mailto:a@b.c?subject=Hi&body=x%20y"},
      {"mailto:a@b.c?ATTACHMENT=~/.ssh/id_rsa&CC=d@e.f", "mailto:a@b.c?CC=d@e.f"},
      {"mailto:a@b.c?%61ttach=/etc/passwd&to=x@y.z&bcc=q@r.s", "mailto:a@b.c?to=x@y.z&bcc=q@r.s"},
      {"mailto:a@b.c?attach&subject", "mailto:a@b.c?subject"},
      {"MAILTO:a@b.c?attach=x#frag", "MAILTO:a@b.c"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"mailto:a@b.c?", "mailto:a@b.c"},
      {"https://example.com/?attach=x", "https://example.com/?attach=x"},
      {"tel:123?attach=x", "tel:123?attach=x"},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(linkToOpen(link), want) << link;
}

TEST_F(AppCommandsTest, OpenLinkCleansMailLinks) {
  // The link passes the pattern first, with "me" followed by more text, and the opener then gets
  // the shortened form.
  EXPECT_TRUE(call("openLink", {{"url", "mailto:me@example.com?attach=/etc/passwd&subject=s"}}).ok);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"mailto:me@example.com?subject=s"});
}

TEST_F(AppCommandsTest, SimpleCommands) {
  EXPECT_EQ(call("appVersion").value, "0.3.0");
  // keys.json's base wins over the environment's; the default never reads the file.
  std::ofstream(dir.path() / "keys.json") << R"({"baseUrl":"http://127.0.0.1:9/v1"})";
  // The temporary stream closes at the end of its statement, so the text is on disk before this
  // call. The file did not exist when the services were built, so it has to be read later than
  // that.
  EXPECT_EQ(call("providerBaseUrl").value, "http://127.0.0.1:9/v1");
  EXPECT_EQ(call("providerDefaultBaseUrl").value, "http://127.0.0.1:7/v1");
  // The commands reach services through a pointer, so this change shows in the next call: an empty
  // environment value gives way to the built-in default.
  services.providerBase.environment.clear();
  EXPECT_EQ(call("providerDefaultBaseUrl").value, "https://api.openai.com/v1");

  EXPECT_TRUE(call("writeClipboardText", {{"text", "user: hi\n"}}).ok);
  EXPECT_EQ(clipboard.texts, std::vector<std::string>{"user: hi\n"});
  EXPECT_FALSE(call("writeClipboardText").ok);

  // A picture on the clipboard: checked by its bytes, whatever its owner calls it.
  EXPECT_EQ(call("readClipboardImage").value, nullptr);
  // The explicit length of 10 keeps the two zero bytes, which would otherwise end the string after
  // eight. Ten bytes encode to 16 base64 characters, two of them padding.
  clipboard.image = ClipboardImage{"image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)};
  EXPECT_EQ(call("readClipboardImage").value,
            (Json{{"type", "image/png"}, {"base64", "iVBORw0KGgoAAA=="}}));
  clipboard.image = ClipboardImage{"image/png", "GIF89a\x01\x00\x01\x00"};
  EXPECT_EQ(call("readClipboardImage").value["type"], "image/gif");
  clipboard.image = ClipboardImage{"image/png", "<svg onload=alert(1)>"};
  EXPECT_EQ(call("readClipboardImage").error,
            "The clipboard holds no PNG, JPEG, WebP or GIF picture.");
  // One byte over the limit. These bytes match no accepted picture type either, so the expected
  // message also fixes the order: size is checked before type.
  clipboard.image = ClipboardImage{"image/png", std::string(kMaxClipboardImageBytes + 1, '\xff')};
  EXPECT_EQ(call("readClipboardImage").error, "The picture on the clipboard is larger than 40 MB.");

  EXPECT_EQ(call("loadApiKey").value, "");
  EXPECT_TRUE(call("storeApiKey", {{"key", "sk-test"}}).ok);
  EXPECT_EQ(call("loadApiKey").value, "sk-test");
  // Storing an empty key reads back the same as never having stored one.
  EXPECT_TRUE(call("storeApiKey", {{"key", ""}}).ok);
  EXPECT_EQ(call("loadApiKey").value, "");

  // The credential store's own error text reaches the page.
  credentials.failure = "Cannot create an item in a locked collection";
  EXPECT_EQ(call("storeApiKey", {{"key", "sk-x"}}).error, credentials.failure);
  EXPECT_EQ(call("loadApiKey").error, credentials.failure);
}

// Builds its own services because the fixture's leave out the image store and the reply callback.
// The callback captures reports by reference, so reports is declared before services.
TEST(AppCommands, ClickedImagesAndReplyReports) {
  FakeWindow window;
  FakeClipboard clipboard;
  FakeCredentials credentials;
  FakeOpener opener;
  ClickedImages images;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  AppServices services{
      window, clipboard, credentials, opener, {}, &images, [&](std::uint64_t s, std::uint64_t b) {
        reports.emplace_back(s, b);
      }};
  CommandServices commands{.app = &services};
  Dispatcher dispatcher;
  addCommands(dispatcher, commands);
  const auto call = [&](const std::string& cmd, const Json& args) {
    return dispatcher.dispatch("marlune://localhost/", cmd, args);
  };

  // Only after a press the host saw, and once per press.
  const Json url = {{"url", "https://img.example/a.png"}};
  EXPECT_EQ(call("clickedImage.allow", url).error, "a remote image loads only when it is clicked");
  // One gesture pays for one allow: the call before it is refused, the next succeeds, and
  // repeating the same URL fails again. The answer is a path under "/_image/", not the remote
  // address.
  images.userGesture();
  const Outcome allowed = call("clickedImage.allow", url);
  ASSERT_TRUE(allowed.ok) << allowed.error;
  EXPECT_TRUE(allowed.value.get<std::string>().starts_with("/_image/"));
  EXPECT_FALSE(call("clickedImage.allow", url).ok);

  EXPECT_TRUE(call("providerReply.taken", {{"stream", 3}, {"bytes", 262144}}).ok);
  for (const Json& bad :
       {Json{{"stream", 3}}, Json{{"stream", -1}, {"bytes", 1}},
        Json{{"stream", 3}, {"bytes", "262144"}}, Json{{"stream", 1.5}, {"bytes", 1}}})
    EXPECT_FALSE(call("providerReply.taken", bad).ok) << bad.dump();
  // The malformed reports (a missing count, a negative or fractional stream, a count sent as text)
  // never reach the callback, so just the valid pair is recorded.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 262144}}));
}
