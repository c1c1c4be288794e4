/*
 * Wraps errno text and splits strings, and walks UTF-8 one code point at a time to validate, trim
 * and lower-case it. decode_utf8 is the shared step. Each caller advances by the length it returns
 * and treats 0 as a malformed byte: is_valid_utf8 rejects the text, trim_unicode stops trimming
 * there, and lower_case copies that byte through unchanged.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstring>
#include <cwctype>

namespace velquist::core {

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

// Decode one UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // The lead byte's high bits give the sequence length, and min is the smallest code point that
  // needs that length. So the overlong form C0 80 decodes to 0, which is below 0x80 and is
  // rejected below.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; no byte past s is read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects values past the Unicode maximum and UTF-16 surrogate values.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: walk forward over white-space code points.
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  // Trailing: find the start of each last code point and test it.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t len = decode_utf8(s, start, cp);
    // A sequence that does not end exactly at end, such as stray continuation bytes, stops the
    // trailing trim.
    if (len == 0 || start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lower_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {  // not UTF-8: keep the byte as it is
      // Copies one byte and resumes decoding at the next byte, so invalid text survives unchanged.
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      // ASCII letters are lower-cased by arithmetic, independent of the locale.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      // std::towlower follows the current C locale's character classification.
      const auto lower = static_cast<char32_t>(std::towlower(static_cast<std::wint_t>(cp)));
      append_utf8(out, lower);
    }
    i += len;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    // Every separator ends a part. "a,,b" gives "a", "", "b", a trailing separator adds an empty
    // last part, and empty input gives one empty part.
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace velquist::core
