// Matching the -e patterns: a component at a time, then the components
// against the pattern's, where "**" may stand for any number of them. Both
// steps walk a table of reached states, so no pattern makes a match slow.
#include "app/exclude_patterns.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/winapi.h"

namespace {

constexpr uint32_t kStar = 0xFFFFFFFFu;
constexpr uint32_t kAnyOne = 0xFFFFFFFEu;
// A byte that starts no well-formed sequence stands for itself, apart from
// every character.
constexpr uint32_t kLoneByte = 0x80000000u;

// The characters of a component, "?" and "*" read as wildcards when
// wildcards is set. A well-formed UTF-8 sequence is one character.
std::vector<uint32_t> Characters(std::string_view text, bool wildcards) {
  std::vector<uint32_t> characters;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (wildcards && (lead == '*' || lead == '?')) {
      // "**" inside a component is "*".
      if (lead == '?' || characters.empty() || characters.back() != kStar) {
        characters.push_back(lead == '*' ? kStar : kAnyOne);
      }
      ++i;
      continue;
    }
    const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                      : lead >= 0xF0 && lead < 0xF5      ? 4
                                                                          : 0;
    bool wellFormed = length != 0 && i + length <= text.size();
    for (size_t k = 1; wellFormed && k < length; ++k) {
      wellFormed = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (!wellFormed) {
      characters.push_back(kLoneByte | lead);
      ++i;
      continue;
    }
    uint32_t character = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) character = character << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    if (kHostNamesIgnoreCase && character >= 'A' && character <= 'Z') character += 32;
    characters.push_back(character);
    i += length;
  }
  return characters;
}

bool ComponentMatches(std::string_view pattern, std::string_view name) {
  const std::vector<uint32_t> wanted = Characters(pattern, true);
  const std::vector<uint32_t> given = Characters(name, false);
  // reached[p]: the pattern's first p elements match the name's characters so far.
  std::vector<char> reached(wanted.size() + 1, 0);
  reached[0] = 1;
  for (size_t p = 0; p < wanted.size() && wanted[p] == kStar; ++p) reached[p + 1] = 1;
  for (const uint32_t character : given) {
    std::vector<char> next(wanted.size() + 1, 0);
    for (size_t p = 0; p < wanted.size(); ++p) {
      if (!reached[p]) continue;
      if (wanted[p] == kStar) {
        next[p] = 1;
      } else if (wanted[p] == kAnyOne || wanted[p] == character) {
        next[p + 1] = 1;
      }
    }
    // A star may take nothing.
    for (size_t p = 0; p < wanted.size(); ++p) {
      if (next[p] && wanted[p] == kStar) next[p + 1] = 1;
    }
    reached.swap(next);
  }
  return reached[wanted.size()] != 0;
}

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> components;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) components.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return components;
}

}  // namespace

bool ExcludePatterns::Add(const char* text) {
  std::string pattern(text);
  for (char& c : pattern) {
    if (IsPathSeparator(c)) c = '/';
  }
  const bool directoriesOnly = !pattern.empty() && pattern.back() == '/';
  const std::vector<std::string_view> parts = Components(pattern);
  if (parts.empty()) return false;
  // Only a "/" before the end ties a pattern to the top.
  const size_t inner = pattern.find('/');
  const bool anchored = inner != std::string::npos && inner + 1 < pattern.size();
  Pattern compiled{{}, directoriesOnly};
  if (!anchored) compiled.components.emplace_back("**");
  for (const std::string_view part : parts) compiled.components.emplace_back(part);
  patterns.push_back(std::move(compiled));
  return true;
}

bool ExcludePatterns::Excludes(const std::string& storedName, bool isDirectory) const {
  const std::vector<std::string_view> names = Components(storedName);
  for (const Pattern& pattern : patterns) {
    if (pattern.directoriesOnly && !isDirectory) continue;
    const std::vector<std::string>& wanted = pattern.components;
    // reached[p]: the first p components of the pattern match the names so far.
    std::vector<char> reached(wanted.size() + 1, 0);
    reached[0] = 1;
    const auto takeNothing = [&](std::vector<char>& states) {
      // "**" may stand for no component, but a final one for at least one.
      for (size_t p = 0; p + 1 < wanted.size(); ++p) {
        if (states[p] && wanted[p] == "**") states[p + 1] = 1;
      }
    };
    takeNothing(reached);
    for (const std::string_view name : names) {
      std::vector<char> next(wanted.size() + 1, 0);
      for (size_t p = 0; p < wanted.size(); ++p) {
        if (!reached[p]) continue;
        if (wanted[p] == "**") {
          next[p] = 1;
          next[p + 1] = 1;
        } else if (ComponentMatches(wanted[p], name)) {
          next[p + 1] = 1;
        }
      }
      takeNothing(next);
      reached.swap(next);
    }
    if (reached[wanted.size()]) return true;
  }
  return false;
}
