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
