#pragma once
// Escaping of text fields placed in DATA, and its reverse for answers.

#include <string>
#include <string_view>

namespace tarvelo::mcf {

std::string escape_field(std::string_view field);
std::string unescape_field(std::string_view data);

} // namespace tarvelo::mcf
