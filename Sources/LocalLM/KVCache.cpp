/*
 * Keeps the keys and values of past tokens for attention, as float rows addressed by head and slot
 * in chunked storage. Callers hand over new tokens through append, or through update, which
 * reorders arrays for append and returns a copy of what is held. The growing cache writes each
 * token at its offset, while the rotating one reuses slots once its window is full and records
 * each slot's position. Layout must be set before storage is reserved, and slots reserved before
 * they are written. The list functions at the end trim the layers together.
 */
#include "LocalLM/KVCache.hpp"

#include "LocalLM/Error.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace murvel {
namespace {

void checkLayout(int heads, int headDim, int wantHeads, int wantDim, int length) {
    if (length > 0 && (heads != wantHeads || headDim != wantDim))
        throw LocalLMError("key/value layout [" + std::to_string(heads) + " heads, " + std::to_string(headDim) +
                           "] does not match the cache's [" + std::to_string(wantHeads) + ", " +
                           std::to_string(wantDim) + "]");
}

}  // namespace

KVStorage::KVStorage(int chunkSlots) : chunkSlots_(std::max(1, chunkSlots)) {}

// Chunks are sized from heads and headDim, so changing either under existing chunks would make
// rows land in the wrong place.
void KVStorage::setLayout(int heads, int headDim) {
    if (!keyChunks_.empty()) throw LocalLMError("the key/value layout cannot change while the cache holds storage");
    heads_ = heads;
    headDim_ = headDim;
}

// Adds whole chunks until the slots fit; rows already written stay where they are.
void KVStorage::reserve(int slots) {
    const std::size_t bytes = std::size_t(chunkSlots_) * heads_ * headDim_ * sizeof(float);
    while (capacity() < slots) {
        keyChunks_.emplace_back(bytes);
        valueChunks_.emplace_back(bytes);
        // A word of every page is written now, so that the decode step that first writes a row there does
        // not take the page faults (fresh memory in a virtual machine: up to 8 ms for one step's chunks).
        for (PooledBlock* chunk : {&keyChunks_.back(), &valueChunks_.back()})
            for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(chunk->data())[at] = 0;
    }
}

void KVStorage::write(int slot, const float* keys, const float* values) {
    const std::size_t d = std::size_t(headDim_);
    for (int head = 0; head < heads_; ++head) {
        std::memcpy(row(keyChunks_, head, slot), keys + head * d, d * sizeof(float));
        std::memcpy(row(valueChunks_, head, slot), values + head * d, d * sizeof(float));
    }
}

// Slot i receives the row that was in slot order[i]. Rows go through a copy, one head at a time,
// because writing in place would destroy sources still needed: with order 0, 3, 4, 1, 2, slot 1 is
// overwritten before slot 3 reads it.
void KVStorage::gather(const std::vector<int>& order) {
    const std::size_t d = std::size_t(headDim_);
    std::vector<float> copy(order.size() * d);
    for (auto* chunks : {&keyChunks_, &valueChunks_})
        for (int head = 0; head < heads_; ++head) {
            for (std::size_t i = 0; i < order.size(); ++i)
                std::memcpy(copy.data() + i * d, row(*chunks, head, order[i]), d * sizeof(float));
            for (std::size_t i = 0; i < order.size(); ++i)
                std::memcpy(row(*chunks, head, int(i)), copy.data() + i * d, d * sizeof(float));
        }
}

// The arrays are head-major but append wants all heads of one token together. With 2 heads, 3
// tokens and headDim 4, head 1 of token 0 moves from element 12 to element 4.
KVState KVCache::update(const Array& keys, const Array& values) {
    if (keys.ndim() != 4 || keys.shape() != values.shape() || keys.dim(0) != 1)
        throw ArrayError("cache update needs keys and values of one shape [1, heads, tokens, headDim], got " +
                         describe(keys.shape()) + " and " + describe(values.shape()));
    int h = int(keys.dim(1)), s = int(keys.dim(2)), d = int(keys.dim(3));
    auto k = keys.toFloats(), v = values.toFloats();
    std::vector<float> kt(k.size()), vt(v.size());
    for (int head = 0; head < h; ++head)
        for (int t = 0; t < s; ++t)
            for (int j = 0; j < d; ++j) {
                std::size_t from = (std::size_t(head) * s + t) * d + j;
                std::size_t to = (std::size_t(t) * h + head) * d + j;
                kt[to] = k[from];
                vt[to] = v[from];
            }
    append(kt.data(), vt.data(), s, h, d);
    return state();
}

void KVCache::setWindow(int size) {
    throw LocalLMError(kindName() + " has no window to set to " + std::to_string(size));
}

// Copies rows in slot order, which for a wrapped rotating cache is not the order of the tokens.
KVState KVCache::state() const {
    int h = heads(), n = length(), d = headDim();
    Array keys = allocateArray(Shape{1, h, n, d}, DType::float32);
    Array values = allocateArray(Shape{1, h, n, d}, DType::float32);
    const KVStorage& rows = storage();
    for (int head = 0; head < h; ++head)
        for (int slot = 0; slot < n; ++slot) {
            std::size_t at = (std::size_t(head) * n + slot) * d;
            std::memcpy(keys.mutableData<float>() + at, rows.key(head, slot), std::size_t(d) * sizeof(float));
            std::memcpy(values.mutableData<float>() + at, rows.value(head, slot), std::size_t(d) * sizeof(float));
        }
    return {keys, values};
}

// Growing cache.

GrowingKVCache::GrowingKVCache(int step) : storage_(step) {}

void GrowingKVCache::append(const float* keys, const float* values, int tokens, int heads, int headDim) {
    if (tokens <= 0) return;
    checkLayout(heads, headDim, storage_.heads(), storage_.headDim(), storage_.capacity());
    if (storage_.capacity() == 0) storage_.setLayout(heads, headDim);
    // A prompt reserves extra slots so that the single-token steps after it need not allocate at
    // once.
    storage_.reserve(offset_ + tokens + (tokens > 1 ? promptHeadroom : 0));
    const std::size_t stride = std::size_t(heads) * headDim;
    for (int t = 0; t < tokens; ++t) storage_.write(offset_ + t, keys + t * stride, values + t * stride);
    offset_ += tokens;
}

// Only the offset moves; the rows stay in storage until later tokens overwrite them.
int GrowingKVCache::trim(int n) {
    int removed = std::clamp(n, 0, offset_);
    offset_ -= removed;
    return removed;
}

// Rotating cache.

RotatingKVCache::RotatingKVCache(int maxSize, int keep, int step)
    : maxSize_(std::max(1, maxSize)),
      keep_(std::clamp(keep, 0, std::max(0, maxSize - 1))),
      storage_(std::max(1, step)) {}

// positions_ has to grow with the storage, since append writes both at the same slot.
void RotatingKVCache::reserve(int positions) {
    storage_.reserve(positions);
    positions_.resize(std::size_t(storage_.capacity()), 0);
}

// Puts the slots in the order kept tokens, then oldest to newest.
void RotatingKVCache::toTemporalOrder() {
    // index_ is the next slot to write, so below length_ it points at the oldest rotating token.
    // With keep 1, length 5 and index 3 the order becomes 0, 3, 4, 1, 2.
    if (index_ >= length_) return;
    std::vector<int> order;
    order.reserve(std::size_t(length_));
    for (int s = 0; s < keep_; ++s) order.push_back(s);
    for (int s = index_; s < length_; ++s) order.push_back(s);
    for (int s = keep_; s < index_; ++s) order.push_back(s);
    storage_.gather(order);
    std::vector<int> positions(static_cast<std::size_t>(length_));
    for (int i = 0; i < length_; ++i) positions[std::size_t(i)] = positions_[std::size_t(order[std::size_t(i)])];
    std::copy(positions.begin(), positions.end(), positions_.begin());
    index_ = length_;
}

// Drops up to `count` of the oldest tokens after the kept ones; the slots must be in temporal order.
// A cache that holds no more than its kept tokens has nothing to drop (count may then come out
// negative, which must not reach the copy).
void RotatingKVCache::dropOldest(int count) {
    count = std::min(count, length_ - keep_);
    if (count <= 0) return;
    std::vector<int> order;
    order.reserve(std::size_t(length_ - count));
    for (int s = 0; s < keep_; ++s) order.push_back(s);
    for (int s = keep_ + count; s < length_; ++s) order.push_back(s);
    storage_.gather(order);
    // Copying forward within one vector works here because the destination starts before the
    // source.
    std::copy(positions_.begin() + keep_ + count, positions_.begin() + length_, positions_.begin() + keep_);
    length_ -= count;
    index_ = std::min(index_, length_);
}

void RotatingKVCache::append(const float* keys, const float* values, int tokens, int heads, int headDim) {
    if (tokens <= 0) return;
    checkLayout(heads, headDim, storage_.heads(), storage_.headDim(), storage_.capacity());
    if (storage_.capacity() == 0) storage_.setLayout(heads, headDim);
    std::size_t stride = std::size_t(heads) * headDim;
    if (tokens > 1) {
        // Every new token must still see a full window: keep maxSize - 1 old tokens, then add all new.
        toTemporalOrder();
        // The cache may now exceed its window: with maxSize 4 and 4 held, 3 new tokens leave 3 old
        // plus 3 new, so the first new one sees 4 including itself.
        dropOldest(length_ - (maxSize_ - 1));
        reserve(length_ + tokens);
        for (int t = 0; t < tokens; ++t) {
            storage_.write(length_, keys + t * stride, values + t * stride);
            positions_[std::size_t(length_)] = offset_ + t;
            ++length_;
        }
        offset_ += tokens;
        index_ = length_;
        return;
    }
    // Shrinks a cache left oversized by a multi-token append back to the window before rotation
    // resumes; ordering first ensures that the oldest tokens are the ones dropped.
    if (length_ > maxSize_) {
        toTemporalOrder();
        dropOldest(length_ - maxSize_);
        index_ = maxSize_;
    }
    // A full window wraps to the first slot after the kept tokens, which holds the oldest one.
    // Until then index_ equals length_ and the branch below adds a slot.
    if (index_ == maxSize_) index_ = keep_;
    if (index_ >= length_) {
        reserve(index_ + 1);
        length_ = index_ + 1;
    }
    storage_.write(index_, keys, values);
    positions_[std::size_t(index_)] = offset_;
    ++offset_;
    ++index_;
}

int RotatingKVCache::trim(int n) {
    // Once the window has wrapped, the trimmed positions may already be overwritten.
    if (!isTrimmable()) return 0;
    int removed = std::clamp(n, 0, offset_);
    offset_ -= removed;
    index_ -= removed;
    // Length follows the write index down, so the next token extends the cache instead of counting
    // as a wrapped write.
    length_ = std::min(length_, index_);
    return removed;
}

void RotatingKVCache::setWindow(int size) {
    if (offset_ != 0)
        throw LocalLMError("rotating cache window cannot change after " + std::to_string(offset_) + " tokens");
    // At least one slot must remain beyond the kept tokens, or wrapping to keep_ would land
    // outside the window.
    if (size <= keep_)
        throw LocalLMError("rotating cache window " + std::to_string(size) + " must exceed keep " +
                           std::to_string(keep_));
    maxSize_ = size;
}

// A null layer counts as not trimmable; an empty list passes.
bool canTrimPromptCache(const KVCacheList& cache) {
    return std::all_of(cache.begin(), cache.end(), [](const auto& layer) { return layer && layer->isTrimmable(); });
}

int trimPromptCache(KVCacheList& cache, int n) {
    // Checking all layers before touching one keeps them at the same length: a single layer that
    // cannot trim leaves the whole list unchanged.
    if (cache.empty() || !canTrimPromptCache(cache)) return 0;
    int removed = 0;
    for (std::size_t i = 0; i < cache.size(); ++i) {
        int r = cache[i]->trim(n);
        if (i == 0) removed = r;
    }
    return removed;
}

}  // namespace murvel
