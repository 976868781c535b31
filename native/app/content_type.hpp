#pragma once

#include <string>
#include <string_view>

namespace zelquin::app {

// The type named by the leading magic number of the bytes, or empty when none is recognised.
std::string_view sniff_content_type(std::string_view bytes);

// The type of a served asset: the magic number first (unless the path names an SVG image), then the
// path's extension, with "text/html" for anything unknown.
std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace zelquin::app
