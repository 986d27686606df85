// The files the server hands out over HTTP (the browser page and its assets): which file a
// request target names, and with which Content-Type. A target never reaches outside the web
// root, whether by "..", percent-encoding, an absolute path or a symbolic link.
//
// Plain functions over the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ondara {

// The canonical form of `directory`, or an error when it is not an existing directory.
Result<std::filesystem::path> open_web_root(const std::filesystem::path& directory);

// The regular file under `canonical_root` (from open_web_root) that the HTTP request target
// names ("/app.html?room=x" names "app.html"; query and fragment are ignored), with every
// symbolic link resolved. Nothing when the target does not start with "/", is badly
// percent-encoded, contains an empty, "." or ".." segment, a NUL or a backslash, resolves
// outside the root, or names no regular file.
std::optional<std::filesystem::path> resolve_web_path(const std::filesystem::path& canonical_root,
                                                      std::string_view target);

// The Content-Type for the file's extension (html, js, css, json, png, svg, wasm, ico, in any
// letter case); "application/octet-stream" for every other.
std::string_view content_type_for(const std::filesystem::path& file);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_web_file(const std::filesystem::path& file);

}  // namespace ondara
