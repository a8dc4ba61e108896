#pragma once
// The one owner of the page-to-host bridge: checks the origin, checks the allow-list
// (the command table itself), runs the command and produces the reply.
#include <functional>
#include <map>
#include <string>

#include "json.hpp"

namespace marlune {

struct Outcome {
  bool ok = false;
  Json value;         // the result when ok
  std::string error;  // the error text otherwise

  static Outcome success(Json v) { return {true, std::move(v), {}}; }
  static Outcome failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

class Dispatcher {
 public:
  // A command receives its JSON arguments object and returns its result (null when it
  // returns nothing). It reports failures by throwing HostError.
  using Handler = std::function<Json(const Json& args)>;

  // Adds a command; the set of added commands is the allow-list. A name added twice is a
  // mistake in the command table: it throws HostError rather than replace the first.
  void add(const std::string& name, Handler handler);

  // Runs one request. `pageUri` is the address of the page that sent it; only pages
  // served from the host's own origin get through.
  Outcome dispatch(const std::string& pageUri, const std::string& command, const Json& args) const;

  static bool isOwnOrigin(const std::string& pageUri);

 private:
  std::map<std::string, Handler> table_;
};

// Argument readers shared by the commands; they fail with a readable HostError.
const Json& requireArg(const Json& args, const char* name);
std::string stringArg(const Json& args, const char* name);
bool boolArg(const Json& args, const char* name, bool fallback);

}  // namespace marlune
