/*
 * Maps an HTTP request target to a file under a canonical web root in two stages:
 * relative_request_path checks the path text segment by segment, then resolve_web_path asks the
 * file system for the canonical form and checks that it still lies under the root. The root must
 * come from open_web_root, because containment is judged by comparing path elements.
 * content_type_for and read_web_file then give the type and the bytes to serve.
 */
#include "web_files.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace ondara {
namespace {

namespace fs = std::filesystem;

// Compared with the lower-cased extension, so these lower-case suffixes match in any letter case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> content_types{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".ico", "image/x-icon"},
}};

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Every '%' needs two hex digits after it, or the whole target is refused: "a%2Fb" gives "a/b",
// while "a%2" and "a%zz" give nothing. A decoded '/' splits segments later, just as a literal one
// does.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hex_value(text[i + 1]);
    const auto low = hex_value(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<char>(*high * 16 + *low));
    i += 2;
  }
  return out;
}

// The relative path the target's path names, checked segment by segment before the file system
// is asked anything.
std::optional<fs::path> relative_request_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  // The leading '/' is dropped before decoding, so "/" alone decodes to empty and is refused.
  const auto decoded = percent_decode(target.substr(1));
  if (!decoded || decoded->empty()) return std::nullopt;
  // Checked after decoding, so "%00" and "%5C" cannot slip a NUL or a backslash through.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;

  fs::path relative;
  std::string_view rest = *decoded;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // A doubled or trailing slash gives an empty segment and is refused: "a//b" and "dir/" give
    // nothing.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    relative /= fs::path(std::string(segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  return relative;
}

// True when the root's elements begin the candidate and the candidate has at least one more: with
// root /srv/web, /srv/web/a.html is inside, while /srv/web itself and /srv/webx/a are not.
bool is_inside(const fs::path& root, const fs::path& candidate) {
  const auto [root_end, candidate_end] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return root_end == root.end() && candidate_end != candidate.end();
}

std::string lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Result<fs::path> open_web_root(const fs::path& directory) {
  std::error_code error;
  fs::path canonical = fs::canonical(directory, error);
  if (error) return Error{"web root " + directory.string(), {error.message()}};
  if (!fs::is_directory(canonical, error)) return Error{"web root " + directory.string(), {"not a directory"}};
  return canonical;
}

std::optional<fs::path> resolve_web_path(const fs::path& canonical_root, std::string_view target) {
  const auto relative = relative_request_path(target);
  if (!relative) return std::nullopt;
  std::error_code error;
  // canonical() resolves every symbolic link, so a link pointing out of the root is caught by
  // the prefix check below rather than followed.
  fs::path resolved = fs::canonical(canonical_root / *relative, error);
  // canonical fails when the file does not exist, which also gives nothing.
  if (error || !is_inside(canonical_root, resolved)) return std::nullopt;
  if (!fs::is_regular_file(resolved, error)) return std::nullopt;
  return resolved;
}

std::string_view content_type_for(const fs::path& file) {
  // extension() keeps the dot, so "Page.HTML" gives ".html".
  const std::string extension = lower_case(file.extension().string());
  for (const auto& [suffix, type] : content_types) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> read_web_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // bad() catches a read error during the copy, so a file that opened but could not be read gives
  // nothing.
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

}  // namespace ondara
