/*
 * Builds calibrants from d-spacing lists or text files, and turns spacings into ring angles by
 * Bragg's law. from_file reads the whole file, checks that it is UTF-8, strips comments and trims
 * each line, then parses the line's first token and keeps the positive values. It hands them to
 * the private constructor, which sorts them so that ring k is the k-th largest spacing. The file's
 * stem becomes the name. quoted_text renders names and offending lines for error messages and
 * repr.
 */
#include "calibration/calibrant.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

std::optional<double> ring_two_theta(double wavelength_m, double d_angstrom) {
  // x is sin θ, with λ converted to Å. Example: λ = 1e-10 m and d = 2 Å give x = 0.25, so 2θ =
  // 2·asin(0.25) ≈ 0.505 rad. A zero d makes x infinite, which the test below refuses.
  const double x = (wavelength_m * 1e10) / (2.0 * d_angstrom);
  if (!(std::fabs(x) <= 1.0)) return std::nullopt;  // also refuses NaN
  return 2.0 * std::asin(x);
}

void sort_descending(std::vector<double>& values) {
  // A strict weak order: numbers descending, then NaN. Equal values keep
  // their input order.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) {
    // NaN never ranks before anything, and every number ranks before NaN. NaN therefore sinks to
    // the end while the comparator stays a strict weak order.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
  });
}

Calibrant::Calibrant(std::string name, std::vector<double> d_spacings)
    : name_(std::move(name)), d_spacings_(std::move(d_spacings)) {
  // Sorting here holds the largest-first order for both ways of building a calibrant.
  sort_descending(d_spacings_);
}

Calibrant Calibrant::from_d_spacings(std::string name, std::vector<double> d_spacings) {
  return Calibrant(std::move(name), std::move(d_spacings));
}

std::vector<std::optional<double>> Calibrant::two_theta_rad(double wavelength_m) const {
  std::vector<std::optional<double>> out;
  out.reserve(d_spacings_.size());
  for (const double d : d_spacings_) out.push_back(ring_two_theta(wavelength_m, d));
  return out;
}

std::string Calibrant::repr() const {
  return "Calibrant(name=" + quoted_text(name_) + ", n_rings=" + std::to_string(n_rings()) + ")";
}

namespace {

std::string read_text_file(const std::string& path) {
  std::string error;
  std::optional<std::string> read = core::read_whole_file(path, error);
  if (!read) throw IoError("I/O error: " + error);
  std::string content = std::move(*read);
  if (!core::is_valid_utf8(content)) throw IoError("I/O error: stream did not contain valid UTF-8");
  return content;
}

// Length of the first token of already-trimmed text: up to the first
// Unicode white space (trim_unicode knows which code points those are).
std::string_view first_token(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte. The content was checked as UTF-8 beforehand, so a
    // continuation byte never leads here.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    len = std::min(len, text.size() - i);
    // A code point is white space when trimming it away leaves nothing.
    if (core::trim_unicode(text.substr(i, len)).empty()) return text.substr(0, i);
    i += len;
  }
  return text;
}

}  // namespace

Calibrant Calibrant::from_file(const std::string& path) {
  const std::string content = read_text_file(path);
  std::vector<double> values;
  std::string_view rest(content);
  std::size_t line_number = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Only a CR that precedes a newline is dropped, so CRLF files parse like LF files.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // After the last line rest becomes empty and the loop ends, so a trailing newline adds no
    // extra line.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++line_number;

    // A comment starts at the first '#' anywhere on the line. Blank and comment-only lines are
    // skipped but still counted, so reported line numbers match the file.
    const std::string_view body = core::trim_unicode(line.substr(0, line.find('#')));
    if (body.empty()) continue;
    const std::string token(first_token(body));
    double value;
    try {
      value = poni::parse_poni_float(token);
    } catch (const InvalidValue&) {
      // The message quotes the whole raw line, comment included, with lines counted from 1.
      throw IoError("could not parse d-spacing on line " + std::to_string(line_number) + ": " +
                    quoted_text(line));
    }
    // Zero, negative and NaN values fail this test and are dropped without error.
    if (value > 0.0) values.push_back(value);
  }
  if (values.empty()) throw IoError("no d-spacing entries found in file");
  return Calibrant(calibrant_name_from_path(path), std::move(values));
}

std::string calibrant_name_from_path(std::string_view path) {
  // Path components as the file system sees them: empty parts (repeated or
  // trailing separators) and "." parts vanish, except a leading ".".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  const bool absolute = !path.empty() && path.front() == '/';
  // The bound is inclusive so that the text after the last separator is also taken as a part.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    const bool leading = start == 0;
    // Example: "/data//LaB6.D/" yields the parts "data" and "LaB6.D", and the stem "LaB6". A
    // relative "." alone survives only to be turned into the fallback below.
    if (!part.empty() && (part != "." || (leading && !absolute))) parts.push_back(part);
    start = end + 1;
  }
  const std::string fallback = "calibrant";
  if (parts.empty()) return fallback;
  const std::string_view file = parts.back();
  if (file == "." || file == "..") return fallback;
  // The last dot splits the name, so "a.tar.gz" gives "a.tar".
  const std::size_t dot = file.rfind('.');
  // No dot, or a single leading dot (".hidden"): the whole name.
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
  if (!core::is_valid_utf8(stem)) return fallback;
  return std::string(stem);
}

namespace {

// Decode one code point of valid UTF-8 at s[i]; returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else {
    len = 4, cp = b0 & 0x07;
  }
  // Clamping stops a truncated sequence at the end of the text from reading past it.
  len = std::min(len, s.size() - i);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Code points a terminal cannot show as themselves: controls, format
// characters, separators other than the space, private use, surrogates and
// non-characters.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x034F || c == 0x061C || c == 0x1680 || c == 0x180E) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xE0000 || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A)) return false;
  return true;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = decode(text, i, cp);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(i, len));
        } else {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
          out += hex;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace velquist::calibration
