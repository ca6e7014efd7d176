// The term index: an in-memory map from keyed hashes of words to the records
// that hold them.
//
// No word is ever kept in clear: a term is stored only as its TermKey, the
// first 16 bytes of HMAC-SHA256 over the token under the 32-byte index key.
// The index does not keep that key; index_text and query receive it from the
// caller (the database derives it from the master key per operation and wipes
// it afterwards), so the same word has different term keys in different
// databases. Nothing here is written to disk; the database rebuilds the index
// from its records at every open.
//
// Invariants:
//   1. Every posting list holds at least one id; a term whose list becomes
//      empty leaves the map.
//   2. The ids of a posting list are strictly ascending.
//
// One caller at a time; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/tokenizer.h"
#include "core/util/crypto.h"

namespace qv {

using TermKey = std::array<uint8_t, 16>;

// A query returns at most this many ids, the smallest that match.
inline constexpr size_t kMaxQueryResults = 10000;

[[nodiscard]] TermKey term_key(const SecretKey& index_key, std::string_view token);
// The same under an HMAC keyed once with the index key.
[[nodiscard]] TermKey term_key(const HmacSha256& index_mac, std::string_view token);

class SearchIndex {
 public:
  // Adds `id` to the posting list of every token of `text`. Should memory
  // run out (std::bad_alloc) the id is in some of those lists and the
  // invariants hold.
  void index_text(const SecretKey& index_key, uint64_t id, std::string_view text);
  // Removes `id` from every posting list and drops the terms left empty.
  // Visits every term: there is no map from ids back to terms. Allocates
  // nothing.
  void remove_record(uint64_t id);
  // remove_record for each of `ids` (ascending), in one visit of every term.
  void remove_records(const std::vector<uint64_t>& ids);
  // The ascending ids of the records indexed under every token of `text`, at
  // most kMaxQueryResults of them; empty when the text has no token or any
  // token is unknown.
  [[nodiscard]] std::vector<uint64_t> query(const SecretKey& index_key,
                                            std::string_view text) const;
  // The number of distinct terms.
  [[nodiscard]] uint64_t term_count() const { return terms_.size(); }

 private:
  // Term keys are HMAC outputs, uniformly spread, so any 8 of their bytes
  // make a good hash.
  struct TermKeyHash {
    size_t operator()(const TermKey& key) const noexcept {
      size_t hash;
      std::memcpy(&hash, key.data(), sizeof hash);
      return hash;
    }
  };

  // Hands every posting list to `erase`, then drops the terms it left empty.
  template <typename Erase>
  void erase_from_every_term(Erase erase);

  std::unordered_map<TermKey, std::vector<uint64_t>, TermKeyHash> terms_;
};

}  // namespace qv
