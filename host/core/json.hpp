#pragma once
// One JSON type for the whole host. Ordered, because answers such as SQL rows
// must keep their members in the order they were produced.
#include <nlohmann/json.hpp>

namespace marlune {
using Json = nlohmann::ordered_json;
}  // namespace marlune
