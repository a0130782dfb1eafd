/*
 * Renders a StoreError as its operation plus LMDB's mdb_strerror text, which covers both LMDB
 * codes and errno values, for display and debug output.
 */
#include "database/errors.h"

#include <lmdb.h>

namespace selvane::database {

StoreError::StoreError(std::string_view operation, int code) : operation_(operation), code_(code) {}

std::string StoreError::display() const { return operation_ + ": " + mdb_strerror(code_); }

std::string StoreError::debug(bool alt) const {
  return util::DebugStruct("StoreError", alt)
      .field("operation", operation_)
      .field("code", code_)
      .field("message", std::string(mdb_strerror(code_)))
      .finish();
}

}  // namespace selvane::database
