// The record reader fed hostile bytes, the AEAD's tag check, and the
// command line's handling of credentials.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "cbor/cbor.h"
#include "config/cli.h"
#include "crypto/aead.h"
#include "crypto/hash_to_field.h"
#include "util/hex.h"

namespace selvane {
namespace {

using cbor::Bytes;
using cbor::Reader;

// Reads a record shaped like the stored ones: a map of a few fields, each a
// number, a byte sequence, a list of records (recursively) or anything.
cbor::DecodeResult<void> read_record(Reader& r) {
  // The callback below receives an index into this array, so cases 0 to 2 match "a" to "c", and
  // "d" (index 3) falls to the default branch, which skips it whatever its type.
  static constexpr std::string_view names[] = {"a", "b", "c", "d"};
  // read_fields runs the callback once for each key it recognises. Each case must consume exactly
  // that field's value, or the next key would be read from the middle of a value.
  auto seen = r.read_fields(names, "record", [&](std::size_t i) -> cbor::DecodeResult<void> {
    switch (i) {
      case 0: SELVANE_TRY(r.read_u64()); return {};
      case 1: SELVANE_TRY(r.read_byte_seq()); return {};
      // Each list element is read by calling read_record again, so nested lists of records drive
      // the reader's nesting depth. The third callback returns success for any byte it is given.
      case 2: return r.read_list("records", [&] { return read_record(r); }, [](std::uint8_t) -> cbor::DecodeResult<void> { return {}; });
      default: return r.skip();
    }
  });
  // Only the failure of read_fields is passed on. Its success value is dropped, because the caller
  // only needs to know whether the record decoded.
  if (!seen) return util::err(seen.error());
  return {};
}

// Builds 50000 buffers of 0 to 39 bytes (rng() % 40) and gives each one to three readers. The
// checks are that nothing crashes and that the read position never passes the end of the buffer.
TEST(CborReview, RandomAndHostileInputNeverCrashes) {
  // The fixed seed replays the same 50000 buffers on every run, so any failing input can be
  // reproduced.
  std::mt19937_64 rng(31);
  // Heads that announce big or indefinite things, mixed with small items.
  const std::uint8_t interesting[] = {0x5b, 0x7b, 0x9b, 0xbb, 0x5f, 0x7f, 0x9f, 0xbf, 0xff, 0xc2, 0xc3, 0xd8,
                                      0x1b, 0x3b, 0xf9, 0xfb, 0x18, 0x41, 0x61, 0xa1, 0x81, 0x00, 0x20, 0xf6};
  for (int i = 0; i < 50000; ++i) {
    Bytes b(rng() % 40);
    // Each byte is picked from the table above or drawn uniformly, each with probability one half,
    // so the announced lengths and nesting heads show up far more often than chance alone would
    // give.
    for (auto& x : b) x = (rng() % 2) ? interesting[rng() % sizeof(interesting)] : static_cast<std::uint8_t>(rng());
    {
      Reader r(b);
      auto s = r.skip();
      // The position is checked only when skip succeeds. After a failure this test makes no claim
      // about where the reader stopped.
      if (s) {
        EXPECT_LE(r.offset(), b.size());
      }
    }
    {
      Reader r(b);
      (void)read_record(r);
      // Unlike skip above, the position is checked whether read_record succeeded or not.
      EXPECT_LE(r.offset(), b.size());
    }
    {
      // The result is discarded, so this block fails only by crashing or by tripping a sanitizer.
      Reader r(b);
      (void)r.read_byte_seq();
    }
  }
}

// Every buffer here is at most a dozen bytes, so any length it announces is far beyond what the
// buffer holds. Both skip and read_byte_seq must refuse every case, including cases that are not
// byte strings at all.
TEST(CborReview, HugeLengthsFailWithoutAllocating) {
  struct Case {
    const char* what;
    const char* hex;
  };
  const Case cases[] = {
      {"bytes of 2^64-1", "5bffffffffffffffff00"},
      {"text of 2^64-1", "7bffffffffffffffff00"},
      {"array of 2^64-1", "9bffffffffffffffff00"},
      {"map of 2^64-1", "bbffffffffffffffff0000"},
      {"byte chunk of 2^63 in an indefinite string", "5f5b800000000000000000ff"},
      {"text chunk in a byte string", "5f6161ff"},
      {"nested indefinite chunk", "5f5f4100ffff"},
      {"unterminated indefinite array", "9f0000"},
      {"reserved additional info", "1c"},
      {"truncated head", "1a0000"},
      {"lone break", "ff"},
  };
  for (const Case& c : cases) {
    // from_hex is dereferenced without a check, so each hex literal above must be valid hex.
    Bytes b = *util::from_hex(c.hex);
    EXPECT_FALSE(Reader(b).skip()) << c.what;
    Reader r(b);
    EXPECT_FALSE(r.read_byte_seq()) << c.what;
  }
}

TEST(CborReview, DeepNestingStopsAtTheLimit) {
  // Four opening heads are tried in turn. Arrays nest directly, while the two map heads need a key
  // byte before each nested value.
  for (std::uint8_t open : {std::uint8_t{0x81}, std::uint8_t{0x9f}, std::uint8_t{0xa1}, std::uint8_t{0xbf}}) {
    Bytes b;
    // Builds 200000 nested openings. The exact error message checked below means the reader's
    // limit must trigger below this depth, rather than the reader running out of input or stack
    // first.
    for (int i = 0; i < 200000; ++i) {
      b.push_back(open);
      if (open == 0xa1 || open == 0xbf) b.push_back(0x00);  // a key before each nested value
    }
    auto r = Reader(b).skip();
    ASSERT_FALSE(r);
    // The message is compared as exact text, so rewording the reader's error breaks this test. The
    // opening byte is printed to show which of the four cases failed.
    EXPECT_EQ(r.error().message, "recursion limit exceeded") << int(open);
  }
  // Tags in a long chain are no nesting, but must end.
  Bytes tags(100000, 0xc6);
  // One item closes the chain of 100000 tag heads. skip must accept the result, which shows that
  // tag heads do not count against the nesting limit.
  tags.push_back(0x01);
  EXPECT_TRUE(Reader(tags).skip());
}

// ---- AEAD -------------------------------------------------------------------

TEST(AeadReview, Rfc8439VectorAndEveryAlterationFails) {
  crypto::AeadKey key;
  // The key bytes run from 0x80 up to 0x9f, one for each of the 32 positions.
  for (int i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(0x80 + i);
  const crypto::AeadNonce nonce = {0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes aad = *util::from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const Bytes plain(text.begin(), text.end());
  auto sealed = crypto::chacha20poly1305_seal(key, nonce, plain, aad);
  ASSERT_TRUE(sealed);
  // The sealed form is the ciphertext followed by a 16-byte tag. The size check, and the checks
  // below that take the last and first 16 bytes, all rely on that layout.
  ASSERT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(util::to_hex(std::span(*sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(util::to_hex(std::span(*sealed).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  auto opened = crypto::chacha20poly1305_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
  // Flips the low bit of each byte in turn, in the ciphertext and in the tag alike. Every single
  // altered copy must be refused.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, bad, aad)) << "byte " << i;
  }
  Bytes bad_aad = aad;
  bad_aad.back() ^= 0x80;
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, *sealed, bad_aad));
  // Omits the associated data that was used when sealing, so the tag check has to fail.
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, *sealed));
  crypto::AeadNonce other = nonce;
  // Changes only the last nonce byte. The key and associated data stay the same.
  other[11] ^= 1;
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, other, *sealed, aad));
  // A buffer exactly the size of the tag, a buffer one byte shorter, and an empty buffer must all
  // be refused without crashing.
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, std::span(*sealed).first(16), aad));
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, std::span(*sealed).first(15), aad));
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, Bytes{}, aad));
  // An empty message still carries a tag that is checked.
  auto empty = crypto::chacha20poly1305_seal(key, nonce, Bytes{});
  ASSERT_TRUE(empty);
  // The empty plaintext is sealed without associated data and opened the same way, so only the tag
  // is being checked here.
  EXPECT_TRUE(crypto::chacha20poly1305_open(key, nonce, *empty));
  Bytes forged = *empty;
  forged[0] ^= 1;
  // The first byte of the sealed empty message has been flipped, and the open must be refused.
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, forged));
}

// ---- command line -------------------------------------------------------------

std::vector<std::string> args_with(std::vector<std::string> extra) {
  // These are the base arguments that every test shares. They give a user name but no password, so
  // each caller supplies --bitcoind-url and the password flags through extra.
  std::vector<std::string> a = {"selvane",
                                "--db", "/tmp/db",
                                "--btc-network", "regtest",
                                "--identifier", "1",
                                "--federation-config-path", "/tmp/f.toml",
                                "--p2p-secret-key", "/tmp/key",
                                "--address", "127.0.0.1:1",
                                "--max-signers", "3",
                                "--min-signers", "2",
                                "--bitcoind-user", "user"};
  // extra goes after the base list, so repeating a base flag in extra would make it a second
  // occurrence of that flag.
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(ConfigReview, PasswordNeverInErrorsOrDebug) {
  const std::string secret = "s3cr3t-Pa55";
  // Accepted: the debug form hides both the password and the URL's password.
  auto ok = config::parse_cli(args_with({"--bitcoind-url", "http://u:" + secret + "@127.0.0.1:18443",
                                         "--bitcoind-pass", secret}));
  // If parsing fails, the text of the exit is shown so the cause is visible.
  ASSERT_TRUE(std::holds_alternative<config::CliConfig>(ok)) << std::get<config::CliExit>(ok).text;
  // Both debug forms are joined into one string, so a single search covers them both.
  const std::string debug = std::get<config::CliConfig>(ok).debug(false) + std::get<config::CliConfig>(ok).debug(true);
  EXPECT_EQ(debug.find(secret), std::string::npos) << debug;

  // Refused command lines: the error text never repeats a password.
  const std::vector<std::vector<std::string>> refused = {
      {"--bitcoind-url", "http://127.0.0.1:18443", "--bitcoind-pass", "-" + secret},
      {"--bitcoind-url", "http://127.0.0.1:18443", "--bitcoind-pass", "--" + secret},
      {"--bitcoind-url", "http://127.0.0.1:18443", "--bitcoind-pass", secret, "--bitcoind-pass", secret},
      {"--bitcoind-url", "http://127.0.0.1:18443", "--bitcoind-pass=" + secret, "--bitcoind-pass=" + secret},
      {"--bitcoind-url", "http://127.0.0.1:18443", "--bitcoind-pass"},
      // The node URL's own password, in a URL that does not parse.
      {"--bitcoind-url", "http://u:" + secret + "@127.0.0.1:99999", "--bitcoind-pass", "x"},
  };
  // Each refused line must end in a CliExit, and that exit's text must not contain the secret.
  // This includes a value that starts with dashes, a repeated flag, a flag with no value, and a
  // URL that does not parse.
  for (const auto& extra : refused) {
    auto r = config::parse_cli(args_with(extra));
    ASSERT_TRUE(std::holds_alternative<config::CliExit>(r)) << extra.back();
    const std::string& text = std::get<config::CliExit>(r).text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// The process listing (argv) is scrubbed of the password after parsing;
// a password carried in the node URL is one too.
TEST(ConfigReview, ProcessListingHidesEveryPassword) {
  const std::string secret = "s3cr3t-Pa55";
  std::vector<std::string> args = args_with({"--bitcoind-url", "http://u:" + secret + "@127.0.0.1:18443",
                                             "--bitcoind-pass", secret});
  // Makes writable copies with a terminating NUL, plus a trailing null pointer, the way a real
  // argv is laid out. parse can then change the strings in place, and the loop below reads what is
  // left.
  std::vector<std::vector<char>> storage;
  for (const auto& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  config::CliConfig parsed = config::CliConfig::parse(static_cast<int>(args.size()), argv.data());
  // The parsed config must still hold the password even though argv has been scrubbed, so
  // scrubbing has to happen after the value is copied out.
  EXPECT_EQ(parsed.bitcoind_pass.expose(), secret);
  // Checks every argv entry, including the URL entry, because that entry carries the same secret
  // in its user-info part.
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(std::string(argv[i]).find(secret), std::string::npos) << "argv[" << i << "] = " << argv[i];
  }
}

}  // namespace
}  // namespace selvane
