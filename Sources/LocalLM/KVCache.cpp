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

// Copies the first `keepSlots` slots of every head from old storage to new.
std::shared_ptr<Buffer> regrow(const std::shared_ptr<Buffer>& old, int oldCapacity, int newCapacity, int heads,
                               int headDim, int keepSlots) {
    auto fresh = allocateBuffer(std::size_t(newCapacity) * heads * headDim * sizeof(float));
    if (old && keepSlots > 0)
        for (int h = 0; h < heads; ++h)
            std::memcpy(static_cast<float*>(fresh->data()) + std::size_t(h) * newCapacity * headDim,
                        static_cast<const float*>(old->data()) + std::size_t(h) * oldCapacity * headDim,
                        std::size_t(keepSlots) * headDim * sizeof(float));
    return fresh;
}

void writeSlot(float* base, int capacity, int headDim, int slot, const float* tokenMajor, int heads) {
    for (int h = 0; h < heads; ++h)
        std::memcpy(base + (std::size_t(h) * capacity + slot) * headDim, tokenMajor + std::size_t(h) * headDim,
                    std::size_t(headDim) * sizeof(float));
}

int parseInt(const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty()) throw LocalLMError("cache metadata entry '" + text + "' is not a number");
    return value;
}

}  // namespace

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

KVState KVCache::state() const {
    int h = heads(), n = length(), d = headDim();
    Array keys = allocateArray(Shape{1, h, n, d}, DType::float32);
    Array values = allocateArray(Shape{1, h, n, d}, DType::float32);
    for (int head = 0; head < h && n > 0; ++head) {
        std::memcpy(keys.mutableData<float>() + std::size_t(head) * n * d, keyData(head),
                    std::size_t(n) * d * sizeof(float));
        std::memcpy(values.mutableData<float>() + std::size_t(head) * n * d, valueData(head),
                    std::size_t(n) * d * sizeof(float));
    }
    return {keys, values};
}

// Growing cache.

GrowingKVCache::GrowingKVCache(int step) : step_(std::max(1, step)) {}

void GrowingKVCache::reserve(int positions) {
    if (positions <= capacity_) return;
    int fresh = (positions + step_ - 1) / step_ * step_;
    keys_ = regrow(keys_, capacity_, fresh, heads_, headDim_, offset_);
    values_ = regrow(values_, capacity_, fresh, heads_, headDim_, offset_);
    capacity_ = fresh;
}

void GrowingKVCache::append(const float* keys, const float* values, int tokens, int heads, int headDim) {
    if (tokens <= 0) return;
    checkLayout(heads, headDim, heads_, headDim_, capacity_);
    if (capacity_ == 0) {
        heads_ = heads;
        headDim_ = headDim;
    }
    reserve(offset_ + tokens);
    for (int t = 0; t < tokens; ++t) {
        std::size_t at = std::size_t(t) * heads * headDim;
        writeSlot(static_cast<float*>(keys_->data()), capacity_, headDim_, offset_ + t, keys + at, heads);
        writeSlot(static_cast<float*>(values_->data()), capacity_, headDim_, offset_ + t, values + at, heads);
    }
    offset_ += tokens;
}

int GrowingKVCache::trim(int n) {
    int removed = std::clamp(n, 0, offset_);
    offset_ -= removed;
    return removed;
}

std::vector<std::string> GrowingKVCache::metaState() const {
    return {};
}

const float* GrowingKVCache::keyData(int head) const {
    return static_cast<const float*>(keys_->data()) + std::size_t(head) * capacity_ * headDim_;
}

const float* GrowingKVCache::valueData(int head) const {
    return static_cast<const float*>(values_->data()) + std::size_t(head) * capacity_ * headDim_;
}

// Rotating cache.

RotatingKVCache::RotatingKVCache(int maxSize, int keep, int step)
    : maxSize_(std::max(1, maxSize)), keep_(std::clamp(keep, 0, std::max(0, maxSize - 1))), step_(std::max(1, step)) {}

void RotatingKVCache::reserve(int positions) {
    if (positions <= capacity_) return;
    int fresh = (positions + step_ - 1) / step_ * step_;
    keys_ = regrow(keys_, capacity_, fresh, heads_, headDim_, length_);
    values_ = regrow(values_, capacity_, fresh, heads_, headDim_, length_);
    capacity_ = fresh;
    positions_.resize(std::size_t(fresh), 0);
}

// Puts the slots in the order kept tokens, then oldest to newest.
void RotatingKVCache::toTemporalOrder() {
    if (index_ >= length_) return;
    std::vector<int> order;
    order.reserve(std::size_t(length_));
    for (int s = 0; s < keep_; ++s) order.push_back(s);
    for (int s = index_; s < length_; ++s) order.push_back(s);
    for (int s = keep_; s < index_; ++s) order.push_back(s);
    for (Buffer* buffer : {keys_.get(), values_.get()}) {
        std::vector<float> copy(std::size_t(length_) * headDim_);
        for (int h = 0; h < heads_; ++h) {
            float* base = static_cast<float*>(buffer->data()) + std::size_t(h) * capacity_ * headDim_;
            for (int i = 0; i < length_; ++i)
                std::memcpy(copy.data() + std::size_t(i) * headDim_,
                            base + std::size_t(order[std::size_t(i)]) * headDim_,
                            std::size_t(headDim_) * sizeof(float));
            std::memcpy(base, copy.data(), copy.size() * sizeof(float));
        }
    }
    std::vector<int> positions(static_cast<std::size_t>(length_));
    for (int i = 0; i < length_; ++i) positions[std::size_t(i)] = positions_[std::size_t(order[std::size_t(i)])];
    std::copy(positions.begin(), positions.end(), positions_.begin());
    index_ = length_;
}

// Drops `count` of the oldest tokens after the kept ones; the slots must be in temporal order.
void RotatingKVCache::dropOldest(int count) {
    count = std::clamp(count, 0, length_ - keep_);
    if (count == 0) return;
    int tail = length_ - keep_ - count;
    for (Buffer* buffer : {keys_.get(), values_.get()})
        for (int h = 0; h < heads_; ++h) {
            float* base = static_cast<float*>(buffer->data()) + std::size_t(h) * capacity_ * headDim_;
            std::memmove(base + std::size_t(keep_) * headDim_, base + std::size_t(keep_ + count) * headDim_,
                         std::size_t(tail) * headDim_ * sizeof(float));
        }
    std::copy(positions_.begin() + keep_ + count, positions_.begin() + length_, positions_.begin() + keep_);
    length_ -= count;
    index_ = std::min(index_, length_);
}

void RotatingKVCache::append(const float* keys, const float* values, int tokens, int heads, int headDim) {
    if (tokens <= 0) return;
    checkLayout(heads, headDim, heads_, headDim_, capacity_);
    if (capacity_ == 0) {
        heads_ = heads;
        headDim_ = headDim;
    }
    std::size_t stride = std::size_t(heads) * headDim;
    if (tokens > 1) {
        // Every new token must still see a full window: keep maxSize - 1 old tokens, then add all new.
        toTemporalOrder();
        dropOldest(length_ - (maxSize_ - 1));
        reserve(length_ + tokens);
        for (int t = 0; t < tokens; ++t) {
            writeSlot(static_cast<float*>(keys_->data()), capacity_, headDim_, length_, keys + t * stride, heads);
            writeSlot(static_cast<float*>(values_->data()), capacity_, headDim_, length_, values + t * stride, heads);
            positions_[std::size_t(length_)] = offset_ + t;
            ++length_;
        }
        offset_ += tokens;
        index_ = length_;
        return;
    }
    if (length_ > maxSize_) {
        toTemporalOrder();
        dropOldest(length_ - maxSize_);
        index_ = maxSize_;
    }
    if (index_ == maxSize_) index_ = keep_;
    if (index_ >= length_) {
        reserve(index_ + 1);
        length_ = index_ + 1;
    }
    writeSlot(static_cast<float*>(keys_->data()), capacity_, headDim_, index_, keys, heads);
    writeSlot(static_cast<float*>(values_->data()), capacity_, headDim_, index_, values, heads);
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
    length_ = std::min(length_, index_);
    return removed;
}

std::vector<std::string> RotatingKVCache::metaState() const {
    return {std::to_string(keep_), std::to_string(maxSize_), std::to_string(step_), std::to_string(offset_),
            std::to_string(index_)};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& meta) {
    if (meta.size() != 5)
        throw LocalLMError("rotating cache metadata needs 5 entries, got " + std::to_string(meta.size()));
    int keep = parseInt(meta[0]), maxSize = parseInt(meta[1]), step = parseInt(meta[2]);
    int offset = parseInt(meta[3]), index = parseInt(meta[4]);
    // Positions cannot be invented: offset and index must describe what the cache holds.
    if (offset != offset_ || index != index_)
        throw LocalLMError("rotating cache metadata names offset " + std::to_string(offset) + " and index " +
                           std::to_string(index) + " but the cache is at " + std::to_string(offset_) + " and " +
                           std::to_string(index_));
    if (maxSize < 1 || keep < 0 || keep >= maxSize || step < 1 || (offset_ > 0 && maxSize < length_))
        throw LocalLMError("rotating cache metadata has an invalid window, keep or step");
    keep_ = keep;
    maxSize_ = maxSize;
    step_ = step;
}

void RotatingKVCache::setWindow(int size) {
    if (offset_ != 0)
        throw LocalLMError("rotating cache window cannot change after " + std::to_string(offset_) + " tokens");
    if (size <= keep_)
        throw LocalLMError("rotating cache window " + std::to_string(size) + " must exceed keep " +
                           std::to_string(keep_));
    maxSize_ = size;
}

const float* RotatingKVCache::keyData(int head) const {
    return static_cast<const float*>(keys_->data()) + std::size_t(head) * capacity_ * headDim_;
}

const float* RotatingKVCache::valueData(int head) const {
    return static_cast<const float*>(values_->data()) + std::size_t(head) * capacity_ * headDim_;
}

bool canTrimPromptCache(const KVCacheList& cache) {
    return std::all_of(cache.begin(), cache.end(), [](const auto& layer) { return layer && layer->isTrimmable(); });
}

int trimPromptCache(KVCacheList& cache, int n) {
    if (cache.empty() || !canTrimPromptCache(cache)) return 0;
    int removed = 0;
    for (std::size_t i = 0; i < cache.size(); ++i) {
        int r = cache[i]->trim(n);
        if (i == 0) removed = r;
    }
    return removed;
}

}  // namespace murvel
