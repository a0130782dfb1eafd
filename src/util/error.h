#pragma once
// Errors as values.
//
// Every component declares one error enumeration: a closed list of variants,
// each with a name (shown in the debug text), a display text and an optional
// payload. The facility derives the three forms every error offers:
//   display()       one line for people: a fixed text, or a prefix
//                   immediately followed by the payload's display text;
//   debug(alt)      the structural form: Name, Name(payload) or
//                   Name { field: value, ... }; `alt` spreads it over lines
//                   with four-blank indentation;
//   cause()         the wrapped error, or nullptr.
//
// A declaration reads:
//
//   namespace id_parse_error {
//   using FrostPeerId = util::Unit<"FrostPeerId", "invalid frost id">;
//   using EthAddress  = util::Wrap<"EthAddress", "invalid eth address: ",
//                                  util::Message, util::NoCause>;
//   }
//   struct IdParseError : util::ErrorEnum<IdParseError,
//       id_parse_error::FrostPeerId, id_parse_error::EthAddress> {
//     using ErrorEnum::ErrorEnum;
//   };
//
// and is used as `IdParseError{id_parse_error::FrostPeerId{}}`,
// `err.is<id_parse_error::EthAddress>()`, `err.get<...>()->value`.
//
// Variant kinds:
//   Unit<Name, Text>                         fixed text, no payload
//   Wrap<Name, Prefix, Payload, Cause>       prefix + payload's display text
//   Fixed<Name, Text, Payload, Cause>        fixed text; payload only in debug/cause
//   a struct of one's own with `name`, display() and debug_fields(DebugStruct&)
//   (named fields), optionally cause().
// Cause is ReportCause (default) or NoCause; it only matters when the payload
// is itself an error.
//
// An ErrorEnum converts implicitly from a payload type that exactly one of its
// variants wraps, so a callee's error passes upward in one step.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace selvane::util {

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
  char chars[N]{};
  constexpr Literal(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Root of every error: display text, debug text and cause.
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string display() const = 0;
  virtual std::string debug(bool alternate = false) const = 0;
  virtual const Error* cause() const { return nullptr; }
};

// A message payload: displayed unchanged, debugged as a quoted, escaped string.
struct Message {
  std::string text;
  Message() = default;
  Message(std::string t) : text(std::move(t)) {}       // NOLINT
  Message(const char* t) : text(t) {}                  // NOLINT
  Message(std::string_view t) : text(t) {}             // NOLINT
  friend bool operator==(const Message&, const Message&) = default;
};

// An error of a platform component (I/O layer, a library): it brings its own
// display and debug texts.
class PlatformError final : public Error {
 public:
  PlatformError(std::string display, std::string debug)
      : display_(std::move(display)), debug_(std::move(debug)) {}
  std::string display() const override { return display_; }
  std::string debug(bool = false) const override { return debug_; }
  friend bool operator==(const PlatformError& a, const PlatformError& b) {
    return a.display_ == b.display_ && a.debug_ == b.debug_;
  }

 private:
  std::string display_;
  std::string debug_;
};

// Quoted debug form of a text: ", \ and control characters escaped.
std::string quote(std::string_view text);

// Indents every line after the first by four blanks (for alternate forms).
std::string indent_continuation(std::string_view text);

// ---- payload formatting --------------------------------------------------

template <class T>
concept ErrorType = std::derived_from<T, Error>;

template <class T>
concept HasDisplayMember = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebugMember = requires(const T& t, bool alt) {
  { t.debug(alt) } -> std::convertible_to<std::string>;
};

template <class T>
std::string debug_of(const T& value, bool alt);

template <class T>
std::string display_of(const T& value) {
  if constexpr (std::is_same_v<T, Message>) {
    return value.text;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (HasDisplayMember<T>) {
    return value.display();
  } else {
    // Lists and anything without a display text show their debug text.
    return debug_of(value, false);
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Builder of the debug forms, in plain or alternate layout.
class DebugBuilder {
 public:
  DebugBuilder(std::string_view name, char open, char close, bool alt)
      : out_(name), open_(open), close_(close), alt_(alt) {}
  DebugBuilder& raw_field(std::string_view label, const std::string& text);
  std::string finish();

 private:
  std::string out_;
  char open_, close_;
  bool alt_;
  bool any_ = false;
};

// Named-fields form: Name { a: x, b: y }.
class DebugStruct {
 public:
  DebugStruct(std::string_view name, bool alt) : b_(name, '{', '}', alt), alt_(alt) {}
  template <class T>
  DebugStruct& field(std::string_view label, const T& value) {
    b_.raw_field(label, debug_of(value, alt_));
    return *this;
  }
  std::string finish() { return b_.finish(); }

 private:
  DebugBuilder b_;
  bool alt_;
};

// Tuple form: Name(x, y).
class DebugTuple {
 public:
  DebugTuple(std::string_view name, bool alt) : b_(name, '(', ')', alt), alt_(alt) {}
  template <class T>
  DebugTuple& field(const T& value) {
    b_.raw_field({}, debug_of(value, alt_));
    return *this;
  }
  std::string finish() { return b_.finish(); }

 private:
  DebugBuilder b_;
  bool alt_;
};

template <class T>
std::string debug_of(const T& value, bool alt) {
  if constexpr (std::is_same_v<T, Message>) {
    return quote(value.text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return quote(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (HasDebugMember<T>) {
    return value.debug(alt);
  } else if constexpr (IsVector<T>::value) {
    DebugBuilder b("", '[', ']', alt);
    for (const auto& element : value) b.raw_field({}, debug_of(element, alt));
    return b.finish();
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return "None";
    return DebugTuple("Some", alt).field(*value).finish();
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this payload type");
  }
}

// ---- variant kinds -------------------------------------------------------

struct ReportCause {};
struct NoCause {};

template <Literal Name, Literal Text>
struct Unit {
  static constexpr std::string_view name = Name.view();
  std::string display() const { return std::string(Text.view()); }
  std::string debug(bool) const { return std::string(name); }
  const Error* cause() const { return nullptr; }
  friend bool operator==(const Unit&, const Unit&) = default;
};

template <Literal Name, Literal Prefix, class Payload, class Cause = ReportCause>
struct Wrap {
  using payload_type = Payload;
  static constexpr std::string_view name = Name.view();
  Payload value;
  std::string display() const { return std::string(Prefix.view()) + display_of(value); }
  std::string debug(bool alt) const { return DebugTuple(name, alt).field(value).finish(); }
  const Error* cause() const {
    if constexpr (ErrorType<Payload> && std::is_same_v<Cause, ReportCause>) {
      return &value;
    } else {
      return nullptr;
    }
  }
};

template <Literal Name, Literal Text, class Payload, class Cause = ReportCause>
struct Fixed {
  using payload_type = Payload;
  static constexpr std::string_view name = Name.view();
  Payload value;
  std::string display() const { return std::string(Text.view()); }
  std::string debug(bool alt) const { return DebugTuple(name, alt).field(value).finish(); }
  const Error* cause() const {
    if constexpr (ErrorType<Payload> && std::is_same_v<Cause, ReportCause>) {
      return &value;
    } else {
      return nullptr;
    }
  }
};

namespace detail {
template <class V>
concept HasFieldsDebug = requires(const V& v, DebugStruct& d) { v.debug_fields(d); };
template <class V>
concept HasVariantCause = requires(const V& v) {
  { v.cause() } -> std::convertible_to<const Error*>;
};
template <class V>
concept HasVariantDebug = requires(const V& v, bool alt) {
  { v.debug(alt) } -> std::convertible_to<std::string>;
};
template <class V>
concept HasPayload = requires { typename V::payload_type; };

template <class P, class... Vs>
constexpr std::size_t count_wrapping() {
  std::size_t n = 0;
  ((n += [] {
     if constexpr (HasPayload<Vs>) {
       return std::is_same_v<typename Vs::payload_type, P> ? 1 : 0;
     } else {
       return 0;
     }
   }()),
   ...);
  return n;
}

template <class P, class V, class... Vs>
struct WrappingVariant {
  using type = typename WrappingVariant<P, Vs...>::type;
};
template <class P, class V, class... Vs>
  requires HasPayload<V> && std::is_same_v<typename V::payload_type, P>
struct WrappingVariant<P, V, Vs...> {
  using type = V;
};
template <class P, class V>
struct WrappingVariant<P, V> {
  using type = V;
};
}  // namespace detail

// The error enumeration: one of the variants Vs, in declaration order.
template <class Self, class... Vs>
class ErrorEnum : public Error {
 public:
  template <class V>
    requires(std::is_same_v<std::remove_cvref_t<V>, Vs> || ...)
  ErrorEnum(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // Wrapping conversion: the one variant whose payload is P.
  template <class P>
    requires(!(std::is_same_v<std::remove_cvref_t<P>, Vs> || ...) &&
             detail::count_wrapping<std::remove_cvref_t<P>, Vs...>() == 1)
  ErrorEnum(P&& payload)  // NOLINT(google-explicit-constructor)
      : v_(typename detail::WrappingVariant<std::remove_cvref_t<P>, Vs...>::type{
            std::forward<P>(payload)}) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }
  std::size_t index() const { return v_.index(); }
  std::string_view variant_name() const {
    return std::visit([](const auto& v) { return std::string_view(v.name); }, v_);
  }

  std::string display() const override {
    return std::visit([](const auto& v) -> std::string { return v.display(); }, v_);
  }
  std::string debug(bool alt = false) const override {
    return std::visit(
        [alt](const auto& v) -> std::string {
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (detail::HasFieldsDebug<V>) {
            DebugStruct d(V::name, alt);
            v.debug_fields(d);
            return d.finish();
          } else {
            return v.debug(alt);
          }
        },
        v_);
  }
  const Error* cause() const override {
    return std::visit(
        [](const auto& v) -> const Error* {
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (detail::HasVariantCause<V>) {
            return v.cause();
          } else {
            return nullptr;
          }
        },
        v_);
  }

  const std::variant<Vs...>& as_variant() const { return v_; }

 private:
  std::variant<Vs...> v_;
};

}  // namespace selvane::util
