#pragma once
// Activation tokens and startup ids reach us from other processes (the session bus, a second
// start's environment) and go on to the display server. A long or binary one can make the X
// connection fail (BadLength) and end the program, so only short printable ones are used.
#include <cstddef>
#include <string_view>

namespace marlune {

// Real tokens are a few dozen characters ("gnome-shell/Terminal/2345-0-host_TIME12345").
inline constexpr std::size_t kMaxActivationTokenBytes = 512;

// True for a non-empty token of at most kMaxActivationTokenBytes printable ASCII
// characters (no spaces or control characters).
bool acceptableActivationToken(std::string_view token);

}  // namespace marlune
