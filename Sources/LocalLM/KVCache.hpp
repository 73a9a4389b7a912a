#pragma once

#include "LocalLM/Array.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murvel {

// Keys and values as attention sees them: float32 [1, heads, positions, headDim].
struct KVState {
    Array keys;
    Array values;
};

// Keys and values by slot, in chunks of `chunkSlots` slots allocated one by one, so that growing never
// moves what is held: a decode step that crosses a chunk edge costs one allocation, not a copy of the
// whole cache. A chunk holds each head's rows together, [heads][chunkSlots][headDim]: attention reads
// one head's rows in slot order, and one contiguous stream per head is what the hardware prefetcher
// follows (a token's heads side by side would give it short rows at a wide stride).
class KVStorage {
public:
    explicit KVStorage(int chunkSlots);

    // Fixes heads and head dimension; only while nothing is held.
    void setLayout(int heads, int headDim);
    // Makes room for slots [0, slots).
    void reserve(int slots);
    int heads() const { return heads_; }
    int headDim() const { return headDim_; }
    int chunkSlots() const { return chunkSlots_; }
    int capacity() const { return int(keyChunks_.size()) * chunkSlots_; }

    const float* key(int head, int slot) const { return row(keyChunks_, head, slot); }
    const float* value(int head, int slot) const { return row(valueChunks_, head, slot); }
    // Slot 0 of chunk `chunk` for `head` (its slots follow at a stride of headDim floats): a walk over
    // slots in order finds its rows with one division per chunk instead of one per slot.
    const float* keyChunk(int head, int chunk) const { return chunkRows(keyChunks_, head, chunk); }
    const float* valueChunk(int head, int chunk) const { return chunkRows(valueChunks_, head, chunk); }
    // Writes one token's keys and values ([heads][headDim] each, as the model produces them) to `slot`.
    void write(int slot, const float* keys, const float* values);
    // Moves the slots `order[i]` to slots i for i < order.size() (order names each slot at most once).
    void gather(const std::vector<int>& order);

private:
    float* chunkRows(const std::vector<PooledBlock>& chunks, int head, int chunk) const {
        return const_cast<float*>(static_cast<const float*>(chunks[std::size_t(chunk)].data())) +
               std::size_t(head) * chunkSlots_ * headDim_;
    }
    float* row(const std::vector<PooledBlock>& chunks, int head, int slot) const {
        return chunkRows(chunks, head, slot / chunkSlots_) + std::size_t(slot % chunkSlots_) * headDim_;
    }

    int chunkSlots_;
    int heads_ = 0;
    int headDim_ = 0;
    std::vector<PooledBlock> keyChunks_;
    std::vector<PooledBlock> valueChunks_;
};

// The key/value memory of one attention layer. slotPosition(s) is the absolute position of the token in
// slot s; storage().key(h, s) its key for head h.
class KVCache {
public:
    virtual ~KVCache() = default;

    // The type's name as diagnostics show it.
    virtual std::string kindName() const = 0;
    // Tokens this layer has seen.
    virtual int offset() const = 0;
    // The window; nothing for a growing cache.
    virtual std::optional<int> maxSize() const = 0;
    std::optional<int> window() const { return maxSize(); }
    // Whether setWindow can take a new size now (a windowed cache that has seen no token).
    virtual bool canSetWindow() const { return false; }
    // Gives a fresh windowed cache another window (the runtime widens sliding layers this way);
    // throws LocalLMError for a cache without a window, one that holds tokens, or a size below keep + 1.
    virtual void setWindow(int size);
    virtual bool isTrimmable() const = 0;
    // Forgets the last min(n, offset) tokens; returns how many were forgotten.
    virtual int trim(int n) = 0;

    // Appends keys and values [1, heads, S, headDim] and returns what attention over them sees.
    KVState update(const Array& keys, const Array& values);
    // Everything held, in slot order.
    KVState state() const;

    // The hot path. Appends S tokens given token-major ([S][heads][headDim]); afterwards the slots
    // [0, length()) hold what attention must see, in any order, with their absolute positions.
    virtual void append(const float* keys, const float* values, int tokens, int heads, int headDim) = 0;
    virtual int length() const = 0;
    virtual const KVStorage& storage() const = 0;
    virtual int slotPosition(int slot) const = 0;
    int heads() const { return storage().heads(); }
    int headDim() const { return storage().headDim(); }
    // Slots in storage.
    int capacity() const { return storage().capacity(); }
    // Bytes of storage held.
    std::size_t nbytes() const { return std::size_t(capacity()) * heads() * headDim() * 2 * sizeof(float); }
};

// Grows in blocks of `step` positions; always trimmable.
class GrowingKVCache final : public KVCache {
public:
    static constexpr int defaultStep = 256;
    // A prompt (more than one token at once) makes room for this many tokens after it, so that the
    // completion that follows writes into memory that is already there instead of one of its steps
    // taking a chunk per layer (8 ms on one step of a 0.5B model, against 12 ms for the step itself).
    static constexpr int promptHeadroom = 64;
    explicit GrowingKVCache(int step = defaultStep);

    std::string kindName() const override { return "GrowingKVCache"; }
    int offset() const override { return offset_; }
    std::optional<int> maxSize() const override { return std::nullopt; }
    bool isTrimmable() const override { return true; }
    int trim(int n) override;

    void append(const float* keys, const float* values, int tokens, int heads, int headDim) override;
    int length() const override { return offset_; }
    const KVStorage& storage() const override { return storage_; }
    int slotPosition(int slot) const override { return slot; }

private:
    int offset_ = 0;
    KVStorage storage_;
};

// Keeps the first `keep` tokens and a window of the latest ones, `maxSize` in all; trimmable only
// until it has seen `maxSize` tokens (after that, positions have been overwritten).
class RotatingKVCache final : public KVCache {
public:
    static constexpr int defaultStep = 256;
    RotatingKVCache(int maxSize, int keep = 0, int step = defaultStep);

    std::string kindName() const override { return "RotatingKVCache"; }
    int offset() const override { return offset_; }
    std::optional<int> maxSize() const override { return maxSize_; }
    bool isTrimmable() const override { return offset_ < maxSize_; }
    int trim(int n) override;
    bool canSetWindow() const override { return offset_ == 0; }
    void setWindow(int size) override;

    void append(const float* keys, const float* values, int tokens, int heads, int headDim) override;
    int length() const override { return length_; }
    const KVStorage& storage() const override { return storage_; }
    int slotPosition(int slot) const override { return positions_[std::size_t(slot)]; }
    int keep() const { return keep_; }

private:
    void reserve(int positions);
    void toTemporalOrder();
    void dropOldest(int count);

    int maxSize_;
    int keep_;
    int offset_ = 0;
    int index_ = 0;
    int length_ = 0;
    KVStorage storage_;
    CountedVector<int> positions_;  // by slot
};

using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

// A prompt cache can be trimmed only when every layer can.
bool canTrimPromptCache(const KVCacheList& cache);
// Trims every layer by n; returns what the first layer removed (0 when nothing can be trimmed).
int trimPromptCache(KVCacheList& cache, int n);

}  // namespace murvel
