/*
 * Builds the text forms of errors: escaped quoting, continuation indenting, and DebugBuilder,
 * which appends fields after a name in one-line or multi-line layout.
 */
#include "util/error.h"

#include <fmt/format.h>

namespace selvane::util {

std::string quote(std::string_view text) {
  std::string out = "\"";
  // Bytes above 0x7f pass unchanged, so UTF-8 text survives quoting.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string indent_continuation(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

DebugBuilder& DebugBuilder::raw_field(std::string_view label, const std::string& text) {
  const bool is_struct = open_ == '{';
  if (alt_) {
    if (!any_) {
      if (!out_.empty()) out_ += ' ';
      // Tuples and lists open right after the name, so the added blank is dropped; structs keep
      // it.
      if (!is_struct && !out_.empty() && out_.back() == ' ') out_.pop_back();
      out_ += open_;
      out_ += '\n';
    }
    out_ += "    ";
    if (!label.empty()) {
      out_ += label;
      out_ += ": ";
    }
    out_ += indent_continuation(text);
    // Every alternate field ends with a comma and newline, so finish only appends the closer.
    out_ += ",\n";
  } else {
    if (!any_) {
      // Plain structs pad their braces with blanks, matched by the " }" in finish.
      if (is_struct) out_ += " { ";
      else out_ += open_;
    } else {
      out_ += ", ";
    }
    if (!label.empty()) {
      out_ += label;
      out_ += ": ";
    }
    out_ += text;
  }
  any_ = true;
  return *this;
}

std::string DebugBuilder::finish() {
  if (!any_) {
    // A list with no elements still shows its brackets; a struct or tuple
    // without fields shows its name alone.
    if (open_ == '[') return out_ + "[]";
    return out_;
  }
  if (alt_) {
    out_ += close_;
  } else if (open_ == '{') {
    out_ += " }";
  } else {
    out_ += close_;
  }
  return out_;
}

}  // namespace selvane::util
