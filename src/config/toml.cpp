/*
 * Turns the text of the server's two TOML files into GrpcConfig/TomlConfig and
 * FederationTomlConfig. parse_document first scans the raw text for overlong dotted keys, then
 * lets toml++ parse it and hands the root table to a reader built from Field tables. read_record
 * walks a table or an array and calls each Field's read callback, which writes into a record
 * captured by reference. Schema breaks are thrown as SchemaFailure and, like toml++ parse errors,
 * rendered into a TomlError with the offending line and a caret. load_server_toml and
 * read_utf8_file share read_file (open, fstat, read) and differ in how they report which step
 * failed.
 */
#include "config/toml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <span>
#include <fmt/format.h>
#include <toml++/toml.h>

namespace selvane::config {
namespace {

// A break of the schema, thrown inside this file only and turned into a
// TomlError at the entry points.
struct SchemaFailure {
  std::string message;
  toml::source_position position;
};

// The position is where the node's source begins, so the caret points at the offending value
// itself, not at its key.
[[noreturn]] void fail(const toml::node& at, std::string message) {
  throw SchemaFailure{std::move(message), at.source().begin};
}

std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t next = text.find('\n', start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view out = text.substr(start, end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

TomlError render(std::string_view text, std::string message, toml::source_position at) {
  const std::size_t line = at.line == 0 ? 1 : at.line;
  const std::size_t column = at.column == 0 ? 1 : at.column;
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + std::string(line_of(text, line)) + "\n";
  out += gutter + " | " + std::string(column - 1, ' ') + "^\n";
  out += message;
  return TomlError(std::move(message), line, column, std::move(out));
}

// How a value is named in a type error.
std::string describe(const toml::node& node) {
  // Every node type not matched below is named "datetime".
  switch (node.type()) {
    case toml::node_type::string: return "string " + util::quote(*node.value<std::string>());
    case toml::node_type::integer: return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", *node.value<double>());
    case toml::node_type::boolean: return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "datetime";
  }
}

[[noreturn]] void type_error(const toml::node& node, std::string_view expected) {
  fail(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// value_exact accepts no conversions, so an integer 1 is a type error here, not true; type_error
// never returns, so the function cannot fall off its end.
bool read_bool(const toml::node& node) {
  if (auto v = node.value_exact<bool>()) return *v;
  type_error(node, "a boolean");
}

std::string read_string(const toml::node& node) {
  if (auto v = node.value_exact<std::string>()) return *v;
  type_error(node, "a string");
}

// A value that is not an integer is an "invalid type"; an integer outside 0..max is an "invalid
// value". For u32, -1 gives "invalid value: integer `-1`, expected u32".
std::uint64_t read_integer(const toml::node& node, std::uint64_t max, std::string_view expected) {
  auto v = node.value_exact<std::int64_t>();
  if (!v) type_error(node, expected);
  if (*v < 0 || static_cast<std::uint64_t>(*v) > max) {
    fail(node, "invalid value: integer `" + std::to_string(*v) + "`, expected " + std::string(expected));
  }
  return static_cast<std::uint64_t>(*v);
}

// toml++ integers are signed 64-bit, so this bound rejects no non-negative value; only negatives
// fail.
std::uint64_t read_u64(const toml::node& node) { return read_integer(node, INT64_MAX, "u64"); }
std::uint32_t read_u32(const toml::node& node) {
  return static_cast<std::uint32_t>(read_integer(node, UINT32_MAX, "u32"));
}
// A plain integer counts whole seconds, unlike read_duration, which needs a secs/nanos record.
Duration read_seconds(const toml::node& node) { return Duration{read_u64(node), 0}; }

// One key of a record: its name, whether the file must give it, and how its
// value is read into the record.
struct Field {
  std::string_view key;
  bool required;
  // Writes into the record that the lambda captures by reference; it throws SchemaFailure on a bad
  // value.
  std::function<void(const toml::node&)> read;
};

// Builds the tail of an unknown-field message: with three keys a, b, c it gives "one of `a`, `b`,
// `c`".
std::string expected_keys(std::span<const Field> fields) {
  const auto quoted = [](std::string_view key) { return "`" + std::string(key) + "`"; };
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return quoted(fields[0].key);
  if (fields.size() == 2) return quoted(fields[0].key) + " or " + quoted(fields[1].key);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(fields[i].key);
  }
  return out;
}

// Orders positions by line, then by column.
bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Reads a record from a table (keys in document order: unknown keys and bad
// values first, then the required keys in field order) or from an array
// (values by position; values beyond the fields are ignored).
void read_record(const toml::node& node, std::string_view name, std::span<const Field> fields) {
  if (const toml::table* table = node.as_table()) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // The pointers stay valid while `table` lives, which covers this whole call.
    for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
    // The reader keeps keys sorted; their positions give back the file's order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return before(a.first->source().begin, b.first->source().begin);
    });
    // Indexed like `fields`; marks which fields the table gave.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : entries) {
      const std::string_view key_text = key->str();
      // A linear search by key text; the records here have at most eighteen fields.
      const auto field = std::find_if(fields.begin(), fields.end(),
                                      [&](const Field& f) { return f.key == key_text; });
      if (field == fields.end()) {
        // Thrown at the key's own position rather than at its value's, so the caret points at the
        // unknown key.
        throw SchemaFailure{"unknown field `" + std::string(key->str()) + "`, expected " +
                                expected_keys(fields),
                            key->source().begin};
      }
      field->read(*value);
      seen[static_cast<std::size_t>(field - fields.begin())] = true;
    }
    // Runs only after every present key has been read, so a bad or unknown key wins over a missing
    // one; the first missing field in field order is reported, at the table's position.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) fail(node, "missing field `" + std::string(fields[i].key) + "`");
    }
    return;
  }
  if (const toml::array* array = node.as_array()) {
    // Array form: element i goes to field i. Too few elements fail at the array: [5] read as a
    // Duration gives "invalid length 1, expected struct Duration with 2 elements".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= array->size()) {
        fail(node, "invalid length " + std::to_string(array->size()) + ", expected struct " +
                       std::string(name) + " with " + std::to_string(fields.size()) + " elements");
      }
      // get(i) is in range here, since i < size was checked just above.
      fields[i].read(*array->get(i));
    }
    return;
  }
  // Neither a table nor an array can hold a record.
  type_error(node, "struct " + std::string(name));
}

// Both keys are required, so `d.secs` and `nanos` are always set once read_record returns. nanos
// is read as u32 and may exceed one second: secs 1 with nanos 1500000000 becomes secs 2, nanos
// 500000000.
Duration read_duration(const toml::node& node) {
  Duration d;
  std::uint64_t nanos = 0;
  const Field fields[] = {
      {"secs", true, [&](const toml::node& n) { d.secs = read_u64(n); }},
      {"nanos", true, [&](const toml::node& n) { nanos = read_u32(n); }},
  };
  read_record(node, "Duration", fields);
  // secs is at most 2^63 - 1, so carrying up to four seconds cannot overflow.
  d.secs += nanos / 1'000'000'000;
  d.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return d;
}

// Starts from the defaults; an optional key that is absent keeps its default value, while a
// required key such as "timeout" always replaces it.
GrpcConfig read_grpc(const toml::node& node) {
  GrpcConfig g;
  const Field fields[] = {
      {"enable-reflection", true, [&](const toml::node& n) { g.enable_reflection = read_bool(n); }},
      {"accept-compressed", false, [&](const toml::node& n) { g.accept_compressed = read_string(n); }},
      {"send-compressed", false, [&](const toml::node& n) { g.send_compressed = read_string(n); }},
      {"max-decoding-message-size", true,
       [&](const toml::node& n) { g.max_decoding_message_size = read_u64(n); }},
      {"max-encoding-message-size", true,
       [&](const toml::node& n) { g.max_encoding_message_size = read_u64(n); }},
      {"max-channel-size", true, [&](const toml::node& n) { g.max_channel_size = read_u64(n); }},
      {"timeout", true, [&](const toml::node& n) { g.timeout = read_seconds(n); }},
      {"initial-stream-window-size", false,
       [&](const toml::node& n) { g.initial_stream_window_size = read_u32(n); }},
      {"tcp-keepalive", false, [&](const toml::node& n) { g.tcp_keepalive = read_duration(n); }},
      {"initial-connection-window-size", false,
       [&](const toml::node& n) { g.initial_connection_window_size = read_u32(n); }},
      {"max-frame-size", false, [&](const toml::node& n) { g.max_frame_size = read_u32(n); }},
      {"concurrency-limit-per-connection", true,
       [&](const toml::node& n) { g.concurrency_limit_per_connection = read_u64(n); }},
      {"max-concurrent-streams", false,
       [&](const toml::node& n) { g.max_concurrent_streams = read_u32(n); }},
      {"http2-keepalive-interval", true,
       [&](const toml::node& n) { g.http2_keepalive_interval = read_seconds(n); }},
      {"http2-keepalive-timeout", true,
       [&](const toml::node& n) { g.http2_keepalive_timeout = read_seconds(n); }},
      {"http2-adaptive-window", false,
       [&](const toml::node& n) { g.http2_adaptive_window = read_bool(n); }},
      {"tcp-nodelay", true, [&](const toml::node& n) { g.tcp_nodelay = read_bool(n); }},
      {"draw-lookahead-period-count", true,
       [&](const toml::node& n) { g.draw_lookahead_period_count = read_u64(n); }},
  };
  read_record(node, "GrpcConfig", fields);
  return g;
}

// Accepts a table with both keys or a two-element array [key, socket-addr].
FedMemberPubKey read_member(const toml::node& node) {
  FedMemberPubKey m;
  const Field fields[] = {
      {"key", true, [&](const toml::node& n) { m.key = read_string(n); }},
      {"socket-addr", true, [&](const toml::node& n) { m.socket_addr = read_string(n); }},
  };
  read_record(node, "FedMemberPubKey", fields);
  return m;
}

// The list must be an array; entries are kept in file order, so each member's index is its
// position.
std::vector<FedMemberPubKey> read_members(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (!array) type_error(node, "a sequence");
  std::vector<FedMemberPubKey> members;
  members.reserve(array->size());
  for (const toml::node& entry : *array) members.push_back(read_member(entry));
  return members;
}

// The most parts a dotted key or table name may have. The TOML reader builds
// and frees the tables of a dotted key recursively, one level per part, so a
// key of a few ten thousand parts exhausts the stack; the files read here
// nest two levels.
constexpr std::size_t kMaxKeyParts = 64;

// Where the first key or table name of more than kMaxKeyParts parts starts,
// if any. Counts the dots outside strings and comments that join bare or
// quoted parts; anything else ends the chain (a float or a time joins only
// two parts).
std::optional<toml::source_position> overlong_key(std::string_view text) {
  // Positions are 1-based, as toml++ reports them, so a returned position can go straight to
  // render.
  toml::source_position at{1, 1}, chain_start{1, 1};
  std::size_t dots = 0;
  std::size_t i = 0;
  auto advance = [&] {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
    ++i;
  };
  auto at_delimiter = [&](std::string_view d) { return text.substr(i, d.size()) == d; };
  // Skips from just after an opening delimiter to just after `close`; a
  // backslash escapes the next character when `escapes`, and a one-line
  // string also ends at a line break.
  auto skip_string = [&](std::string_view close, bool escapes, bool one_line) {
    // A one-line string stops before an unclosed line break without consuming it, so the main loop
    // still sees the break and resets the chain.
    while (i < text.size() && !at_delimiter(close)) {
      if (one_line && text[i] == '\n') return;
      // Skipping the escaped character keeps \" from closing the string.
      if (escapes && text[i] == '\\' && i + 1 < text.size()) advance();
      advance();
    }
    // Consumes the closing delimiter, or whatever is left of the text when it is cut short.
    for (std::size_t n = 0; n < close.size() && i < text.size(); ++n) advance();
  };
  while (i < text.size()) {
    const char c = text[i];
    const bool key_char = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    if (c == '.') {
      // The 64th dot of one chain means 65 parts, one above kMaxKeyParts; the scan stops at once.
      if (++dots > kMaxKeyParts - 1) return chain_start;
      advance();
      continue;
    }
    // Spaces and tabs around a dot keep the chain, as in "a . b".
    if (c == ' ' || c == '\t') {
      advance();
      continue;
    }
    // chain_start moves only while no dot has been seen yet, so it stays inside the chain's first
    // part.
    if (dots == 0 && (key_char || c == '"' || c == '\'')) chain_start = at;
    if (key_char) {
      advance();
    } else if (at_delimiter("\"\"\"") || at_delimiter("'''")) {
      const std::string_view close = text.substr(i, 3);
      for (int n = 0; n < 3; ++n) advance();
      // A ''' literal string has no escapes; a """ basic string has.
      skip_string(close, close[0] == '"', false);
    } else if (c == '"' || c == '\'') {
      advance();
      // The closing delimiter is the opening quote itself, one character before `i`.
      skip_string(text.substr(i - 1, 1), c == '"', true);
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') advance();
    } else {
      // Any other character, a line break or '=' included, ends the chain and starts the count
      // afresh.
      dots = 0;
      advance();
    }
  }
  return std::nullopt;
}

// Parses `text` and reads its root with `read_root`, turning the reader's
// and the schema's failures into a TomlError with the position rendered.
template <class T>
util::Result<T, TomlError> parse_document(std::string_view text,
                                          const std::function<T(const toml::table&)>& read_root) {
  // The scan runs before toml::parse, so an overlong key never reaches the reader at all.
  if (auto key = overlong_key(text))
    return render(text, "a key or table name of more than " + std::to_string(kMaxKeyParts) + " dotted parts", *key);
  try {
    const toml::table root = toml::parse(text);
    // read_root may throw SchemaFailure; its result converts into the Result's value.
    return read_root(root);
  } catch (const toml::parse_error& e) {
    return render(text, std::string(e.description()), e.source().begin);
  } catch (const SchemaFailure& f) {
    return render(text, f.message, f.position);
  }
}

// Closes the descriptor on every return path of read_file; the -1 of a failed open is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {
// Only the setting's uppercase ASCII letters are lowered before comparing with lowercase "gzip":
// "GZip" is gzip, "gzip " and an absent setting are not.
bool is_gzip(const std::optional<std::string>& setting) {
  constexpr std::string_view gzip = "gzip";
  return setting && setting->size() == gzip.size() &&
         std::equal(setting->begin(), setting->end(), gzip.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}
}  // namespace

bool GrpcConfig::accepts_gzip() const { return is_gzip(accept_compressed); }
bool GrpcConfig::sends_gzip() const { return is_gzip(send_compressed); }

// "grpc" is the only key allowed at the root; any other top-level key fails as an unknown field.
util::Result<TomlConfig, TomlError> parse_server_toml(std::string_view text) {
  return parse_document<TomlConfig>(text, [](const toml::table& root) {
    TomlConfig config;
    const Field fields[] = {{"grpc", true, [&](const toml::node& n) { config.grpc = read_grpc(n); }}};
    read_record(root, "TomlConfig", fields);
    return config;
  });
}

util::Result<FederationTomlConfig, TomlError> parse_federation_toml(std::string_view text) {
  return parse_document<FederationTomlConfig>(text, [](const toml::table& root) {
    FederationTomlConfig config;
    const Field fields[] = {
        {"federation-member-public-key", true,
         [&](const toml::node& n) { config.federation_member_public_key = read_members(n); }},
        {"korvane-fee-recipient", true,
         [&](const toml::node& n) { config.korvane_fee_recipient = read_string(n); }},
        {"minting-contract-bytecode", true,
         [&](const toml::node& n) { config.minting_contract_bytecode = read_string(n); }},
        {"lst-fee-receiver", true,
         [&](const toml::node& n) { config.lst_fee_receiver = read_string(n); }},
    };
    read_record(root, "FederationTomlConfig", fields);
    return config;
  });
}

namespace {

// Names the step of read_file that failed, so that load_server_toml can pick its ConfigError
// variant.
enum class ReadStep { Open, Meta, Read };
struct ReadFailure {
  ReadStep step;
  IoError error;
};

// Opens, sizes and reads a whole file, naming the step that failed.
util::Result<std::vector<std::uint8_t>, ReadFailure> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started later.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return ReadFailure{ReadStep::Open, IoError::from_errno(errno)};
  struct stat meta {};
  if (::fstat(file.fd, &meta) != 0) return ReadFailure{ReadStep::Meta, IoError::from_errno(errno)};
  std::vector<std::uint8_t> bytes;
  // The size serves only as a capacity hint; reading goes on until end of file, so a file that
  // reports size 0 is still read whole.
  bytes.reserve(meta.st_size > 0 ? static_cast<std::size_t>(meta.st_size) : 0);
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the load.
      if (errno == EINTR) continue;
      return ReadFailure{ReadStep::Read, IoError::from_errno(errno)};
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace

util::Result<TomlConfig, ConfigError> load_server_toml(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    ReadFailure failure = std::move(bytes).error();
    // Open maps to OpenConfig, Meta to ReadMeta, and Read to ReadConfig.
    if (failure.step == ReadStep::Open) return ConfigError{config_error::OpenConfig{std::move(failure.error)}};
    if (failure.step == ReadStep::Meta) return ConfigError{config_error::ReadMeta{std::move(failure.error)}};
    return ConfigError{config_error::ReadConfig{std::move(failure.error)}};
  }
  // A UTF-8 failure keeps every byte read in its Utf8Error.
  auto text = utf8_text(std::move(bytes).value());
  if (!text) return ConfigError{std::move(text).error()};
  auto config = parse_server_toml(*text);
  if (!config) return ConfigError{std::move(config).error()};
  return std::move(config).value();
}

util::Result<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  // All three read steps collapse into the bare IoError; which step failed is lost.
  if (!bytes) return std::move(bytes).error().error;
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Unlike utf8_text, this error keeps neither the bytes nor the place of the bad sequence.
  if (!is_utf8(view)) return IoError::custom("InvalidData", "stream did not contain valid UTF-8");
  return std::string(view);
}

}  // namespace selvane::config
