// Whole signing sessions over one real store per member: more committers
// than the threshold, late packages, and hostile packages from one member
// (or the node relaying for it).
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "../signer/signing_fixture.h"
#include "bitcoin/sighash.h"
#include "coordinator/coordinator.h"
#include "crypto/keys.h"
#include "util/log.h"

namespace selvane::signing_test {
namespace {

using coordinator::Coordinator;
using signer::HeldNonces;
using signer::NonceSlot;
using signer::Signer;
using Result = util::Result<void, coordinator::CoordinatorError>;

// Fills every byte with the tag, so each distinct tag gives a distinct session id; cases that
// share one coordinator store must use different tags.
util::SessionId session_id(std::uint8_t tag) {
  util::SessionId id;
  id.bytes.fill(tag);
  return id;
}

// Every input's witness is one BIP 340 signature that libsecp256k1 accepts
// under the output key of the script the input spends.
void expect_key_path_signatures_verify(const bitcoin::Psbt& finalized) {
  // extract_tx runs the PSBT's own extraction checks, so a failure there stops the test before any
  // signature is looked at.
  auto tx = finalized.extract_tx();
  ASSERT_TRUE(tx) << tx.error().display();
  std::vector<bitcoin::TxOut> prevouts;
  // Dereferences witness_utxo, so every input of the finalized PSBT must carry one; the prevouts
  // are kept in input order because the sighash cache indexes them by input.
  for (const auto& input : finalized.inputs) prevouts.push_back(*input.witness_utxo);
  bitcoin::SighashCache cache(*tx, prevouts);
  for (std::size_t i = 0; i < tx->inputs.size(); ++i) {
    const auto& witness = tx->inputs[i].witness;
    // A key-path spend: exactly one witness item, and 64 bytes means a signature with no trailing
    // sighash byte, matching SighashType::Default below.
    ASSERT_EQ(witness.size(), 1u);
    ASSERT_EQ(witness[0].size(), 64u);
    const bitcoin::Bytes& script = prevouts[i].script_pubkey.bytes();
    // A taproot output script is 34 bytes, and subspan(2) skips its two-byte prefix to leave the
    // 32-byte x-only output key.
    ASSERT_EQ(script.size(), 34u);
    auto key = crypto::XOnlyPublicKey::parse(std::span(script).subspan(2));
    ASSERT_TRUE(key);
    // The hash is computed here from the finalized transaction itself, not taken from the signers.
    const auto hash = *cache.taproot_key_spend_signature_hash(i, bitcoin::SighashType::Default);
    EXPECT_TRUE(crypto::schnorr_verify(*crypto::SchnorrSignature::from_bytes(witness[0]), hash, *key))
        << "input " << i;
  }
}

// n members with a t-of-n key, each with its own store holding the same
// UTXOs (two at gateway addresses of EVM addresses, one at the federation's
// own key) and pending pegouts; member 0 coordinates.
class Federation {
 public:
  Federation(std::uint16_t n, std::uint16_t t) : t_(t) {
    // The DKG runs once per (n, t) for the whole process, so every Federation of the same shape
    // shares one group key; std::map nodes never move, so dkg_ stays valid after later inserts.
    static std::map<std::pair<std::uint16_t, std::uint16_t>, DkgResult> cache;
    auto found = cache.find({n, t});
    if (found == cache.end()) found = cache.emplace(std::pair{n, t}, run_dkg(n, t)).first;
    dkg_ = &found->second;
    const crypto::Point& group_key = dkg_->public_key_package.verifying_key;
    // The txid is the tag repeated and the vout is the tag, so tags 1, 2 and 3 give three
    // different outpoints, each holding 100,000.
    auto utxo = [](std::uint8_t tag, bitcoin::Script script, std::optional<util::EvmAddress> owner) {
      database::Utxo u;
      std::array<std::uint8_t, 32> txid{};
      txid.fill(tag);
      u.outpoint = {bitcoin::Txid::from_bytes(txid), tag};
      u.output = {bitcoin::Amount{100'000}, std::move(script)};
      u.eth_address = owner;
      return u;
    };
    // Three UTXOs holding 300,000 in all, against the two pegout requests below, which ask for
    // 120,000 and 130,000 (250,000).
    const std::vector<database::Utxo> utxos = {
        utxo(1, gateway_script(group_key, evm_address(0x11)), evm_address(0x11)),
        utxo(2, gateway_script(group_key, evm_address(0x22)), evm_address(0x22)),
        utxo(3, federation_script(group_key), std::nullopt)};
    requests_ = {{pegout_id(1), pegout_script().bytes(), 120'000, 10, std::nullopt},
                 {pegout_id(2), pegout_script().bytes(), 130'000, 11, std::nullopt}};
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (std::uint16_t m = 0; m < n; ++m) {
      // Process id, test name and member number together keep concurrent test processes, different
      // tests and different members off one store directory.
      const fs::path dir = fs::temp_directory_path() /
                           ("selvane-session-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(m));
      // Clears anything left from an earlier run under the same name before the store is opened.
      fs::remove_all(dir);
      auto db = database::Database::open(dir);
      EXPECT_TRUE(db);
      // Each member's store gets only its own key package, next to the public key package that all
      // of them share.
      EXPECT_TRUE(db->store_key_packages(dkg_->key_packages[m], dkg_->public_key_package));
      // Every store gets the same UTXOs and pegout requests, so all members hold the same view of
      // the wallet.
      EXPECT_TRUE(db->store_utxos(utxos));
      EXPECT_TRUE(db->store_pegout_requests(requests_));
      members_.push_back(Member{dkg_->key_packages[m].identifier, dir, *db});
    }
  }
  // Removes every member's store directory when the federation goes out of scope.
  ~Federation() {
    for (const auto& m : members_) fs::remove_all(m.dir);
  }

  // Member 0's store doubles as the coordinator's: session PSBTs, delivered packages and the
  // freeze all live there.
  const database::Database& coordinator() const { return members_[0].db; }
  const frost::Identifier& id(std::size_t m) const { return members_[m].id; }
  const database::Database& db(std::size_t m) const { return members_[m].db; }
  std::size_t size() const { return members_.size(); }

  // The session PSBT made and stored by the coordinator.
  bitcoin::Psbt start(const util::SessionId& session) {
    std::vector<wallet::PegoutOutput> pegouts;
    // The pegout outputs come from the same requests that were stored, so the session PSBT pays
    // exactly what every store expects.
    for (const auto& r : requests_) pegouts.push_back({r.id, bitcoin::Script(r.spk), r.value});
    auto psbt = Coordinator::make_tx(pegouts, kFeeRate, federation_script(dkg_->public_key_package.verifying_key),
                                     coordinator(), t_, {});
    EXPECT_TRUE(psbt) << psbt.error().display();
    // The session exists only once this PSBT is stored; deliver1, deliver2 and to_sign look the
    // session up by this id.
    EXPECT_TRUE(coordinator().store_psbt(session, *psbt));
    return *psbt;
  }

  // A member's round-1 package for the session PSBT; the nonces stay in
  // `nonces`.
  bitcoin::Psbt round1(std::size_t m, const bitcoin::Psbt& start, HeldNonces& nonces) const {
    // Works on a copy, so the caller's start PSBT stays untouched for the other members.
    bitcoin::Psbt mine = start;
    auto held = Signer::round1(mine, t_, members_[m].db, members_[m].id, kOwnFee);
    EXPECT_TRUE(held) << held.error().display();
    // The caller's nonces are replaced only on success; after a failure they keep their earlier
    // value.
    if (held) nonces = std::move(*held);
    return mine;
  }

  // A member's round-2 package for the package to sign.
  bitcoin::Psbt round2(std::size_t m, const bitcoin::Psbt& to_sign, HeldNonces& nonces) const {
    bitcoin::Psbt mine = to_sign;
    // Uses the nonces that round1 left for this member; a member with no round-1 nonces for this
    // package fails here.
    EXPECT_EQ(failure(Signer::round2(mine, t_, members_[m].db, members_[m].id, kOwnFee, nonces)), "ok");
    return mine;
  }

  Result deliver1(const util::SessionId& session, const frost::Identifier& sender, const bitcoin::Psbt& psbt) const {
    // Packages go to the coordinator's store, checked with the federation's threshold t_.
    return Coordinator::store_round1_package(session, sender, psbt, coordinator(), t_);
  }
  Result deliver2(const util::SessionId& session, const frost::Identifier& sender, const bitcoin::Psbt& psbt) const {
    return Coordinator::store_round2_package(session, sender, psbt, coordinator(), t_);
  }
  util::Result<bitcoin::Psbt, coordinator::CoordinatorError> to_sign(const util::SessionId& session) const {
    return Coordinator::to_sign_package(session, coordinator(), t_);
  }
  // value() throws if the read fails, and the optional is dereferenced, so the session must have a
  // stored PSBT.
  bitcoin::Psbt stored(const util::SessionId& session) const { return *coordinator().get_psbt(session).value(); }

 private:
  // The threshold, passed unchanged to every signer and coordinator call.
  std::uint16_t t_;
  // Points into the static DKG cache of the constructor, never owned here.
  const DkgResult* dkg_ = nullptr;
  // Kept so that start() can rebuild the pegout outputs from the same requests the stores hold.
  std::vector<database::PegoutRequest> requests_;
  // Indexed by member number; entry 0 is the coordinator.
  std::vector<Member> members_;
};

// A set, so comparisons ignore the order and any repeats of the commitments on the input.
std::set<frost::Identifier> committed(const bitcoin::PsbtInput& input) {
  std::set<frost::Identifier> ids;
  for (const auto& [id, c] : wallet::get_signing_commitments(input)) ids.insert(id);
  return ids;
}

// The identifiers of members `who`, lowest first.
std::vector<std::size_t> by_identifier(const Federation& fed, std::vector<std::size_t> who) {
  // Sorting member numbers by identifier lets a test pick the lowest, middle or highest identifier
  // whatever numbering the DKG gave.
  std::sort(who.begin(), who.end(), [&](std::size_t a, std::size_t b) { return fed.id(a) < fed.id(b); });
  return who;
}

struct LogCapture {
  std::ostringstream text;
  // Only this named logger gets the sink, so only messages logged through it are captured.
  std::shared_ptr<spdlog::logger> logger = util::logger("selvanelib::coordinator");
  // The sink writes into text, which is declared first, so text is built before the sink that
  // refers to it and still exists when the sink is removed.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  LogCapture() {
    // Level name, a space, then the message, e.g. "error Refused round-2 package from ...", the
    // form the hostile-package test searches for.
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
  }
  // Detaches the sink before text is destroyed; otherwise the logger would keep writing into a
  // dead stream after this capture ends.
  ~LogCapture() { std::erase(logger->sinks(), sink); }
};

// Every member commits; the package freezes with every committer, every
// member signs, and the session finishes with all their shares.
void run_with_every_member_committing(std::uint16_t n, std::uint16_t t) {
  Federation fed(n, t);
  const auto session = session_id(1);
  const bitcoin::Psbt start = fed.start(session);
  // One NonceSlot per member; unlike a bare HeldNonces, a slot reports through holding() whether
  // it still keeps nonces.
  std::vector<NonceSlot> slots(n);
  for (std::size_t m = 0; m < n; ++m) {
    bitcoin::Psbt mine = start;
    // All n members commit, more than the t that signing needs.
    ASSERT_EQ(failure(slots[m].round1(mine, t, fed.db(m), fed.id(m), kOwnFee)), "ok");
    ASSERT_EQ(failure(fed.deliver1(session, fed.id(m), mine)), "ok");
  }
  // The first to_sign call freezes the package with every commitment stored so far, here all n.
  auto to_sign = fed.to_sign(session);
  ASSERT_TRUE(to_sign) << to_sign.error().display();
  std::set<frost::Identifier> everyone;
  for (std::size_t m = 0; m < n; ++m) everyone.insert(fed.id(m));
  for (const auto& input : to_sign->inputs) {
    EXPECT_EQ(committed(input), everyone);
    EXPECT_EQ(wallet::get_signature_shares(input).size(), 0u);
  }
  // Frozen: a second call gives the same package, and so does the store.
  auto again = fed.to_sign(session);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->serialize(), to_sign->serialize());
  EXPECT_EQ(fed.stored(session), *to_sign);
  EXPECT_TRUE(*fed.coordinator().is_psbt_frozen(session));

  for (std::size_t m = 0; m < n; ++m) {
    bitcoin::Psbt mine = *to_sign;
    ASSERT_EQ(failure(slots[m].round2(mine, t, fed.db(m), fed.id(m), kOwnFee)), "ok");
    // A successful round 2 leaves the slot empty, so the same nonces cannot sign a second time.
    EXPECT_FALSE(slots[m].holding());
    ASSERT_EQ(failure(fed.deliver2(session, fed.id(m), mine)), "ok");
    // The package to sign stays what it was while the shares come in.
    EXPECT_EQ(fed.to_sign(session)->serialize(), to_sign->serialize());
  }
  // Finalization reads only the coordinator's store: the frozen package plus every stored share.
  auto finalized = Coordinator::finalize(session, fed.coordinator());
  ASSERT_TRUE(finalized) << finalized.error().display();
  // All n shares are kept, more than the t needed, and the result must still verify.
  for (const auto& input : finalized->inputs) EXPECT_EQ(wallet::get_signature_shares(input).size(), n);
  expect_key_path_signatures_verify(*finalized);
}

// Three committers and three signers against a threshold of two.
TEST(SigningSession, TwoOfThreeWithThreeCommittersAndThreeSignersFinishes) { run_with_every_member_committing(3, 2); }

// Five committers against three, with two of the three inputs at gateway addresses of EVM
// addresses.
TEST(SigningSession, ThreeOfFiveWithEvmAddressInputsFinishes) { run_with_every_member_committing(5, 3); }

TEST(SigningSession, RoundOneAfterTheFreezeIsRefusedAndTheSessionStillFinishes) {
  Federation fed(3, 2);
  const auto session = session_id(2);
  const bitcoin::Psbt start = fed.start(session);
  std::map<std::size_t, HeldNonces> nonces;
  const auto ordered = by_identifier(fed, {0, 1, 2});
  // a and b hold the lowest and highest identifiers, so the late member is neither first nor last
  // in identifier order.
  const std::size_t a = ordered[0], b = ordered[2], late = ordered[1];
  // Only a and b commit, exactly t = 2, so the freeze below leaves the late member out.
  for (std::size_t m : {a, b})
    ASSERT_EQ(failure(fed.deliver1(session, fed.id(m), fed.round1(m, start, nonces[m]))), "ok");
  auto to_sign = fed.to_sign(session);
  ASSERT_TRUE(to_sign) << to_sign.error().display();

  // The package is out without the late member: its round 1 is refused, it
  // refuses round 2 and drops its nonces, and it joins the next session's
  // round 1 without an abort.
  NonceSlot late_slot;
  bitcoin::Psbt late_package = start;
  // The late member commits with the same threshold 2 as the federation, so its package is well
  // formed and is refused only for its timing.
  ASSERT_EQ(failure(late_slot.round1(late_package, 2, fed.db(late), fed.id(late), kOwnFee)), "ok");
  auto refused = fed.deliver1(session, fed.id(late), late_package);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid signing package: round-1 package from " + fed.id(late).display() +
                                           " came too late: signing session " + session.hex() +
                                           " is frozen at its package to sign");
  // The refusal leaves the frozen package in the store exactly as it was handed out.
  EXPECT_EQ(fed.stored(session), *to_sign);
  bitcoin::Psbt late_round2 = *to_sign;
  // The frozen package has no commitment from the late member, so its own round 2 fails; the error
  // text is compared word for word.
  EXPECT_EQ(failure(late_slot.round2(late_round2, 2, fed.db(late), fed.id(late), kOwnFee)),
            "signer not found in signing package at index: 0");
  // The failed round 2 still empties the slot, so no nonces stay behind for a package that will
  // never use them.
  EXPECT_FALSE(late_slot.holding());
  bitcoin::Psbt next_session = start;
  // The same slot takes part in another package's round 1 straight away.
  EXPECT_EQ(failure(late_slot.round1(next_session, 2, fed.db(late), fed.id(late), kOwnFee)), "ok");
  // Round 2 needs the freeze: a share can only be checked against it.
  const bitcoin::Psbt from_a = fed.round2(a, *to_sign, nonces[a]);
  const auto early = session_id(3);
  // This session has a stored PSBT but no round 1 and no freeze, so it has no package to sign yet.
  fed.start(early);
  EXPECT_EQ(failure(fed.deliver2(early, fed.id(a), from_a)),
            "invalid signing package: round-2 package from " + fed.id(a).display() +
                " came too early: signing session " + early.hex() + " has no package to sign yet");

  // The same package goes through on its own session, so the refusal above came from the session's
  // state alone.
  ASSERT_EQ(failure(fed.deliver2(session, fed.id(a), from_a)), "ok");
  ASSERT_EQ(failure(fed.deliver2(session, fed.id(b), fed.round2(b, *to_sign, nonces[b]))), "ok");
  // Two shares, exactly the threshold, suffice to finalize.
  auto finalized = Coordinator::finalize(session, fed.coordinator());
  ASSERT_TRUE(finalized) << finalized.error().display();
  expect_key_path_signatures_verify(*finalized);
}

TEST(SigningSession, ConcurrentPackagesAreAllKeptAndConcurrentFreezesHandOutOnePackage) {
  Federation fed(5, 3);
  const auto session = session_id(4);
  const bitcoin::Psbt start = fed.start(session);
  std::vector<HeldNonces> nonces(fed.size());
  std::vector<bitcoin::Psbt> packages;
  // The round-1 packages are made one after another; only their delivery below runs concurrently.
  for (std::size_t m = 0; m < fed.size(); ++m) packages.push_back(fed.round1(m, start, nonces[m]));
  {
    std::vector<std::thread> threads;
    for (std::size_t m = 0; m < fed.size(); ++m)
      threads.emplace_back([&, m] { EXPECT_EQ(failure(fed.deliver1(session, fed.id(m), packages[m])), "ok"); });
    for (auto& t : threads) t.join();
  }
  // All five commitments on every input survived the concurrent writes; none was lost to another
  // writer.
  for (const auto& input : fed.stored(session).inputs) EXPECT_EQ(committed(input).size(), fed.size());

  // Sized beforehand, so each thread writes only its own element and the vector never reallocates
  // under them.
  std::vector<std::optional<bitcoin::Psbt>> handed_out(4);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < handed_out.size(); ++i)
      threads.emplace_back([&, i] {
        // Four callers race to freeze the same session.
        auto to_sign = fed.to_sign(session);
        EXPECT_TRUE(to_sign) << failure(to_sign);
        if (to_sign) handed_out[i] = std::move(*to_sign);
      });
    for (auto& t : threads) t.join();
  }
  for (const auto& package : handed_out) {
    ASSERT_TRUE(package.has_value());
    // Every caller got the single package that ended up stored, whichever call froze it.
    EXPECT_EQ(*package, fed.stored(session));
    // The freeze took in all five committers, none dropped by the race.
    EXPECT_EQ(committed(package->inputs[0]).size(), fed.size());
  }
}

// The honest half of a hostile-package case: two signers and their packages.
struct Honest {
  // Member numbers into the Federation, not FROST identifiers.
  std::size_t first = 0, second = 0;  // member numbers
  bitcoin::Psbt start;
  // Element 0 belongs to first and element 1 to second; round2 is filled the same way once the
  // package is frozen.
  std::vector<bitcoin::Psbt> round1;  // of first, second
  std::vector<bitcoin::Psbt> round2;
};

struct HostileCase {
  std::string name;
  // 1 or 2: which honest delivery sequence the hostile package is slipped into.
  int round;  // delivered between the two honest packages of this round
  // Builds the hostile package and the identifier it claims to come from.
  std::function<std::pair<frost::Identifier, bitcoin::Psbt>(const Federation&, const Honest&)> make;
  // "ok", or what the refusal says.
  std::function<std::string(const Federation&, const Honest&, const util::SessionId&)> expected;
};

// The refusal text for a package from sender that also carries entries under other's identifier.
std::string also_carries(const Federation& fed, std::size_t sender, std::size_t other, int round) {
  return "invalid signing package: round-" + std::to_string(round) + " package from " + fed.id(sender).display() +
         " also carries entries under " + fed.id(other).display() +
         " on input 0; a package may carry only its sender's own entries";
}

// The PSBT is taken by value, so the honest package passed in stays untouched; an existing entry
// under the same key is overwritten.
bitcoin::Psbt with_entry(bitcoin::Psbt psbt, std::uint64_t subtype, const frost::Identifier& id,
                         bitcoin::Bytes value) {
  psbt.inputs[0].proprietary[wallet::qzr_key(subtype, id.serialize())] = std::move(value);
  return psbt;
}

bitcoin::Bytes entry(const bitcoin::Psbt& psbt, std::uint64_t subtype, const frost::Identifier& id) {
  // Dereferences the lookup, so the entry must exist on input 0.
  return *psbt.inputs[0].find_proprietary(wallet::qzr_key(subtype, id.serialize()));
}

// A share that is a valid scalar but not the member's share.
bitcoin::Bytes garbage_share(const bitcoin::Psbt& psbt, const frost::Identifier& id) {
  // Adding one keeps the share a valid scalar that serializes and deserializes, yet it is no
  // longer the member's real share.
  const auto share = *frost::SignatureShare::deserialize(entry(psbt, wallet::kInputSignatureShareSubtype, id));
  const auto bytes = frost::SignatureShare{share.share + crypto::Scalar::one()}.serialize();
  return bitcoin::Bytes(bytes.begin(), bytes.end());
}

std::vector<HostileCase> hostile_cases() {
  constexpr auto kCommit = wallet::kInputSigningCommitmentsSubtype;
  constexpr auto kShare = wallet::kInputSignatureShareSubtype;
  // For cases where delivery must succeed and the harm is checked afterwards in the store.
  const auto ok = [](const Federation&, const Honest&, const util::SessionId&) { return std::string("ok"); };
  return {
      {"another member's commitment rewritten", 1,
       [](const Federation& fed, const Honest& h) {
         HeldNonces other;
         // A fresh round 1 for first draws new nonces, so its commitment differs from the honest
         // one already stored.
         const bitcoin::Psbt forged = fed.round1(h.first, h.start, other);
         // The forged commitment for first rides in second's package, sent under second's
         // identifier.
         return std::pair{fed.id(h.second), with_entry(h.round1[1], kCommit, fed.id(h.first),
                                                       entry(forged, kCommit, fed.id(h.first)))};
       },
       [](const Federation& fed, const Honest& h, const util::SessionId&) {
         return also_carries(fed, h.second, h.first, 1);
       }},
      {"two identifiers in one package", 1,
       [](const Federation& fed, const Honest& h) {
         // The commitment copied in is first's genuine one, and the package is still refused: any
         // entry under another identifier is.
         return std::pair{fed.id(h.second), with_entry(h.round1[1], kCommit, fed.id(h.first),
                                                       entry(h.round1[0], kCommit, fed.id(h.first)))};
       },
       [](const Federation& fed, const Honest& h, const util::SessionId&) {
         return also_carries(fed, h.second, h.first, 1);
       }},
      {"a garbage share under another identifier", 2,
       [](const Federation& fed, const Honest& h) {
         // Adds a tampered share under first's identifier to second's otherwise honest round-2
         // package.
         return std::pair{fed.id(h.second), with_entry(h.round2[1], kShare, fed.id(h.first),
                                                       garbage_share(h.round2[0], fed.id(h.first)))};
       },
       [](const Federation& fed, const Honest& h, const util::SessionId&) {
         return also_carries(fed, h.second, h.first, 2);
       }},
      {"a garbage share under its own identifier", 2,
       [](const Federation& fed, const Honest& h) {
         // Overwrites second's own share, so the identifier rule passes and the refusal comes from
         // checking the share itself.
         return std::pair{fed.id(h.second), with_entry(h.round2[1], kShare, fed.id(h.second),
                                                       garbage_share(h.round2[1], fed.id(h.second)))};
       },
       [](const Federation& fed, const Honest& h, const util::SessionId&) {
         return "invalid signing package: round-2 package from " + fed.id(h.second).display() +
                ": signature share on input 0 does not verify (Invalid signature share.)";
       }},
      {"a planted final witness", 1,
       [](const Federation& fed, const Honest& h) {
         bitcoin::Psbt planted = h.round1[0];
         // Sent as first and otherwise identical to its stored package; delivery succeeds, and the
         // check at the end of the case shows the witness never reached the store.
         planted.inputs[0].final_script_witness = bitcoin::Witness{bitcoin::Bytes(64, 0x01)};
         return std::pair{fed.id(h.first), planted};
       },
       ok},
      {"a planted final scriptSig", 1,
       [](const Federation& fed, const Honest& h) {
         bitcoin::Psbt planted = h.round1[0];
         // Planted on input 1, so whatever removes such fields must cover inputs other than 0.
         planted.inputs[1].final_script_sig = bitcoin::Script(bitcoin::Bytes{0x51});
         return std::pair{fed.id(h.first), planted};
       },
       ok},
      {"a planted key signature", 2,
       [](const Federation& fed, const Honest& h) {
         bitcoin::Psbt planted = h.round2[0];
         // Planted on every input of first's round-2 package.
         for (auto& input : planted.inputs) input.tap_key_sig = bitcoin::Bytes(64, 0x02);
         return std::pair{fed.id(h.first), planted};
       },
       ok},
      {"a non-member identifier", 1,
       [](const Federation&, const Honest& h) {
         // Member number 40 lies outside this three-member federation.
         const frost::Identifier outsider = *frost::Identifier::from_member_number(40);
         bitcoin::Psbt package = h.start;
         for (auto& input : package.inputs) {
           // Each input gets its own commitment under the outsider's identifier, so only
           // membership is wrong.
           const auto nonces = frost::commit(crypto::Scalar::one(), frost::os_random());
           wallet::put_signing_commitment(input, outsider, nonces.commitments);
         }
         return std::pair{outsider, package};
       },
       [](const Federation&, const Honest&, const util::SessionId&) {
         const std::string outsider = frost::Identifier::from_member_number(40)->display();
         return "invalid frost peer id: " + outsider + " is not a member of the federation; round-1 package from " +
                outsider + " refused";
       }},
      {"a conflicting resend", 1,
       [](const Federation& fed, const Honest& h) {
         HeldNonces again;
         // A new round 1 for first draws new nonces, so its commitments differ from those already
         // stored.
         return std::pair{fed.id(h.first), fed.round1(h.first, h.start, again)};
       },
       [](const Federation& fed, const Honest& h, const util::SessionId& session) {
         // A stored entry is never replaced; a resend that differs is refused, not merged.
         return "invalid signing package: round-1 package from " + fed.id(h.first).display() +
                " differs on input 0 from the one it sent before to signing session " + session.hex() +
                "; stored entries are never replaced";
       }},
      {"an identical resend of round 1", 1,
       [](const Federation& fed, const Honest& h) { return std::pair{fed.id(h.first), h.round1[0]}; }, ok},
      {"an identical resend of round 2", 2,
       [](const Federation& fed, const Honest& h) { return std::pair{fed.id(h.first), h.round2[0]}; }, ok},
  };
}

TEST(SigningSession, HostilePackagesAreRefusedOrStrippedAndTheHonestMembersFinish) {
  // One federation serves every case; each case opens its own session on the same coordinator
  // store.
  Federation fed(3, 2);
  // Incremented per case, so no two cases share a session.
  std::uint8_t tag = 0x40;
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the log search below sees only this case's messages.
    LogCapture log;
    const auto session = session_id(tag++);
    Honest h;
    // Members 1 and 2 sign; member 0 only coordinates.
    h.first = 1;
    h.second = 2;
    h.start = fed.start(session);
    std::vector<HeldNonces> nonces(2);
    // Both commit up front, exactly the threshold of two.
    h.round1 = {fed.round1(h.first, h.start, nonces[0]), fed.round1(h.second, h.start, nonces[1])};
    // Computed before any delivery; it needs only the identifiers and the session id.
    const std::string expected = c.expected(fed, h, session);
    // Captures by reference and runs at the point chosen below, between the two honest deliveries
    // of its round.
    auto hostile = [&] {
      auto [sender, package] = c.make(fed, h);
      const Result result =
          c.round == 1 ? fed.deliver1(session, sender, package) : fed.deliver2(session, sender, package);
      EXPECT_EQ(failure(result), expected);
    };

    // A hostile round-1 package thus reaches a session that already holds one honest package and
    // is not yet frozen.
    ASSERT_EQ(failure(fed.deliver1(session, fed.id(h.first), h.round1[0])), "ok");
    if (c.round == 1) hostile();
    ASSERT_EQ(failure(fed.deliver1(session, fed.id(h.second), h.round1[1])), "ok");
    // Freezes with whatever the hostile round 1 left, so a kept forged entry would show up in the
    // checks below.
    auto to_sign = fed.to_sign(session);
    ASSERT_TRUE(to_sign) << to_sign.error().display();
    // Both honest members sign the frozen package with the nonces they kept from round 1.
    h.round2 = {fed.round2(h.first, *to_sign, nonces[0]), fed.round2(h.second, *to_sign, nonces[1])};
    ASSERT_EQ(failure(fed.deliver2(session, fed.id(h.first), h.round2[0])), "ok");
    if (c.round == 2) hostile();
    ASSERT_EQ(failure(fed.deliver2(session, fed.id(h.second), h.round2[1])), "ok");

    // Only the two signers' own entries are in the session, and nothing
    // that would make the finalizer skip an input.
    const std::set<frost::Identifier> signers = {fed.id(h.first), fed.id(h.second)};
    // Checked on the stored PSBT after all deliveries, whatever the hostile package's own result
    // was.
    for (const auto& input : fed.stored(session).inputs) {
      EXPECT_EQ(committed(input), signers);
      std::set<frost::Identifier> shared;
      for (const auto& [id, share] : wallet::get_signature_shares(input)) shared.insert(id);
      EXPECT_EQ(shared, signers);
      EXPECT_FALSE(input.final_script_witness || input.final_script_sig || input.tap_key_sig);
    }
    // The honest shares alone must still finalize into signatures that verify.
    auto finalized = Coordinator::finalize(session, fed.coordinator());
    ASSERT_TRUE(finalized) << finalized.error().display();
    expect_key_path_signatures_verify(*finalized);
    // Only for the case whose refusal comes from share verification.
    if (c.name == "a garbage share under its own identifier") {
      EXPECT_NE(log.text.str().find("error Refused round-2 package from " + fed.id(h.second).display()),
                std::string::npos)
          << log.text.str();
      // The log must also name the sender as the culprit.
      EXPECT_NE(log.text.str().find("culprit: " + fed.id(h.second).display()), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace selvane::signing_test
