// The reporter every refusal goes through: connection limits, handshakes,
// requests a carrier turns away. It receives a reason code (a short snake
// case word, never an address or an error text); diagnostics count them.
// An empty reporter means nobody listens.
#pragma once

#include <functional>
#include <string_view>

namespace marlevo {

using RejectFunc = std::function<void(std::string_view reason)>;

}  // namespace marlevo
