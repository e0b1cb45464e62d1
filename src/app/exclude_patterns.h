// The -e patterns: stored names that collection leaves out.
#pragma once

#include <string>
#include <vector>

// Patterns are matched against a stored name, the path below the directory
// of the file argument with "/" between its components, as .gitignore
// patterns are matched against a path below the repository:
// - "*" is any run of characters within one component, "?" one character
//   (a UTF-8 sequence counts as one); every other character is itself.
// - A pattern with no "/" but a final one matches the last component at any
//   depth ("*.map" is every map file wherever it lies); one with a "/" before
//   its end matches from the top ("docs/*.html" only the top directory's
//   docs); a leading "/" only says so.
// - A "**" component is any number of components: "**/tmp/*" is what lies
//   in a tmp directory at any depth; a final "**" is everything below.
// - A pattern ending in "/" matches directories only. A directory that a
//   pattern matches is not entered: everything below it is left out.
// Letters compare as the host compares names: bytes on POSIX, regardless of
// case on Windows. On Windows "\" separates components too.
class ExcludePatterns {
 public:
  // False, and nothing added, for a pattern that names no component ("", "/").
  bool Add(const char* pattern);
  bool empty() const { return patterns.empty(); }
  // storedName is the whole name, "/" between components, no final "/".
  bool Excludes(const std::string& storedName, bool isDirectory) const;

 private:
  struct Pattern {
    std::vector<std::string> components;  // "**" stands for any number of them
    bool directoriesOnly;
  };
  std::vector<Pattern> patterns;
};
