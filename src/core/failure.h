// A failure whose text is made at run time: a fixed text, then what it was
// about (a path) and the system's reason. The fixed texts stay thrown as they
// are; the driver prints either kind as one error line.
#pragma once

#include <string>

class Failure {
 public:
  explicit Failure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept { return text_.c_str(); }

 private:
  std::string text_;
};

// text: "path": reason (the reason left out when empty).
Failure PathFailure(const char* text, const char* path, const char* reason);

// Memory that could not be had, thrown with its fixed text where the
// allocation failed. It costs no memory of its own; whoever knows what the
// memory was for names it, or tries again with less beside it.
struct MemoryShortage {
  const char* text;
};
// What a failed allocation without a text of its own says.
inline constexpr char kMemoryShortageText[] = "Could not allocate memory";
