#pragma once
// The test of a request's content type for a JSON body.

#include <string_view>

namespace tarvelo::server {

// Whether a content-type value names JSON: visible ASCII that parses as a media type
// application/json or application/<anything>+json, letter case ignored, parameters allowed.
bool is_json_media_type(std::string_view value);

} // namespace tarvelo::server
