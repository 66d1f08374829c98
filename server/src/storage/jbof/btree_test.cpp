/*
 * Exercises the on-disk B+tree through its public calls and checks the raw bytes it leaves in the
 * image file. The fixture hands out trees over one image: tests fill a tree made by create, flush
 * and drop it, then often reopen it with a small cache so that pages must come back from the file.
 * Expected records can be recomputed from the key, so many of them are checked without a stored
 * list. Other tests damage pages, make writes fail, drop a tree unflushed, compare it with a
 * std::map, or race readers against a splitting writer.
 */
#include "server/src/storage/jbof/btree.hpp"

#include <map>
#include <set>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "server/src/storage/jbof/le.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof {
namespace {

// Page n of the tree lies at 8192 + n * 4096 in the image, so the header page is at 8192 and page
// 1 at 12288.
constexpr std::uint64_t kRegionOff = 8192;

class BTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.image("t.img", 256 << 20); }
  // gtest's fatal ASSERT macros need a function returning void, so a failed create is recorded
  // with ADD_FAILURE and reported to the caller as null.
  std::unique_ptr<BTree> create(std::uint64_t region_size = 0) {
    auto t = BTree::create(*open_buffered(path_), kRegionOff, region_size);
    if (!t) ADD_FAILURE() << t.error().message();
    return t ? std::move(*t) : nullptr;
  }
  // Each call opens its own descriptor, so a reopened tree starts with an empty cache of its own.
  // The error is passed through because some tests expect open to fail. `cap` is the cache
  // capacity in pages.
  std::expected<std::unique_ptr<BTree>, BTreeError> open(std::size_t cap = 1024, bool read_only = false) {
    return BTree::open(*open_buffered(path_, read_only), kRegionOff, cap);
  }
  // Derives len, link_id and crc from the key, so a wrong or mixed-up record shows up in a
  // whole-record comparison. entry(500, 77) has len 1500, link_id 500 and crc 0xAA39.
  static BTreeEntry entry(std::uint64_t key, std::uint32_t slot = 0, std::uint32_t chunk = 0) {
    BTreeEntry e;
    e.key = key;
    e.slot = slot;
    e.len = static_cast<std::uint32_t>(key * 3);
    e.link_id = key + chunk;
    e.chunk_idx = chunk;
    e.crc = static_cast<std::uint32_t>(key ^ 0xABCD);
    return e;
  }
  // Reads the page from the image file, not through the tree, so a change that is still only in
  // the tree's cache does not show here.
  std::vector<std::uint8_t> page_bytes(std::uint64_t page) { return testing::read_file_bytes(path_, kRegionOff + page * 4096, 4096); }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(BTreeTest, FreshTreeHeaderAndEmptyRoot) {
  auto t = create();
  EXPECT_EQ(t->root_page(), 1u);
  EXPECT_EQ(t->next_free_page(), 2u);
  EXPECT_EQ(t->entry_count(), 0u);
  EXPECT_EQ(*t->find(42), std::nullopt);
  auto h = page_bytes(0);
  // Header layout checked here: magic at byte 0, version at 2, root page at 8, next free page at
  // 16. The byte offsets are spelled out so that a change of the on-disk format fails the test.
  EXPECT_EQ(le::get16(h.data()), kBTreeMagic);
  EXPECT_EQ(le::get16(h.data() + 2), 3);
  EXPECT_EQ(le::get64(h.data() + 8), 1u);
  EXPECT_EQ(le::get64(h.data() + 16), 2u);
  auto root = decode_node(page_bytes(1).data(), 1);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->flags, kNodeLeaf | kNodeRoot);
  EXPECT_TRUE(root->records.empty());
}

// A leaf holds 92 records, and the 93rd distinct key splits it. Page 1 stays the left half, page 2
// becomes the right half and page 3 the new root. Key 5 sorts first, so the left leaf gets 5 and
// 10 to 450 (46 records) and the right one 460 to 920 (47).
TEST_F(BTreeTest, LeafSplitsFortySixFortySevenAndRootGrows) {
  auto t = create();
  for (std::uint64_t k = 1; k <= 92; ++k) ASSERT_TRUE(t->insert(entry(k * 10)));
  EXPECT_EQ(t->next_free_page(), 2u);
  // Replacing a key in the full leaf neither splits nor counts.
  auto repl = entry(500, 77);
  ASSERT_TRUE(t->insert(repl));
  EXPECT_EQ(t->next_free_page(), 2u);
  EXPECT_EQ(t->entry_count(), 92u);
  ASSERT_TRUE(t->insert(entry(5)));  // the 93rd distinct key
  EXPECT_EQ(t->entry_count(), 93u);
  EXPECT_EQ(t->next_free_page(), 4u);
  EXPECT_EQ(t->root_page(), 3u);
  auto left = t->get_node(1), right = t->get_node(2), root = t->get_node(3);
  ASSERT_TRUE(left && right && root);
  EXPECT_EQ(left->records.size(), 46u);
  EXPECT_EQ(right->records.size(), 47u);
  // Page 1 was leaf and root at once; after the split it must have lost the root flag.
  EXPECT_EQ(left->flags, kNodeLeaf);
  EXPECT_EQ(right->flags, kNodeLeaf);
  EXPECT_EQ(left->next_leaf, 2u);
  EXPECT_EQ(right->prev_leaf, 1u);
  EXPECT_EQ(root->flags, kNodeRoot);
  EXPECT_EQ(root->leftmost, 1u);
  ASSERT_EQ(root->entries.size(), 1u);
  EXPECT_EQ(root->entries[0].second, 2u);
  // The separator equals the first key of the right leaf, here 460, so a lookup of exactly 460 has
  // to go right.
  EXPECT_EQ(root->entries[0].first, right->records.front().key);
  ASSERT_TRUE(t->flush());
  t.reset();

  // Everything up to here could have been answered from the cache; the reopened tree has to find
  // the same shape and records in the file.
  auto r = open();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->entry_count(), 93u);
  EXPECT_EQ((*r)->root_page(), 3u);
  for (std::uint64_t k = 1; k <= 92; ++k) {
    auto e = (*r)->find(k * 10);
    ASSERT_TRUE(e && *e) << k;
    EXPECT_EQ(**e, k * 10 == 500 ? repl : entry(k * 10));
  }
  EXPECT_TRUE(*(*r)->find(5));
}

// With composite keys on, the block id and the chunk index together form the key, so block 7 can
// hold chunks 0 and 1 as two records. Values too wide for their field must be refused, since they
// would otherwise run into the other field.
TEST_F(BTreeTest, CompositeKeysAndWidthRefusals) {
  auto t = create();
  t->set_composite_keys(true);
  ASSERT_TRUE(t->insert(entry(7, 1, 0)));
  ASSERT_TRUE(t->insert(entry(7, 2, 1)));
  EXPECT_EQ(t->entry_count(), 2u);
  EXPECT_EQ((*t->find(*extent_key(7, 1)))->slot, 2u);
  struct Case {
    std::uint64_t block, chunk;
    std::string text;
  };
  const Case cases[] = {
      {1ull << 48, 0, "corruption detected: block_id 281474976710656 exceeds the 48-bit extent-key field"},
      {1, 65536, "corruption detected: chunk_idx 65536 exceeds the 16-bit extent-key field"},
      {1ull << 48, 65536, "corruption detected: block_id 281474976710656 exceeds the 48-bit extent-key field"},
  };
  // insert and extent_key must refuse with the same text. In the third case both fields are too
  // wide, and the block id is the one reported.
  for (const auto& c : cases) {
    auto r = t->insert(entry(c.block, 9, static_cast<std::uint32_t>(c.chunk)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(extent_key(c.block, c.chunk).error().message(), c.text);
  }
  // A refused insert must leave no trace: no record counted and no page taken.
  EXPECT_EQ(t->entry_count(), 2u);
  EXPECT_EQ(t->next_free_page(), 2u);
}

// Three pages leave room for the header, the root leaf and one more. Splitting a root leaf takes
// two new pages, 2 and 3, and page 3 is outside the region. The refusal must come before any
// record has moved, or half of the leaf would be lost.
TEST_F(BTreeTest, FullRegionRefusesSplitWithoutLosingRecords) {
  auto t = create(3 * 4096);
  for (std::uint64_t k = 0; k < 92; ++k) ASSERT_TRUE(t->insert(entry(k * 2)));
  // Key 1 belongs near the front of the full leaf and key 1001 at its end, so the refusal is tried
  // for both halves of the split.
  for (std::uint64_t extra : {1ull, 1001ull}) {
    auto r = t->insert(entry(extra));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BTreeError::Kind::RegionFull);
    EXPECT_EQ(r.error().message(), "B+Tree region full: page 3 beyond 3-page region");
  }
  ASSERT_TRUE(t->insert(entry(4, 99)));  // a replacement needs no page
  EXPECT_EQ(t->entry_count(), 92u);
  ASSERT_TRUE(t->flush());
  t.reset();
  // A cache of one page makes the lookups below depend on what the flush wrote.
  auto r = open(1);
  ASSERT_TRUE(r);
  for (std::uint64_t k = 0; k < 92; ++k) ASSERT_TRUE(*(*r)->find(k * 2)) << k;
  EXPECT_FALSE(*(*r)->find(1));
  EXPECT_EQ((*(*r)->find(4))->slot, 99u);
}

TEST_F(BTreeTest, DamagedPagesAndHeaders) {
  {
    auto t = create();
    for (std::uint64_t k = 0; k < 200; ++k) ASSERT_TRUE(t->insert(entry(k)));
    ASSERT_TRUE(t->flush());
  }
  // Kept as a good copy; each header case below edits a fresh copy of it, so the damages do not
  // add up.
  const auto header = page_bytes(0);
  auto leaf = page_bytes(1);
  // One flipped bit in leaf 1, with the stored checksum left alone. The header is intact, so open
  // still succeeds and the damage surfaces at the first lookup that reads the leaf.
  leaf[100] ^= 0x40;
  testing::write_file_bytes(path_, kRegionOff + 4096, leaf.data(), leaf.size());
  auto t = open();
  ASSERT_TRUE(t);
  auto r = (*t)->find(0);
  ASSERT_FALSE(r);
  // Only the start of the text is compared, because the checksum values follow it.
  EXPECT_EQ(r.error().message().rfind("corruption detected: node checksum mismatch: stored=", 0), 0u) << r.error().message();

  struct Case {
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::string text;
  };
  // Recomputes the header checksum at byte 40 after an edit, so that the version case is refused
  // for its version and not for a stale checksum.
  auto reseal = [](std::vector<std::uint8_t>& h) { le::put32(h.data() + 40, header_checksum(h.data())); };
  const Case cases[] = {
      {[&](auto& h) { le::put16(h.data() + 2, 2); reseal(h); },
       "unsupported B+Tree version: 2 (this build uses 3); reset the drive"},
      {[](auto& h) { h[0] = 0; }, "invalid node magic"},
      {[](auto& h) { h[30] ^= 1; }, "corruption detected: btree header checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto h = header;
    c.edit(h);
    testing::write_file_bytes(path_, kRegionOff, h.data(), h.size());
    auto o = open();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), c.text);
  }
  // A leaf claiming more records than fit is reported as corruption of that page.
  Node n;
  n.page_id = 1;
  n.flags = kNodeLeaf;
  std::vector<std::uint8_t> p(4096);
  encode_node(n, p.data());
  // The record count sits at byte 4 and the checksum at byte 24. The checksum is redone after the
  // count is raised to 93, one more than fits, so only the count check can refuse the page.
  le::put16(p.data() + 4, 93);
  le::put32(p.data() + 24, node_checksum(p.data()));
  EXPECT_EQ(decode_node(p.data(), 1).error().kind, BTreeError::Kind::Corruption);
}

// The evicted dirty page is written to its place and leaves the cache.
TEST_F(BTreeTest, CapacityOneEvictionWritesDirtyPage) {
  {
    auto t = create();
    for (std::uint64_t k = 0; k < 200; ++k) ASSERT_TRUE(t->insert(entry(k)));
    ASSERT_TRUE(t->flush());
  }
  auto t = std::move(*open(1));
  ASSERT_TRUE(t->insert(entry(3, 4242)));  // leaf 1 now dirty in the cache
  // Keys start at 0 without gaps and page 1 is the first leaf, so key 3 is record 3. The file must
  // still hold the old slot, or the check after the eviction would prove nothing.
  EXPECT_NE(decode_node(page_bytes(1).data(), 1)->records[3].slot, 4242u);
  // Key 150 cannot be in leaf 1, which starts at key 0 and holds at most 92 records, so the lookup
  // needs the only cache place.
  ASSERT_TRUE(t->find(150));               // misses evict and write leaf 1
  auto on_drive = decode_node(page_bytes(1).data(), 1);
  ASSERT_TRUE(on_drive);
  EXPECT_EQ(on_drive->records[3].slot, 4242u);
  EXPECT_EQ(t->cached_pages(), 1u);
}

// A dirty page whose write-back fails must stay cached and dirty: dropping it would lose a
// committed change (a delete resurrected, pointing at a freed slot).
TEST_F(BTreeTest, FailedWriteBackKeepsPageDirty) {
  {
    auto t = create();
    for (std::uint64_t k = 0; k < 200; ++k) ASSERT_TRUE(t->insert(entry(k)));
    ASSERT_TRUE(t->flush());
  }
  auto t = std::move(*open(1, /*read_only=*/true));  // every write fails with EBADF
  // The erase succeeds although the descriptor cannot write, because it changes only the cached
  // page.
  ASSERT_TRUE(t->erase(3));
  auto miss = t->find(150);  // must evict the dirty leaf; its write fails
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind, BTreeError::Kind::Io);
  // Had the failed eviction dropped the page, this lookup would read the old leaf from the file
  // and find key 3 again.
  auto again = t->find(3);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the delete must not be undone by a failed eviction";
  // The flush must fail too: the page is still marked dirty, so it is tried again and not silently
  // skipped.
  auto f = t->flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, BTreeError::Kind::Io);
}

// A crash between flushes, with evictions having written some pages of fresh splits: the leaf
// chain on the drive (what the rebuild scan walks) still holds every record flushed before.
TEST_F(BTreeTest, CrashImageKeepsTheLeafChainWhole) {
  {
    auto t = create();
    for (std::uint64_t k = 0; k < 500; ++k) ASSERT_TRUE(t->insert(entry(k * 4)));
    ASSERT_TRUE(t->flush());
  }
  {
    auto t = std::move(*open(4));
    // The new keys 1, 5, 9 and so on fall between the flushed keys 0, 4, 8 up to 1996, then run on
    // to 11997. Old leaves therefore split, and with four cached pages many are evicted on the
    // way.
    for (std::uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(t->insert(entry(k * 4 + 1)));
    // Dropped without a flush: only what evictions wrote reached the drive.
  }
  auto t = std::move(*open(4));
  // A set, since a key may turn up twice in such an image: in a left leaf not yet rewritten and in
  // its new right neighbour.
  std::set<std::uint64_t> seen;
  std::uint64_t page = *t->first_leaf_page();
  // The guard ends the walk if a broken chain loops back on itself.
  for (int guard = 0; page != 0 && guard < 100000; ++guard) {
    auto leaf = t->read_leaf_unchecked(page);
    ASSERT_TRUE(leaf) << "page " << page << ": " << leaf.error().message();
    for (const auto& r : leaf->records) seen.insert(r.key);
    page = leaf->next_leaf;
  }
  for (std::uint64_t k = 0; k < 500; ++k) ASSERT_TRUE(seen.count(k * 4)) << k * 4;
}

// Runs the same random operations on the tree and on a std::map and compares every answer. The
// fixed seed makes a failure repeatable. Half of the operations insert, a fifth erase and the rest
// look up; with 30000 possible keys, replacements and erases of absent keys occur as well.
TEST_F(BTreeTest, RandomOperationsMatchModelWithTinyCache) {
  ASSERT_TRUE(create()->flush());
  auto t = std::move(*open(1));
  std::map<std::uint64_t, BTreeEntry> model;
  std::mt19937_64 rng(12345);
  constexpr int kOps = 100000;
  for (int i = 0; i < kOps; ++i) {
    const std::uint64_t key = rng() % 30000;
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      BTreeEntry e = entry(key, static_cast<std::uint32_t>(rng()));
      ASSERT_TRUE(t->insert(e));
      model[key] = e;
    } else if (op < 7) {
      auto r = t->erase(key);
      ASSERT_TRUE(r);
      // erase must also tell whether the key was there, which the map's erase count confirms.
      EXPECT_EQ(*r, model.erase(key) == 1);
    } else {
      auto r = t->find(key);
      ASSERT_TRUE(r);
      auto it = model.find(key);
      ASSERT_EQ(r->has_value(), it != model.end()) << key;
      if (it != model.end()) {
        ASSERT_EQ(**r, it->second);
      }
    }
    // Reopens after every 20000 operations. The last time is at i = 99999, the final pass, so the
    // checks after the loop run on a tree just loaded from the file.
    if (i % 20000 == 19999) {
      ASSERT_TRUE(t->flush());
      t.reset();
      auto o = open(1);
      ASSERT_TRUE(o) << o.error().message();
      t = std::move(*o);
    }
  }
  EXPECT_EQ(t->entry_count(), model.size());
  auto root = t->get_node(t->root_page());
  ASSERT_TRUE(root && !root->is_leaf());
  ASSERT_FALSE(t->get_node(root->leftmost)->is_leaf()) << "three levels: internal splits were exercised";
  // The leaf chain holds exactly the model, in order.
  std::vector<std::uint64_t> keys;
  std::uint64_t page = *t->first_leaf_page();
  while (page) {
    auto n = t->get_node(page);
    ASSERT_TRUE(n);
    for (const auto& r : n->records) keys.push_back(r.key);
    page = n->next_leaf;
  }
  ASSERT_EQ(keys.size(), model.size());
  auto it = model.begin();
  for (std::uint64_t k : keys) ASSERT_EQ(k, (it++)->first);
  // Composite keys are off here, so the largest key is itself the largest block id.
  EXPECT_EQ(t->max_block_id(), model.rbegin()->first);
}

// Readers racing a splitting writer through a tiny cache must always see committed records:
// an evicted dirty page may not be read back from the drive before its write-back lands.
TEST_F(BTreeTest, ConcurrentReadersDuringSplitsWithTinyCache) {
  auto t = create();
  // Key 2k carries slot k, which lets a reader check any record without sharing data with the
  // writer.
  for (std::uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(t->insert(entry(k * 2, static_cast<std::uint32_t>(k))));
  ASSERT_TRUE(t->flush());
  t.reset();
  t = std::move(*open(4));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(r));
      while (!stop.load()) {
        const std::uint64_t k = rng() % 3000;
        auto e = t->find(k * 2);
        if (!e || !*e || (*e)->slot != k) ++bad;
      }
    });
  for (std::uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(t->insert(entry(k * 2 + 1, 1)));  // splits every leaf
  // The readers are stopped and joined before `bad` is read, so no late failure is missed.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(t->entry_count(), 6000u);
}

TEST_F(BTreeTest, WarmUpMaxBlockIdAndReload) {
  auto t = create();
  for (std::uint64_t k = 0; k < 1000; ++k) ASSERT_TRUE(t->insert(entry(k)));
  ASSERT_TRUE(t->flush());
  t.reset();
  auto o = std::move(*open(64));
  // The root is the only internal page: 1000 keys need far fewer leaves than one root can point
  // to.
  EXPECT_EQ(*o->warm_internal(), 1u);
  const std::uint64_t leaves = o->next_free_page() - 2;  // all but the header and the root
  EXPECT_EQ(o->warm_leaves(5), 5u);
  // Asking for more leaves than exist returns the number there are, counting the five warmed just
  // before.
  EXPECT_EQ(o->warm_leaves(1000), leaves);
  EXPECT_EQ(o->max_block_id(), 999u);
  for (std::uint64_t k = 0; k < 1000; ++k) ASSERT_TRUE(o->erase(k));
  EXPECT_EQ(o->max_block_id(), std::nullopt);
  EXPECT_EQ(o->entry_count(), 0u);

  // The region is rewritten underneath (an online reset): reload forgets every cached page.
  ASSERT_TRUE(BTree::create(*open_buffered(path_), kRegionOff, 0));
  // Without the reload the tree would go on using the root and the counters of the old region.
  ASSERT_TRUE(o->reload());
  EXPECT_EQ(o->next_free_page(), 2u);
  EXPECT_EQ(o->root_page(), 1u);
  EXPECT_EQ(*o->find(5), std::nullopt);
  // The capacity is kept between 1024 and 65536. At 92 records a leaf, 184,000 entries fill 2000
  // leaves and give 2009, while ten million would need over 108,000 leaves and meet the upper
  // bound.
  EXPECT_EQ(BTree::cache_capacity_for(0), 1024u);
  EXPECT_EQ(BTree::cache_capacity_for(10'000'000), 65536u);
  EXPECT_EQ(BTree::cache_capacity_for(92 * 2000), 2000u + 8 + 1);
}

}  // namespace
}  // namespace vantu::storage::jbof
