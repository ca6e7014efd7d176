/*
 * Maintains the in-memory term index. term_key turns each token into the 16-byte prefix of its
 * HMAC, and index_text adds an id to the sorted posting list of each token's term. The remove
 * functions strip ids from every list through erase_from_every_term, and query intersects the
 * lists of all the query's tokens. Each entry point that takes the index key builds one HmacSha256
 * and reuses it for every token. Posting lists stay ascending and non-empty, which both the binary
 * searches and the merge in query rely on.
 */
#include "core/db/search.h"

#include <algorithm>

namespace qv {

TermKey term_key(const HmacSha256& index_mac, std::string_view token) {
  const auto tag = index_mac.mac(as_bytes(token));
  TermKey key;
  // Keeps the first 16 bytes of the MAC; tokens whose MACs share them count as the same term.
  std::copy_n(tag.begin(), key.size(), key.begin());
  return key;
}

TermKey term_key(const SecretKey& index_key, std::string_view token) {
  return term_key(HmacSha256(index_key.bytes()), token);
}

void SearchIndex::index_text(const SecretKey& index_key, uint64_t id, std::string_view text) {
  // Keyed once for all the tokens: a text has dozens, each one MAC.
  const HmacSha256 index_mac(index_key.bytes());
  // tokenize has removed duplicates, so each term's list is touched once.
  for (const std::string& token : tokenize(text)) {
    // try_emplace creates an empty list for a new term; the catch below removes that list again if
    // the insert throws.
    const auto term = terms_.try_emplace(term_key(index_mac, token)).first;
    std::vector<uint64_t>& ids = term->second;
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    // Indexing the same id again under a term does nothing, which keeps the list strictly
    // ascending.
    if (at != ids.end() && *at == id) continue;
    try {
      ids.insert(at, id);
    } catch (...) {
      // A term just made must not stay behind with an empty list.
      if (ids.empty()) terms_.erase(term);
      throw;
    }
  }
}

template <typename Erase>
void SearchIndex::erase_from_every_term(Erase erase) {
  for (auto term = terms_.begin(); term != terms_.end();) {
    erase(term->second);
    if (term->second.empty()) {
      term = terms_.erase(term);
    } else {
      ++term;
    }
  }
}

void SearchIndex::remove_record(uint64_t id) {
  erase_from_every_term([id](std::vector<uint64_t>& list) {
    const auto at = std::lower_bound(list.begin(), list.end(), id);
    if (at != list.end() && *at == id) list.erase(at);
  });
}

void SearchIndex::remove_records(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  erase_from_every_term([&ids](std::vector<uint64_t>& list) {
    // binary_search relies on `ids` being ascending; each list costs one pass with a log-time
    // lookup per element.
    std::erase_if(list,
                  [&](uint64_t id) { return std::binary_search(ids.begin(), ids.end(), id); });
  });
}

std::vector<uint64_t> SearchIndex::query(const SecretKey& index_key, std::string_view text) const {
  const std::vector<std::string> tokens = tokenize(text);
  if (tokens.empty()) return {};

  const HmacSha256 index_mac(index_key.bytes());
  std::vector<const std::vector<uint64_t>*> lists;
  lists.reserve(tokens.size());
  for (const std::string& token : tokens) {
    const auto term = terms_.find(term_key(index_mac, token));
    // An unknown token means no record holds all the tokens, so the lookups stop early.
    if (term == terms_.end()) return {};
    lists.push_back(&term->second);
  }
  // Shortest first keeps every intermediate result as small as it can be.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto* a, const auto* b) { return a->size() < b->size(); });

  // Each merge step keeps only the ids present in both ascending lists, so the result stays
  // ascending; an empty step ends the query.
  std::vector<uint64_t> result = *lists.front();
  for (size_t i = 1; i < lists.size(); ++i) {
    const std::vector<uint64_t>& other = *lists[i];
    std::vector<uint64_t> both;
    both.reserve(std::min(result.size(), other.size()));
    auto a = result.begin();
    auto b = other.begin();
    while (a != result.end() && b != other.end()) {
      if (*a == *b) {
        both.push_back(*a);
        ++a;
        ++b;
      } else if (*a < *b) {
        ++a;
      } else {
        ++b;
      }
    }
    if (both.empty()) return {};
    result = std::move(both);
  }

  // Because the result is ascending, the cut keeps the smallest ids.
  if (result.size() > kMaxQueryResults) result.resize(kMaxQueryResults);
  return result;
}

}  // namespace qv
