/*
 * Tests the web file helpers on a scratch tree made in a fresh temporary directory for each test
 * and removed in TearDown. open_web_root yields the root's canonical path, resolve_web_path maps a
 * request target under it or refuses it, read_web_file returns a whole file, and content_type_for
 * picks a media type from the name.
 */
#include "web_files.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ondara {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A web root "web" with a secret beside it and a sibling "web2" whose name starts like it.
class WebFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ondara-web-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the buffer must be writable. A failed assert here
    // stops the test before any file is made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    const fs::path web = base_ / "web";
    fs::create_directories(web / "js");
    fs::create_directories(web / "sub");
    fs::create_directories(base_ / "web2");
    write_file(web / "app.html", "<!doctype html>");
    write_file(web / "js" / "app.js", "1;");
    write_file(base_ / "secret.txt", "secret");
    write_file(base_ / "web2" / "x.html", "sibling");
    // Only link_inside ends within the root. prefix_trick lands in web2, whose path begins with
    // the root's, so a plain string-prefix check would let it through.
    fs::create_symlink("app.html", web / "link_inside");
    fs::create_symlink("../secret.txt", web / "link_outside");
    fs::create_symlink("..", web / "dir_link_outside");
    fs::create_symlink("../web2/x.html", web / "prefix_trick");
    auto root = open_web_root(web);
    ASSERT_TRUE(root);
    root_ = *root;
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path root_;
};

TEST_F(WebFilesTest, TargetsResolveInsideTheRootAndNowhereElse) {
  struct Case {
    const char* target;
    const char* expected;  // relative to the root; null: refused
  };
  // The query and fragment are dropped and percent escapes are decoded, with an encoded slash
  // acting as a separator. Dot or empty segments, backslashes, directories, missing files, NUL
  // bytes, bad escapes, targets not starting with one slash, and links leaving the root are all
  // refused, even when the result would stay inside.
  const Case cases[] = {
      {"/app.html", "app.html"},
      {"/app.html?room=a/../../secret.txt", "app.html"},
      {"/app.html#../x", "app.html"},
      {"/js/app.js", "js/app.js"},
      {"/js%2Fapp.js", "js/app.js"},
      {"/%61pp.html", "app.html"},
      {"/link_inside", "app.html"},
      {"/../secret.txt", nullptr},
      {"/js/../app.html", nullptr},
      {"/./app.html", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"/%2E%2E%2Fsecret.txt", nullptr},
      {"/..%2fsecret.txt", nullptr},
      {"/..%5csecret.txt", nullptr},
      {"/..\\secret.txt", nullptr},
      {"//etc/passwd", nullptr},
      {"/%2fetc/passwd", nullptr},
      {"/etc/passwd", nullptr},
      {"app.html", nullptr},
      {"http://host/app.html", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"/sub", nullptr},
      {"/sub/", nullptr},
      {"/js//app.js", nullptr},
      {"/missing.html", nullptr},
      {"/link_outside", nullptr},
      {"/dir_link_outside/secret.txt", nullptr},
      {"/prefix_trick", nullptr},
      {"/app.html%00.png", nullptr},
      {"/%zzapp.html", nullptr},
      {"/app.html%4", nullptr},
      {"/app.html%", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto resolved = resolve_web_path(root_, c.target);
    if (c.expected == nullptr) {
      // The message is streamed only when the check fails, that is when resolved holds a path, so
      // dereferencing it there is valid.
      EXPECT_FALSE(resolved) << *resolved;
    } else {
      ASSERT_TRUE(resolved);
      // Links are followed, so link_inside resolves to app.html's own path.
      EXPECT_EQ(*resolved, root_ / c.expected);
    }
  }
}

TEST_F(WebFilesTest, ReadsTheWholeFile) {
  const auto file = resolve_web_path(root_, "/app.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_web_file(*file), "<!doctype html>");
  EXPECT_FALSE(read_web_file(root_ / "missing.html"));
}

TEST_F(WebFilesTest, TheRootMustBeAnExistingDirectory) {
  EXPECT_FALSE(open_web_root(base_ / "missing"));
  EXPECT_FALSE(open_web_root(base_ / "secret.txt"));
  const auto through_link = open_web_root(base_ / "web" / "dir_link_outside");
  ASSERT_TRUE(through_link);
  // dir_link_outside points at the parent, so the root resolves to the canonical scratch
  // directory.
  EXPECT_EQ(through_link.value(), fs::canonical(base_));
}

TEST(WebContentType, ByExtensionInAnyCase) {
  struct Case {
    const char* file;
    const char* type;
  };
  // Only the last extension counts, in any letter case. Unknown or compound extensions and a bare
  // ".html" fall back to application/octet-stream.
  const Case cases[] = {
      {"app.html", "text/html; charset=utf-8"},
      {"APP.HTML", "text/html; charset=utf-8"},
      {"a/b/app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"logo.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"opus.wasm", "application/wasm"},
      {"favicon.ico", "image/x-icon"},
      {"notes.txt", "application/octet-stream"},
      {"archive.html.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".html", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace ondara
