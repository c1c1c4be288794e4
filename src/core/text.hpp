#pragma once
// Small text helpers shared by the file readers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::core {

// Operating-system description of an errno value, as users of the file
// readers see it ("No such file or directory (os error 2)").
std::string os_error_text(int errnum);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Remove leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// Full Unicode lower-casing is what names are matched with; every accepted
// name is ASCII, so lower-casing ASCII letters and keeping other characters is
// enough for matching, and non-ASCII letters are lower-cased where they map
// one-to-one so that messages quote the name as users expect.
std::string lower_case(std::string_view s);

// Split at every occurrence of `sep`, keeping empty parts.
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace velquist::core
