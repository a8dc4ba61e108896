#include "provider_forward.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "error.hpp"
#include "json.hpp"
#include "temp_env.hpp"

using namespace marlune;

TEST(ProviderBase, ParsesWhatProvidersUse) {
  struct Case {
    const char* in;
    const char* url;
    int port;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1", 443},
      {"https://api.openai.com/v1/", "https://api.openai.com/v1", 443},
      {"HTTP://LocalHost:11434/v1", "http://localhost:11434/v1", 11434},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", 8080},
      {"http://127.0.0.1:80/", "http://127.0.0.1", 80},
      {"http://[::1]:1234/openai/v1", "http://[::1]:1234/openai/v1", 1234},
      {"https://example.com:443/a_b/c-d.e~f", "https://example.com/a_b/c-d.e~f", 443},
  };
  for (const auto& c : cases) {
    const ProviderBase b = parseProviderBase(c.in);
    EXPECT_EQ(b.url(), c.url) << c.in;
    EXPECT_EQ(b.port, c.port) << c.in;
  }
}

TEST(ProviderBase, RefusesWithAReason) {
  struct Case {
    const char* in;
    const char* reason;
  };
  const Case cases[] = {
      {"", "is not an http or https address"},
      {"api.openai.com/v1", "is not an http or https address"},
      {"file:///etc/passwd", "is not an http or https address"},
      {"ftp://example.com", "is not an http or https address"},
      {"https:///v1", "has no host"},
      {"https://user:secret@example.com/v1", "must not contain a user name or password"},
      {"https://example.com/v1?x=1", "must not have a query or a fragment"},
      {"https://example.com/v1#f", "must not have a query or a fragment"},
      {"https://example.com:0/v1", "has a malformed port"},
      {"https://example.com:99999", "has a malformed port"},
      {"https://example.com:/v1", "has a malformed port"},
      {"https://example.com:12ab", "has a malformed port"},
      {"https://exa mple.com", "has a malformed host"},
      {"https://[::1/v1", "has a malformed host"},
      {"https://example.com/v1/../admin", "has a path that is not plain"},
      {"https://example.com/%2e%2e/x", "has a path that is not plain"},
      {"https://example.com//v1", "has a path that is not plain"},
  };
  for (const auto& c : cases) {
    try {
      parseProviderBase(c.in);
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.in << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "kept out of messages";
    }
  }
}

TEST(ForwardUrl, StaysBelowTheBase) {
  const ProviderBase base = parseProviderBase("http://127.0.0.1:9000/v1");
  EXPECT_EQ(forwardUrl(base, "/chat/completions", ""), "http://127.0.0.1:9000/v1/chat/completions");
  EXPECT_EQ(forwardUrl(base, "/models", ""), "http://127.0.0.1:9000/v1/models");
  EXPECT_EQ(forwardUrl(base, "/models/gpt-4.1_mini~x", ""),
            "http://127.0.0.1:9000/v1/models/gpt-4.1_mini~x");
  for (const char* suffix : {"", "/", "//evil.example/x", "/../admin", "/./models", "/models/..",
                             "/%2e%2e/admin", "/models%2F..", "/a//b", "/a\\b", "/x@evil.example",
                             "/a:b", "/models/", "chat/completions", "/chat/completions\r\nX: y"}) {
    EXPECT_EQ(forwardUrl(base, suffix, ""), std::nullopt) << suffix;
  }
  EXPECT_EQ(forwardUrl(base, "/models", "url=http://evil.example"), std::nullopt);
}

TEST(ForwardHeaders, OnlyTheClientsGoOutAndConnectionDetailsStayBack) {
  for (const char* h : {"Accept", "content-type", "AUTHORIZATION", "OpenAI-Organization"}) {
    EXPECT_TRUE(forwardRequestHeader(h)) << h;
  }
  for (const char* h : {"Cookie", "Origin", "Referer", "User-Agent", "Host", "Content-Length",
                        "x-marlune-no-body", "Proxy-Authorization"}) {
    EXPECT_FALSE(forwardRequestHeader(h)) << h;
  }
  for (const char* h : {"retry-after", "Retry-After-Ms", "x-should-retry", "Content-Type",
                        "x-request-id", "openai-processing-ms", "x-ratelimit-remaining-tokens"}) {
    EXPECT_TRUE(returnResponseHeader(h)) << h;
  }
  for (const char* h : {"Content-Length", "Transfer-Encoding", "Connection", "Set-Cookie",
                        "Access-Control-Allow-Origin", "X-Marlune-No-Body", "Content-Encoding"}) {
    EXPECT_FALSE(returnResponseHeader(h)) << h;
  }
}

TEST(ForwardBody, NoBodyTellsNoneFromEmpty) {
  EXPECT_TRUE(answerHasNoBody(204, "POST", std::nullopt));
  EXPECT_TRUE(answerHasNoBody(304, "GET", std::nullopt));
  EXPECT_TRUE(answerHasNoBody(200, "HEAD", 120));
  EXPECT_TRUE(answerHasNoBody(200, "POST", 0));
  EXPECT_FALSE(answerHasNoBody(200, "POST", std::nullopt));  // streamed: length unknown
  EXPECT_FALSE(answerHasNoBody(404, "POST", 12));
}

TEST(ProviderBaseUrl, KeysFileThenEnvironmentThenDefault) {
  marlune::testing::TempDir dir;
  const auto keys = dir.path() / "keys.json";
  const std::string fallback = "https://api.openai.com/v1";
  auto write = [&](const std::string& text) { std::ofstream(keys, std::ios::binary) << text; };
  auto inForce = [&](const std::string& env) {
    return ProviderBaseSource{keys, env, fallback}.inForce();
  };

  EXPECT_EQ(inForce(""), fallback);  // no file
  EXPECT_EQ(inForce("http://env:1/v1"), "http://env:1/v1");

  write(R"({"shortcut":"Alt+K","launchOnStart":false,"baseUrl":"http://file:2/v1"})");
  EXPECT_EQ(inForce("http://env:1/v1"), "http://file:2/v1");
  // The default the settings page shows for an empty "baseUrl" never reads the file.
  EXPECT_EQ((ProviderBaseSource{keys, "http://env:1/v1", fallback}.defaultUrl()),
            "http://env:1/v1");
  EXPECT_EQ((ProviderBaseSource{keys, "", fallback}.defaultUrl()), fallback);
  for (const char* text : {R"({"shortcut":"Alt+K","baseUrl":""})", R"({"baseUrl":42})",
                           R"({"baseUrl":null})", "[1,2]", "{broken", ""}) {
    write(text);
    EXPECT_EQ(inForce("http://env:1/v1"), "http://env:1/v1") << text;
  }
}

TEST(ProviderForward, SubstituteAnswersReadAsProviderErrors) {
  struct Case {
    SubstituteAnswer answer;
    int status;
    const char* message;
  } cases[] = {
      {redirectRefusal(302, "http://127.0.0.1:9/admin"), 502,
       "the provider redirected to http://127.0.0.1:9/admin (status 302); redirects are not "
       "followed: check the provider base URL"},
      {redirectRefusal(307, ""), 502, "the provider redirected (status 307) without saying where"},
      // Bytes that are not UTF-8 do not break the JSON.
      {redirectRefusal(301, "https://x.example/\xff"), 502,
       "the provider redirected to https://x.example/\xef\xbf\xbd (status 301); redirects are not "
       "followed: check the provider base URL"},
      {requestTooLarge(), 413, "the request is larger than 64 MB and was not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.answer.status, c.status);
    const Json body = Json::parse(c.answer.body);
    EXPECT_EQ(body.at("error").at("message"), c.message);
  }
  // A very long address is shortened, not passed on whole.
  const auto longOne = redirectRefusal(302, "https://x.example/" + std::string(100000, 'a'));
  EXPECT_LT(longOne.body.size(), 2500u);
}
