/*
 * Tests the term index against its contracts. Term keys are the HMAC prefix under the given key,
 * and queries are case-insensitive ANDs over distinct tokens. Posting lists stay ascending without
 * duplicates, removals drop emptied terms, and results are capped at the smallest kMaxQueryResults
 * ids. A randomized run is also compared step by step with a plain map of word sets.
 */
#include "core/db/search.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace qv {
namespace {

using Ids = std::vector<uint64_t>;

// Every byte of the key equals `fill`, so different fills give different keys.
SecretKey key_of(uint8_t fill) { return SecretKey::from_bytes(Bytes(kKeySize, fill)); }

class SearchIndexTest : public ::testing::Test {
 protected:
  SecretKey key = key_of(0x42);
  SearchIndex index;
};

TEST(TermKeyTest, IsTheHmacPrefixAndDependsOnTheKey) {
  const SecretKey first = key_of(1), second = key_of(2);
  const auto tag = hmac_sha256(first.bytes(), as_bytes("hello"));
  const TermKey expected = [&] {
    TermKey key;
    std::copy_n(tag.begin(), 16, key.begin());
    return key;
  }();
  EXPECT_EQ(term_key(first, "hello"), expected);
  // Either a different key or a one-letter change in the token gives another term key.
  EXPECT_NE(term_key(first, "hello"), term_key(second, "hello"));
  EXPECT_NE(term_key(first, "hello"), term_key(first, "hellp"));
}

TEST_F(SearchIndexTest, FindsTextByItsWordsInAnyOrder) {
  index.index_text(key, 7, "Hello, WORLD!");
  // Case and punctuation create no separate terms: "Hello, WORLD!" yields two.
  EXPECT_EQ(index.term_count(), 2u);
  EXPECT_EQ(index.query(key, "world hello"), Ids{7});
  EXPECT_EQ(index.query(key, "HELLO"), Ids{7});
  // Repeated query words count only once.
  EXPECT_EQ(index.query(key, "hello hello, world!!"), Ids{7});
}

TEST_F(SearchIndexTest, PostingListsAreAscendingWhateverTheOrderOfIndexing) {
  // Both insertion orders must yield {3, 5}: one order appends 5 after 3, the other inserts 3
  // before 5 at the position lower_bound finds.
  for (const Ids& order : {Ids{5, 3}, Ids{3, 5}}) {
    SearchIndex fresh;
    for (uint64_t id : order) fresh.index_text(key, id, "shared word" + std::to_string(id));
    EXPECT_EQ(fresh.query(key, "shared"), (Ids{3, 5}));
    EXPECT_EQ(fresh.term_count(), 3u);  // shared, word3, word5

    // Reindexing an id with text it already has adds no duplicate id and no new term.
    fresh.index_text(key, 5, "shared word5");
    EXPECT_EQ(fresh.query(key, "shared"), (Ids{3, 5}));
    EXPECT_EQ(fresh.term_count(), 3u);
  }
}

TEST_F(SearchIndexTest, RemovingAnIdDropsTheTermsOnlyItHeld) {
  index.index_text(key, 5, "shared alpha");
  index.index_text(key, 3, "shared beta gamma");
  // The terms are shared, alpha, beta and gamma.
  ASSERT_EQ(index.term_count(), 4u);

  // Dropping 3 empties beta and gamma, which leave the map, while shared keeps 5: four terms
  // become two.
  index.remove_record(3);
  EXPECT_EQ(index.term_count(), 2u);
  EXPECT_EQ(index.query(key, "shared"), Ids{5});
  EXPECT_EQ(index.query(key, "alpha"), Ids{5});
  EXPECT_TRUE(index.query(key, "beta").empty());
  EXPECT_TRUE(index.query(key, "gamma").empty());

  // Unknown ids and ids already removed change nothing.
  index.remove_record(99);
  index.remove_record(3);
  EXPECT_EQ(index.term_count(), 2u);
  EXPECT_EQ(index.query(key, "shared alpha"), Ids{5});

  // Removing the last id of every list empties the map.
  index.remove_record(5);
  EXPECT_EQ(index.term_count(), 0u);
  EXPECT_TRUE(index.query(key, "shared").empty());
}

TEST_F(SearchIndexTest, QueryIsAnAndOverItsTerms) {
  index.index_text(key, 1, "apple banana cherry");
  index.index_text(key, 2, "apple banana");
  index.index_text(key, 3, "apple");
  index.index_text(key, 4, "banana cherry");

  EXPECT_EQ(index.query(key, "apple"), (Ids{1, 2, 3}));
  // apple {1, 2, 3} and banana {1, 2, 4} intersect to {1, 2}.
  EXPECT_EQ(index.query(key, "banana apple"), (Ids{1, 2}));
  EXPECT_EQ(index.query(key, "cherry apple banana"), Ids{1});
  EXPECT_EQ(index.query(key, "cherry apple"), Ids{1});
  // One unknown word empties the result, even when the others match.
  EXPECT_TRUE(index.query(key, "apple banana durian").empty());
  // Terms that each match but never together.
  index.index_text(key, 5, "kiwi");
  // kiwi {5} and apple {1, 2, 3} share no id, so the empty merge step returns nothing.
  EXPECT_TRUE(index.query(key, "kiwi apple").empty());
  // Stop words of the query play no part.
  EXPECT_EQ(index.query(key, "the apple and the banana"), (Ids{1, 2}));
}

TEST_F(SearchIndexTest, QueriesWithoutTokensFindNothing) {
  // By the expectations below, stop words and one-letter words yield no token, while "plus" and
  // "words" are indexed.
  index.index_text(key, 1, "the and of x y z plus words");
  for (std::string_view query : {"", "   ", ",.;!", "x y z", "The and Of"}) {
    EXPECT_TRUE(index.query(key, query).empty()) << query;
  }
}

TEST_F(SearchIndexTest, TextWithoutTokensChangesNothing) {
  index.index_text(key, 1, "The and Of , . x");
  EXPECT_EQ(index.term_count(), 0u);
}

TEST_F(SearchIndexTest, LongWordsAreFoundByTheirFirst64Bytes) {
  const std::string stem(64, 'w');
  // Both words share their first 64 bytes, the part that is indexed, so they become one term.
  index.index_text(key, 1, stem + "first");
  index.index_text(key, 2, stem + "second");
  EXPECT_EQ(index.term_count(), 1u);
  EXPECT_EQ(index.query(key, stem + "anything"), (Ids{1, 2}));
  EXPECT_EQ(index.query(key, stem), (Ids{1, 2}));
  // Sixty-three w's form a different token from the 64-byte stem.
  EXPECT_TRUE(index.query(key, stem.substr(1)).empty());
}

TEST_F(SearchIndexTest, ResultsAreCutToTheSmallestTenThousand) {
  // Counting down puts each new id at the front of the list, exercising insertion at the
  // beginning.
  for (uint64_t id = 10001; id >= 1; --id) index.index_text(key, id, "common");
  index.index_text(key, 20000, "rare");
  const Ids found = index.query(key, "common");
  ASSERT_EQ(found.size(), kMaxQueryResults);
  // 10001 ids match; the cut keeps 1 through 10000.
  EXPECT_EQ(found.front(), 1u);
  EXPECT_EQ(found.back(), 10000u);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
}

TEST_F(SearchIndexTest, AnotherIndexKeyFindsNothing) {
  index.index_text(key, 1, "secret words");
  const SecretKey other = key_of(0x43);
  // Term keys made under another key never match the stored ones.
  EXPECT_TRUE(index.query(other, "secret").empty());
  EXPECT_EQ(index.query(key, "secret"), Ids{1});
}

// Random index, reindex and remove operations against a plain model that
// keeps the words of every record.
TEST_F(SearchIndexTest, AgreesWithASimpleModel) {
  const std::vector<std::string> vocabulary = {"red",  "green", "blue", "cyan", "gold",
                                               "onyx", "ruby",  "jade", "opal", "teal"};
  std::map<uint64_t, std::set<std::string>> model;
  std::mt19937 random(12345);
  // The fixed seed makes every run perform the same steps.
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };

  for (int step = 0; step < 2000; ++step) {
    const uint64_t id = 1 + pick(60);
    if (pick(4) == 0) {
      index.remove_record(id);
      model.erase(id);
    } else {
      std::string text;
      const size_t words = 1 + pick(4);
      for (size_t w = 0; w < words; ++w) {
        const std::string& word = vocabulary[pick(vocabulary.size())];
        // Half the time the first letter is uppercased by subtracting 32 from its lowercase ASCII
        // code, and the index must fold it back.
        text += (pick(2) ? word : std::string(1, static_cast<char>(word[0] - 32)) + word.substr(1));
        text += pick(2) ? " " : ", ";
        // The model takes the union of words, as index_text does: reindexing an id adds words
        // without removing its old ones.
        model[id].insert(word);
      }
      index.index_text(key, id, text);
    }

    std::set<std::string> terms;
    // The term count must equal the number of distinct words across all records still in the
    // model.
    for (const auto& [unused, words] : model) terms.insert(words.begin(), words.end());
    ASSERT_EQ(index.term_count(), terms.size()) << "step " << step;

    const std::string& a = vocabulary[pick(vocabulary.size())];
    const std::string& b = vocabulary[pick(vocabulary.size())];
    Ids expected;
    for (const auto& [record, words] : model) {
      if (words.count(a) && words.count(b)) expected.push_back(record);
    }
    // a and b may be the same word; the expected ids come out ascending because std::map iterates
    // its keys in order.
    ASSERT_EQ(index.query(key, a + " " + b), expected) << "step " << step;
  }
}

}  // namespace
}  // namespace qv
