#include "poni/poni.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "poni/detectors.hpp"

namespace velquist::poni {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal grammar: digits with an optional point (digits may be missing on
// one side, not both), then an optional exponent with at least one digit.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// strtod in the "C" locale, whatever locale the host process has set.
double c_locale_strtod(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

double parse_poni_float(const std::string& text) {
  if (text.empty()) throw InvalidValue("cannot parse float from empty string");
  std::string_view body(text);
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ascii_iequals(body, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                                  : std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_literal(body)) throw InvalidValue("invalid float literal");
  // The grammar check above admits only what strtod reads in full, so its
  // correctly rounded result (inf on overflow, 0 on underflow) is the value.
  return c_locale_strtod(text);
}

namespace {

void apply_detector_config(std::string_view value, PoniParams& p) {
  p.pixel1 = 0.0;
  p.pixel2 = 0.0;
  // Drop the enclosing braces. Both must be single-byte characters for the
  // rest to be well-formed text.
  const auto is_continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80;
  };
  if (value.size() < 2 || is_continuation(1) ||
      static_cast<unsigned char>(value.back()) >= 0x80) {
    throw InvalidValue("Detector_config value must be enclosed in single-character delimiters");
  }
  const std::string_view inner = value.substr(1, value.size() - 2);
  for (std::string_view entry : core::split(inner, ',')) {
    const auto parts = core::split(entry, ':');
    if (parts.size() != 2) continue;
    const std::string_view name = core::trim_unicode(parts[0]);
    const std::string number(core::trim_unicode(parts[1]));
    if (name == "\"pixel1\"") {
      p.pixel1 = parse_poni_float(number);
    } else if (name == "\"pixel2\"") {
      p.pixel2 = parse_poni_float(number);
    }
  }
}

// `detector` receives the value of a "Detector" line.
void apply_line(std::string_view line, PoniParams& p, std::string_view& detector) {
  const std::size_t colon = line.find(':');
  const std::string_view key = core::trim_unicode(line.substr(0, colon));
  const std::string_view value =
      colon == std::string_view::npos ? std::string_view{} : core::trim_unicode(line.substr(colon + 1));
  double* target = nullptr;
  for (const PoniField& f : kPoniFields) {
    if (key == f.file_key) target = &(p.*f.member);
  }
  if (key == "Detector_config") {
    apply_detector_config(value, p);
    return;
  } else if (key == "Detector") {
    detector = value;
    return;
  }
  if (target) *target = parse_poni_float(std::string(value));
}

}  // namespace

PoniParams read_poni_file(const std::string& path) {
  std::string error;
  const std::optional<std::string> read = core::read_whole_file(path, error);
  if (!read) throw InvalidValue(error);
  return parse_poni_text(*read);
}

PoniParams read_regular_poni_file(const std::string& path) {
  std::string error;
  const std::optional<std::string> read = core::read_regular_file(path, error);
  if (!read) throw InvalidValue(error);
  return parse_poni_text(*read);
}

PoniParams parse_poni_text(std::string_view content) {
  PoniParams p;
  std::string_view detector;
  std::string_view rest(content);
  std::size_t line_number = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment is skipped whatever bytes follow the '#'.
    if (!line.empty() && line.front() == '#') continue;
    // Stopping at an undecodable line would silently drop every later
    // parameter and hand back a wrong geometry; refuse the file instead.
    if (!core::is_valid_utf8(line)) {
      throw InvalidValue("line " + std::to_string(line_number) + " is not valid UTF-8");
    }
    apply_line(line, p, detector);
  }
  // A file that names its detector but states no pixel size (or a
  // Detector_config without pixel entries) takes its family's pixel size;
  // stated sizes win.
  if (const auto size = family_pixel_size(detector)) {
    if (p.pixel1 == 0.0) p.pixel1 = *size;
    if (p.pixel2 == 0.0) p.pixel2 = *size;
  }
  return p;
}

std::string format_poni(const PoniParams& p, const std::vector<std::string>& comments) {
  std::string out;
  for (const std::string& c : comments) {
    // A comment is one line: a line break inside would start a line that
    // the reader takes as a key.
    if (c.find_first_of("\r\n") != std::string::npos) throw InvalidValue("a PONI comment must be one line");
    out += "# " + c + "\n";
  }
  for (const PoniField& f : kPoniFields) {
    char number[64];
    // Shortest round trip; "inf", "-inf" and "nan" are read back as well.
    const auto end = std::to_chars(number, number + sizeof number, p.*f.member).ptr;
    out += std::string(f.file_key) + ": " + std::string(number, end) + "\n";
  }
  return out;
}

void write_poni_file(const std::string& path, const PoniParams& p, const std::vector<std::string>& comments) {
  core::write_file_atomically(path, format_poni(p, comments));
}

}  // namespace velquist::poni
