#pragma once
#include <stdexcept>
#include <string>

namespace marlune {

// A failure whose text is handed to the page unchanged. Bridge handlers throw it;
// the dispatcher turns it into the error reply.
class HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace marlune
