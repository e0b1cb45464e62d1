/*
 * Joins the parts into one string that the Failure owns; a null reason counts as empty.
 */
#include "core/failure.h"

Failure PathFailure(const char* text, const char* path, const char* reason) {
  std::string message = text;
  message += ": \"";
  message += path;
  message += '"';
  if (reason != nullptr && reason[0] != '\0') {
    message += ": ";
    message += reason;
  }
  return Failure(std::move(message));
}
