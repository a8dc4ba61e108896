/*
 * Puts a page's request through three gates in turn: the page's origin, the command's name in the
 * table, and the shape of the arguments. Only then does the handler run. A refusal, or an
 * exception derived from std::exception, becomes a failed Outcome rather than reaching the caller.
 * The argument readers throw HostError, so when a handler calls them their text ends up in that
 * reply.
 */
#include "dispatcher.hpp"

#include "error.hpp"
#include "host_config.hpp"

namespace marlune {

void Dispatcher::add(const std::string& name, Handler handler) {
  // emplace leaves an existing entry alone and answers false, so the first handler survives the
  // throw.
  if (!table_.emplace(name, std::move(handler)).second) {
    throw HostError("command `" + name + "` is added twice");
  }
}

bool Dispatcher::isOwnOrigin(const std::string& pageUri) {
  const std::string origin(config::kOrigin);
  if (pageUri.compare(0, origin.size(), origin) != 0) return false;
  // The origin must end right there: "marlune://localhost.evil/" is another host.
  return pageUri.size() == origin.size() || pageUri[origin.size()] == '/';
}

Outcome Dispatcher::dispatch(const std::string& pageUri, const std::string& command,
                             const Json& args) const {
  if (!isOwnOrigin(pageUri)) {
    return Outcome::failure("request refused: the page is not served from the host's own origin");
  }
  auto it = table_.find(command);
  if (it == table_.end()) {
    return Outcome::failure("API `" + command + "` is not in the allow-list");
  }
  // Both branches are lvalues, so the arguments (a file's bytes, say) are not copied.
  static const Json kNoArguments = Json::object();
  const Json& a = args.is_null() ? kNoArguments : args;
  if (!a.is_object()) return Outcome::failure("arguments of `" + command + "` must be an object");
  try {
    return Outcome::success(it->second(a));
  } catch (const HostError& e) {
    return Outcome::failure(e.what());
  } catch (const Json::exception& e) {
    // This must stand before the std::exception branch, its base, or a wrongly typed argument
    // would be reported without the command's name.
    return Outcome::failure(std::string("invalid arguments for `") + command + "`: " + e.what());
  } catch (const std::exception& e) {
    return Outcome::failure(e.what());
  }
}

// The result refers into `args` and is good only as long as `args` is. A JSON null counts as
// present here, while boolArg takes it as absent.
const Json& requireArg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) throw HostError(std::string("missing required argument `") + name + "`");
  return *it;
}

std::string stringArg(const Json& args, const char* name) {
  const Json& v = requireArg(args, name);
  if (!v.is_string()) throw HostError(std::string("argument `") + name + "` must be a string");
  return v.get<std::string>();
}

bool boolArg(const Json& args, const char* name, bool fallback) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw HostError(std::string("argument `") + name + "` must be a boolean");
  return it->get<bool>();
}

}  // namespace marlune
