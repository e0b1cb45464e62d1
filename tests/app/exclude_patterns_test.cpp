#include "app/exclude_patterns.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/winapi.h"

namespace {

struct Case {
  const char* pattern;
  const char* name;
  bool isDirectory;
  bool excluded;
};

TEST(ExcludePatterns, MatchAsGitignoreDoes) {
  const Case cases[] = {
      // No "/" before the end: the last component, at any depth.
      {"*.map", "app.js.map", false, true},
      {"*.map", "dist/js/app.js.map", false, true},
      {"*.map", "maps/readme", false, false},
      {"*.map", "x.map/inner.txt", false, false},  // the directory itself is matched on its own
      {"*.map", "x.map", true, true},
      {"build", "a/build", true, true},
      {"build", "a/build", false, true},
      // A final "/": directories only.
      {".git/", ".git", true, true},
      {".git/", "sub/.git", true, true},
      {".git/", ".git", false, false},
      {".git/", ".gitignore", false, false},
      // A "/" inside ties the pattern to the top; "*" stays in its component.
      {"docs/*.html", "docs/a.html", false, true},
      {"docs/*.html", "src/docs/a.html", false, false},
      {"docs/*.html", "docs/sub/a.html", false, false},
      {"/top.txt", "top.txt", false, true},
      {"/top.txt", "sub/top.txt", false, false},
      // "**" for any number of components, none included; a final one for at least one.
      {"**/tmp/*", "tmp/a.o", false, true},
      {"**/tmp/*", "x/y/tmp/a.o", false, true},
      {"**/tmp/*", "x/tmp", true, false},
      {"**/tmp/*", "x/tmp/sub", true, true},
      {"**/tmp/*", "x/tmpfile/a.o", false, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"logs/**", "logs/a/b.txt", false, true},
      {"logs/**", "logs", true, false},
      // "?" is one character, a UTF-8 sequence whole; "**" within a component is "*".
      {"caf?.txt", "caf\xC3\xA9.txt", false, true},
      {"caf?.txt", "cafe.txt", false, true},
      {"caf?.txt", "caf.txt", false, false},
      {"?", "\xFF", false, true},
      {"a**z", "abcz", false, true},
      {"a*b*c", "aXbYbZc", false, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"*", "anything/at/all", false, true},
      {"notes.", "notes", false, false},
  };
  for (const Case& c : cases) {
    ExcludePatterns patterns;
    ASSERT_TRUE(patterns.Add(c.pattern)) << c.pattern;
    EXPECT_EQ(patterns.Excludes(c.name, c.isDirectory), c.excluded)
        << "\"" << c.pattern << "\" against \"" << c.name << "\"" << (c.isDirectory ? " (directory)" : "");
  }
}

TEST(ExcludePatterns, LettersCompareAsTheHostComparesNames) {
  ExcludePatterns patterns;
  ASSERT_TRUE(patterns.Add("*.MAP"));
  EXPECT_EQ(patterns.Excludes("dist/app.map", false), kHostNamesIgnoreCase);
  EXPECT_TRUE(patterns.Excludes("dist/app.MAP", false));
}

TEST(ExcludePatterns, AnyPatternGivenExcludes) {
  ExcludePatterns patterns;
  EXPECT_TRUE(patterns.empty());
  ASSERT_TRUE(patterns.Add("*.map"));
  ASSERT_TRUE(patterns.Add(".git/"));
  EXPECT_FALSE(patterns.empty());
  EXPECT_TRUE(patterns.Excludes("a.map", false));
  EXPECT_TRUE(patterns.Excludes(".git", true));
  EXPECT_FALSE(patterns.Excludes("a.txt", false));
}

TEST(ExcludePatterns, APatternWithoutAComponentIsRefused) {
  ExcludePatterns patterns;
  for (const char* pattern : {"", "/", "//"}) EXPECT_FALSE(patterns.Add(pattern)) << pattern;
  EXPECT_TRUE(patterns.empty());
}

}  // namespace
