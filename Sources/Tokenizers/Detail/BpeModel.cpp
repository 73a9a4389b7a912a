/*
 * Turns a word into vocabulary ids by byte-pair merging. A word first goes to a per-thread cache;
 * on a miss it is split into initial symbols, and neighbouring symbols are then joined, lowest
 * merge rank first, until no pair has a merge. Short symbol lists are merged by repeated scans and
 * long ones with a priority queue. The setup step must run once the vocabulary is filled, since it
 * precomputes the byte lookups and gives the model the identity that its cache entries carry.
 */
#include "Tokenizers/Detail/BpeModel.hpp"

#include "Tokenizers/Detail/ByteLevel.hpp"
#include "Tokenizers/Detail/Utf8.hpp"

#include <atomic>
#include <climits>
#include <cstdio>
#include <queue>

namespace murvel {

namespace {

// Starts at 1 because 0 means "no owner": unused cache entries carry it, and a model still at 0
// bypasses the cache.
std::atomic<std::uint64_t> nextCacheOwner{1};

// Words repeat a lot in text, so each thread keeps the ids of recent words:
// a direct-mapped table, an entry being replaced when another word lands on it.
struct WordCache {
    struct Entry {
        std::uint64_t owner = 0;
        std::uint64_t hash = 0;
        std::string word;
        std::vector<std::int32_t> ids;
    };
    // Must stay a power of two, since the slot is chosen by masking the hash with size - 1.
    static constexpr std::size_t size = 1 << 14;
    static constexpr std::size_t maxWordBytes = 48;
    std::vector<Entry> entries{size};
};

}  // namespace

void BpeModel::finishSetup() {
    // The cache is shared by all models on a thread, so the fresh number keeps their entries apart
    // and also retires those from an earlier setup of this model.
    cacheOwner_ = nextCacheOwner.fetch_add(1);
    for (std::size_t b = 0; b < 256; ++b) {
        byteLevelIds[b] = vocab.find(ByteLevel::byteToText()[b]);
        char name[8];
        // Byte 10 gives "<0x0A>": six characters and the terminator, which fit the buffer.
        std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(b));
        byteTokenIds[b] = vocab.find(name);
        if (b < 128) asciiIds[b] = vocab.find(std::string(1, static_cast<char>(b)));
    }
}

void BpeModel::tokenize(std::string_view word, bool byteLevel, std::vector<std::int32_t>& out) const {
    tokenize(word, byteLevel, out, Strategy::automatic);
}

void BpeModel::tokenize(std::string_view word, bool byteLevel, std::vector<std::int32_t>& out,
                        Strategy strategy) const {
    if (word.empty()) return;
    // An explicitly chosen strategy has to run for real, so it skips the cache; long words skip it
    // too, which bounds the size of the entries.
    if (strategy != Strategy::automatic || word.size() > WordCache::maxWordBytes || cacheOwner_ == 0) {
        tokenizeUncached(word, byteLevel, out, strategy);
        return;
    }
    thread_local WordCache cache;
    // The same word has different ids in the two modes. The entry does not store the mode, but
    // flipping the hash makes the comparison below tell them apart.
    const std::uint64_t hash = hashBytes(word) ^ (byteLevel ? 0x5bd1e995ull : 0);
    WordCache::Entry& e = cache.entries[hash & (WordCache::size - 1)];
    if (e.owner == cacheOwner_ && e.hash == hash && e.word == word) {
        out.insert(out.end(), e.ids.begin(), e.ids.end());
        return;
    }
    // The output may already hold ids of earlier words; only those added from here on belong in
    // the entry.
    const std::size_t start = out.size();
    tokenizeUncached(word, byteLevel, out, strategy);
    e.owner = cacheOwner_;
    e.hash = hash;
    e.word.assign(word);
    e.ids.assign(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

void BpeModel::tokenizeUncached(std::string_view word, bool byteLevel, std::vector<std::int32_t>& out,
                                Strategy strategy) const {
    // A word that is in the vocabulary as a whole is taken directly, without merging; one that is
    // not falls through to the usual path.
    if (ignoreMerges) {
        std::int32_t whole;
        if (byteLevel) {
            thread_local std::string mapped;
            mapped.clear();
            for (const char c : word) mapped += ByteLevel::byteToText()[static_cast<unsigned char>(c)];
            whole = vocab.find(mapped);
        } else {
            whole = vocab.find(word);
        }
        if (whole >= 0) {
            out.push_back(whole);
            return;
        }
    }
    thread_local std::vector<std::int32_t> ids;
    ids.clear();
    initialSymbols(word, byteLevel, ids);
    // A scan walks all pairs again for each merge, so its cost grows with the square of the
    // length, but it has little overhead. Beyond 64 symbols the queue takes over.
    if (strategy == Strategy::heap || (strategy == Strategy::automatic && ids.size() > 64)) {
        mergeByHeap(ids);
    } else {
        mergeByScan(ids);
    }
    out.insert(out.end(), ids.begin(), ids.end());
}

// An unknown symbol is held back in pendingUnknown until the next one shows whether the run goes
// on. For a known, two unknown and a known symbol, fuseUnknown gives one unknown id in the middle,
// otherwise two. Without an unknown id such symbols are dropped.
void BpeModel::initialSymbols(std::string_view word, bool byteLevel, std::vector<std::int32_t>& ids) const {
    const bool affixes = !continuingSubwordPrefix.empty() || !endOfWordSuffix.empty();
    // The precomputed byte ids are for bare characters, so a model with a prefix or suffix has to
    // take the slower path.
    if (byteLevel && !affixes) {
        // Fast path: every byte is one symbol. A byte whose character is not
        // in the vocabulary is unknown, like any other character.
        bool pendingUnknown = false;
        for (const char c : word) {
            const std::int32_t id = byteLevelIds[static_cast<unsigned char>(c)];
            if (id >= 0) {
                if (pendingUnknown) ids.push_back(*unknownId);
                pendingUnknown = false;
                ids.push_back(id);
            } else if (unknownId) {
                if (pendingUnknown && !fuseUnknown) ids.push_back(*unknownId);
                pendingUnknown = true;
            }
        }
        if (pendingUnknown) ids.push_back(*unknownId);
        return;
    }

    thread_local std::string mapped;
    std::string_view text = word;
    if (byteLevel) {
        mapped.clear();
        for (const char c : word) mapped += ByteLevel::byteToText()[static_cast<unsigned char>(c)];
        text = mapped;
    }
    thread_local std::string symbol;
    bool pendingUnknown = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = Utf8::sequenceLength(text, i);
        // A malformed byte becomes a symbol of its own, which also keeps the loop moving.
        if (n == 0) n = 1;
        const std::string_view ch = text.substr(i, n);
        std::string_view key = ch;
        if (affixes) {
            symbol.clear();
            // The first symbol gets no prefix and the last gets the suffix. With "##" and "</w>",
            // "abc" becomes "a", "##b" and "##c</w>".
            if (i > 0) symbol += continuingSubwordPrefix;
            symbol += ch;
            if (i + n == text.size()) symbol += endOfWordSuffix;
            key = symbol;
        }
        i += n;
        const std::int32_t id = (!affixes && n == 1 && static_cast<unsigned char>(ch[0]) < 128)
                                    ? asciiIds[static_cast<unsigned char>(ch[0])]
                                    : vocab.find(key);
        if (id >= 0) {
            if (pendingUnknown) ids.push_back(*unknownId);
            pendingUnknown = false;
            ids.push_back(id);
            continue;
        }
        if (byteFallback) {
            bool all = true;
            // Fallback is all or nothing: unless every byte of the key has its own token, the
            // symbol is treated as unknown. "é" becomes the ids of "<0xC3>" and "<0xA9>".
            for (const char c : key) all = all && byteTokenIds[static_cast<unsigned char>(c)] >= 0;
            if (all) {
                if (pendingUnknown) ids.push_back(*unknownId);
                pendingUnknown = false;
                for (const char c : key) ids.push_back(byteTokenIds[static_cast<unsigned char>(c)]);
                continue;
            }
        }
        if (unknownId) {
            if (pendingUnknown && !fuseUnknown) ids.push_back(*unknownId);
            pendingUnknown = true;
        }
    }
    if (pendingUnknown) ids.push_back(*unknownId);
}

// Merges in place, keeping ranks and merged one shorter than ids and aligned with its pairs.
void BpeModel::mergeByScan(std::vector<std::int32_t>& ids) const {
    if (ids.size() < 2) return;
    // ranks[p] is the merge of (ids[p], ids[p+1]); INT_MAX when there is none.
    thread_local std::vector<std::int32_t> ranks;
    thread_local std::vector<std::int32_t> merged;
    ranks.resize(ids.size() - 1);
    merged.resize(ids.size() - 1);
    auto look = [&](std::size_t p) {
        const MergeMap::Merge* m = merges.find(ids[p], ids[p + 1]);
        ranks[p] = m ? m->rank : INT_MAX;
        merged[p] = m ? m->merged : -1;
    };
    for (std::size_t p = 0; p + 1 < ids.size(); ++p) look(p);
    while (ids.size() > 1) {
        std::size_t best = 0;
        std::int32_t bestRank = INT_MAX;
        for (std::size_t p = 0; p < ranks.size(); ++p) {
            // The strict comparison picks the leftmost pair among equal ranks.
            if (ranks[p] < bestRank) {
                bestRank = ranks[p];
                best = p;
            }
        }
        if (bestRank == INT_MAX) break;
        ids[best] = merged[best];
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        // Only the pairs touching the merged symbol need a new lookup. Merging at 1 in [a, b, c,
        // d] leaves [a, bc, d], so pairs 0 and 1 are looked up again; after a merge at the end
        // there is no right pair.
        ranks.erase(ranks.begin() + static_cast<std::ptrdiff_t>(best));
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(best));
        if (best > 0) look(best - 1);
        if (best + 1 < ids.size()) look(best);
    }
}

// Keeps the symbols as a linked list over a fixed array, so a merge moves nothing and positions in
// the queue stay valid.
void BpeModel::mergeByHeap(std::vector<std::int32_t>& ids) const {
    const int n = static_cast<int>(ids.size());
    if (n < 2) return;
    struct Symbol {
        std::int32_t id;
        int prev;
        int next;
        bool alive;
    };
    struct Candidate {
        std::int32_t rank;
        int pos;
        std::int32_t merged;
        // Together with std::greater this puts the lowest rank on top and, among equals, the
        // leftmost position, the same preference as in the scan.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::vector<Symbol> symbols(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        symbols[static_cast<std::size_t>(i)] = {ids[static_cast<std::size_t>(i)], i - 1, i + 1 < n ? i + 1 : -1, true};
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int pos) {
        const int next = symbols[static_cast<std::size_t>(pos)].next;
        if (next < 0) return;
        if (const MergeMap::Merge* m =
                merges.find(symbols[static_cast<std::size_t>(pos)].id, symbols[static_cast<std::size_t>(next)].id)) {
            queue.push({m->rank, pos, m->merged});
        }
    };
    for (int i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
        // Merges leave outdated candidates in the queue, so each is checked when popped: its
        // symbol must still be alive and have a right neighbour, and the present pair must still
        // merge to the same id.
        if (!left.alive || left.next < 0) continue;
        Symbol& right = symbols[static_cast<std::size_t>(left.next)];
        const MergeMap::Merge* still = merges.find(left.id, right.id);
        if (!still || still->merged != top.merged) continue;
        left.id = top.merged;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
        // The new symbol forms new pairs on both sides, and these have not been queued yet.
        if (left.prev >= 0) consider(left.prev);
        consider(top.pos);
    }
    ids.clear();
    // Symbol 0 is never absorbed, since a merge removes the right-hand one, so the walk from there
    // meets every survivor in order.
    for (int i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
        ids.push_back(symbols[static_cast<std::size_t>(i)].id);
}

}  // namespace murvel
