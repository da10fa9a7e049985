/*
 * Builds error chains: wrapping keeps the cause in a shared pointer, so is() can walk the chain
 * looking for a kind by address, and errnoError turns an errno value into a message and kind.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace qv {

Error Error::wrap(std::string_view context, Error cause) {
  std::string message;
  // The 2 is the length of the ": " separator.
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  Error error(std::move(message));
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

Error Error::withCause(std::string message, Error cause, const ErrorKind& kind) {
  Error error = withCause(std::move(message), std::move(cause));
  error.kind_ = &kind;
  return error;
}

bool Error::is(const ErrorKind& kind) const {
  // Checks this error first, then each cause in turn, so a kind anywhere in the chain matches.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error errnoError(std::string_view context, int errnum) {
  std::string text = std::strerror(errnum);
  // Lower-cases the first letter of the system text so that it reads as part of "context: text".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message = context.empty() ? text : std::string(context) + ": " + text;
  if (errnum == ENOENT) return Error(std::move(message), kNotFound);
  return Error(std::move(message));
}

}  // namespace qv
