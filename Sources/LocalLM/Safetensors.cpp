/*
 * Maps safetensors files, checks their headers and gathers a model folder's weights into one
 * lookup by tensor name. Opening a file tests the length prefix and JSON header against its size,
 * then builds views that point into the mapping instead of copying it. Callers copy a view out and
 * may then hand its pages back, while a mutex-guarded account per file tracks how many bytes still
 * count. Between holdReleases() and releaseHeld() releases are only queued. Views and the store's
 * pointers to them stay valid only while the file object lives.
 */
#include "LocalLM/Safetensors.hpp"

#include "LocalLM/Error.hpp"
#include "LocalLM/ErrorText.hpp"
#include "MurvelBase/FileRead.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murvel {
namespace {

// Upper bound on the header length read from a file, tested before anything is allocated or added
// to it.
constexpr std::uint64_t maxHeaderBytes = 100'000'000;

// A tensor's name comes from the file: shown only when it looks like one.
std::string shownTensor(const std::string& name) {
    return "tensor " + ErrorText::shown(name, "(a name not shown)");
}

// Starts at the last byte, the most significant, and shifts the others in below it. Bytes 08 01
// followed by six zeros give 0x0108, or 264. Reading byte by byte works at any alignment and on
// any host byte order.
std::uint64_t readLittle64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

namespace {

// Every half-precision pattern widened once; loading converts millions of scales.
const float* halfTable() {
    // Built by the first caller; initialisation of a function-local static is thread-safe, so
    // several loading threads may arrive here at once. The table takes 65536 * 4 bytes, 256 KiB,
    // and stays for the life of the process.
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (std::uint32_t i = 0; i < 65536; ++i) t[i] = float16ToFloat(std::uint16_t(i));
        return t;
    }();
    return table.data();
}

}  // namespace

// `out` must have room for elements() floats. The amount read follows from the shape, not from
// byteCount; views built by parseSafetensorsHeader() have had the two checked against each other.
void TensorView::copyFloats(float* out) const {
    std::size_t n = std::size_t(elements());
    if (n == 0) {
        // The type is checked even with no elements, so an empty integer tensor is refused just
        // like a full one.
        if (!isFloating(dtype))
            throw ModelFormatError(shownTensor(name) + " is " + std::string(nameOf(dtype)) + ", not a float type");
        return;  // nothing to copy, and `data` may be null
    }
    switch (dtype) {
        case DType::float32:
            // The stored bytes are taken as they are, which relies on a little-endian host.
            std::memcpy(out, data, n * 4);
            return;
        case DType::float16: {
            // Fetched once outside the loop, so the static's initialisation check is not repeated
            // for every element.
            const float* table = halfTable();
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t h;
                // Copied through memcpy because the tensor may start at an odd address, where
                // reading through a uint16_t pointer would be undefined.
                std::memcpy(&h, data + i * 2, 2);
                out[i] = table[h];
            }
            return;
        }
        case DType::bfloat16:
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t h;
                std::memcpy(&h, data + i * 2, 2);
                out[i] = bfloat16ToFloat(h);
            }
            return;
        default:
            throw ModelFormatError(shownTensor(name) + " is " + std::string(nameOf(dtype)) + ", not a float type");
    }
}

std::vector<float> TensorView::toFloats() const {
    // With no elements out.data() may be null; copyFloats() returns before touching it.
    std::vector<float> out(static_cast<std::size_t>(elements()));
    copyFloats(out.data());
    return out;
}

namespace {

std::size_t pageSize() {
    static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    return page;
}

// The pages wholly inside [data, data + bytes), as addresses.
std::pair<std::uintptr_t, std::uintptr_t> wholePages(const std::uint8_t* data, std::size_t bytes) {
    // The start rounds up and the end rounds down, so a page shared with a neighbouring tensor is
    // left out. With 4096-byte pages, 10000 bytes at address 5000 give 8192..12288, one page.
    const std::uintptr_t page = pageSize(), at = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t begin = (at + page - 1) / page * page, end = (at + bytes) / page * page;
    // A range inside a single page would end before it begins: 2000 bytes at 5000 round to
    // 8192..4096. Raising the end to the start makes that an empty range, so callers can subtract
    // without wrapping.
    return {begin, std::max(begin, end)};
}

void handBack(const std::uint8_t* data, std::size_t bytes) {
    auto [begin, end] = wholePages(data, bytes);
    // Advice only: on failure the pages simply stay resident.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

// `base` must be page-aligned, as mmap returns it, because page indexes are distances from it
// divided by the page size. The flag count rounds up so that a partial last page has one too:
// 10000 bytes with 4096-byte pages need 3 flags.
MappedPages::MappedPages(const void* base, std::size_t bytes)
    : base_(reinterpret_cast<std::uintptr_t>(base)),
      bytes_(bytes),
      released_((bytes + pageSize() - 1) / pageSize(), false),
      counted_(bytes),
      lease_(bytes) {}

// Flips the flags of the whole pages in the range and moves counted_ and the lease along with
// them. It takes the mutex itself, and std::mutex is not recursive, so callers must not hold it.
void MappedPages::mark(const std::uint8_t* data, std::size_t bytes, bool released) {
    auto [begin, end] = wholePages(data, bytes);
    const std::uintptr_t page = pageSize();
    // Addresses outside this mapping would index past the flags, so such a range changes nothing.
    if (begin < base_ || end > base_ + bytes_) return;
    std::lock_guard lock(mutex_);
    for (std::uintptr_t at = begin; at < end; at += page) {
        std::size_t index = (at - base_) / page;
        // A page already in the wanted state is passed over; otherwise releasing a tensor twice
        // would subtract its pages twice and counted_ could wrap below zero.
        if (released_[index] == released) continue;
        released_[index] = released;
        // Whole pages only, so a partial last page stays counted. Releasing all of a 10000-byte
        // mapping with 4096-byte pages leaves 10000 - 8192 = 1808 bytes.
        counted_ = released ? counted_ - page : counted_ + page;
    }
    // Resized under the lock, so that two threads cannot leave the lease at an older count than
    // counted_.
    lease_.resize(counted_);
}

void MappedPages::release(const std::uint8_t* data, std::size_t bytes) {
    {
        // The lock covers only the decision to queue or go ahead. It has to be dropped before
        // mark() locks again, and the system call then runs without blocking other threads.
        std::lock_guard lock(mutex_);
        if (holding_) {
            // A queued range still counts as resident until releaseHeld() marks it.
            held_.emplace_back(data, bytes);
            return;
        }
    }
    handBack(data, bytes);
    mark(data, bytes, true);
}

void MappedPages::holdReleases() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void MappedPages::releaseHeld() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    {
        std::lock_guard lock(mutex_);
        // Cleared in the same locked section that empties the queue, so a release from another
        // thread is either in this batch or carried out directly, never left behind in the queue.
        holding_ = false;
        for (const auto& [data, bytes] : held_) {
            auto range = wholePages(data, bytes);
            // Tensors too small to contain a whole page have nothing to give back and drop out
            // here.
            if (range.second > range.first) ranges.push_back(range);
        }
        held_.clear();
    }
    // The merge below compares a range only with the one after it, so they must be in address
    // order.
    std::sort(ranges.begin(), ranges.end());
    // The matrices lie between small tensors (norms, linear biases), so the released stretches are
    // hundreds; handed back one by one they cost a hundred milliseconds or more on a virtual machine. The
    // pages of a small gap go back with their neighbours: what the gap holds was copied out at load or
    // is read back in from the page cache when next used (it is a read-only file mapping); only the
    // released pages stop counting.
    constexpr std::uintptr_t bridged = std::uintptr_t(64) << 10;
    // Each pass starts a stretch at range i and extends it while the next range begins no more
    // than 64 KiB past its end. Ranges 0..16 KiB and 48..96 KiB have a 32 KiB gap and go back as
    // one call for 0..96 KiB; a range starting at 200 KiB begins a new stretch.
    for (std::size_t i = 0; i < ranges.size();) {
        std::uintptr_t begin = ranges[i].first, end = ranges[i].second;
        // The maximum keeps the stretch from shrinking when a later range lies inside an earlier
        // one.
        for (++i; i < ranges.size() && ranges[i].first <= end + bridged; ++i) end = std::max(end, ranges[i].second);
        handBack(reinterpret_cast<const std::uint8_t*>(begin), end - begin);
    }
    // Walks the original ranges, not the merged stretches, so the pages in bridged gaps keep
    // counting.
    for (const auto& [begin, end] : ranges)
        mark(reinterpret_cast<const std::uint8_t*>(begin), end - begin, true);
}

void MappedPages::reclaim(const std::uint8_t* data, std::size_t bytes) {
    // Changes the accounting only; the pages themselves come back when they are next read.
    mark(data, bytes, false);
}

std::uint64_t MappedPages::countedBytes() const {
    std::lock_guard lock(mutex_);
    return counted_;
}

void TensorView::releasePages() const {
    if (!data || byteCount == 0) return;
    if (pages)
        pages->release(data, byteCount);
    else
        handBack(data, byteCount);
}

void TensorView::reclaimPages() const {
    if (pages && data && byteCount > 0) pages->reclaim(data, byteCount);
}

Array TensorView::toArray() const {
    return Array::fromRaw(data, shape, dtype);
}

// `data` is the first byte after the header, the point data_offsets count from, and dataBytes is
// the length from there to the end of the file. With a null `data` the same checks run and the
// views point nowhere. `metadata` may be null too; otherwise its string entries are added to the
// map.
std::map<std::string, TensorView> parseSafetensorsHeader(const std::string& text, std::size_t dataBytes,
                                                         const std::uint8_t* data,
                                                         std::map<std::string, std::string>* metadata,
                                                         const std::string& label) {
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ModelFormatError(label + ": the safetensors header is not valid JSON (at " +
                               ErrorText::jsonPosition(text, e) + ")");
    }
    if (!header.is_object()) throw ModelFormatError(label + ": the safetensors header is not a JSON object");
    std::map<std::string, TensorView> tensors;
    for (auto& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            if (!entry.is_object()) throw ModelFormatError(label + ": __metadata__ is not an object");
            if (metadata)
                for (auto& [k, v] : entry.items())
                    if (v.is_string()) (*metadata)[k] = v.get<std::string>();
            continue;
        }
        // Throws every time, so the code after each use can rely on the condition it tested.
        auto fail = [&](const std::string& why) {
            throw ModelFormatError(label + ": " + shownTensor(name) + " " + why);
        };
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
            !entry.contains("data_offsets"))
            fail("lacks dtype, shape or data_offsets");
        const auto& dt = entry["dtype"];
        const auto& shape = entry["shape"];
        const auto& offsets = entry["data_offsets"];
        if (!dt.is_string() || !shape.is_array() || !offsets.is_array() || offsets.size() != 2)
            fail("has a malformed entry");
        auto dtype = dtypeFromSafetensors(dt.get<std::string>());
        if (!dtype) fail("has the unsupported dtype " + ErrorText::shown(dt.get<std::string>()));
        TensorView view;
        view.name = name;
        view.dtype = *dtype;
        // The byte count is checked for wrapping at every step: a shape whose product wraps to the
        // stored byte count would otherwise pass the size check below.
        std::uint64_t count = 1, bytes = 0;
        bool wraps = false;
        for (const auto& d : shape) {
            // The JSON parser stores non-negative integers as unsigned, so this one test turns
            // away negatives, fractions and other kinds of value.
            if (!d.is_number_unsigned()) fail("has a negative or non-integer dimension");
            std::uint64_t dim = d.get<std::uint64_t>();
            // Dimensions 4294967296 and 4294967296 multiply to 2^64, which wraps to 0 and would
            // match an empty data range. Once `wraps` is set the multiplication is skipped and the
            // flag stays set. The limit on `dim` keeps the cast to int64 below from turning
            // negative.
            wraps = wraps || dim > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ||
                    __builtin_mul_overflow(count, dim, &count);
            view.shape.push_back(std::int64_t(dim));
        }
        // An empty shape leaves count at 1, a scalar of one element. The element count must also
        // fit int64, the type elements() returns.
        wraps = wraps || __builtin_mul_overflow(count, std::uint64_t(sizeOf(*dtype)), &bytes) ||
                count > std::uint64_t(std::numeric_limits<std::int64_t>::max());
        if (wraps) fail("has a shape too large for any file");
        if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) fail("has invalid data offsets");
        std::uint64_t begin = offsets[0].get<std::uint64_t>(), end = offsets[1].get<std::uint64_t>();
        // begin <= end is settled here, so the subtractions below cannot wrap, and the end is held
        // within the data, so no view reaches past the mapping.
        if (begin > end || end > dataBytes)
            fail("lies outside the file (offsets " + std::to_string(begin) + ".." + std::to_string(end) + " of " +
                 std::to_string(dataBytes) + " data bytes); the file may be truncated");
        if (end - begin != bytes)
            fail("holds " + std::to_string(end - begin) + " bytes but its shape needs " + std::to_string(bytes));
        // An empty tensor points nowhere; readers copy nothing from it.
        view.data = data && bytes > 0 ? data + begin : nullptr;
        view.byteCount = std::size_t(end - begin);
        tensors.emplace(name, std::move(view));
    }
    return tensors;
}

// The returned object owns the mapping. Failures up to the mapping close the descriptor by hand;
// later ones unmap through the destructor.
std::shared_ptr<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path, bool populate) {
    std::string label = path.filename().string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ModelFormatError(label + ": cannot open (" + std::strerror(errno) + ")");
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw ModelFormatError(label + ": cannot read its size");
    }
    std::size_t size = std::size_t(info.st_size);
    // The 8-byte length prefix must be there to be read below, and mmap refuses a length of zero.
    if (size < 8) {
        ::close(fd);
        throw ModelFormatError(label + ": the file is too short to be safetensors (" + std::to_string(size) +
                               " bytes)");
    }
    // Populating the mapping up front is cheaper than faulting its pages in during the first token.
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) throw ModelFormatError(label + ": cannot map (" + std::strerror(errno) + ")");
    // Unpopulated, the file serves only small tensors (the matrices come from elsewhere): a read maps its
    // own page, not the neighbours the kernel would map around it, which handing the matrices' pages back
    // would only tear down again.
    if (!populate) ::madvise(mapping, size, MADV_RANDOM);
    // The object takes over the mapping before the header is checked, so an exception from any
    // check below still unmaps the file.
    auto file = std::shared_ptr<SafetensorsFile>(new SafetensorsFile());
    file->path_ = path;
    file->mapping_ = mapping;
    file->size_ = size;
    // Taken from the opened descriptor, so it describes the file that was mapped even if the path
    // is replaced later. The time combines seconds and nanoseconds into one number.
    file->identity_ = {std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::uint64_t(info.st_size),
                       std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    std::uint64_t headerBytes = readLittle64(bytes);
    // Limiting the length first also keeps the sum 8 + headerBytes in the next check from
    // wrapping.
    if (headerBytes == 0 || headerBytes > maxHeaderBytes)
        throw ModelFormatError(label + ": implausible header length " + std::to_string(headerBytes));
    if (8 + headerBytes > size)
        throw ModelFormatError(label + ": the header claims " + std::to_string(headerBytes) +
                               " bytes but the file has only " + std::to_string(size) + "; the file is truncated");
    std::string json(reinterpret_cast<const char*>(bytes + 8), std::size_t(headerBytes));
    file->tensors_ = parseSafetensorsHeader(json, size - 8 - std::size_t(headerBytes), bytes + 8 + headerBytes,
                                            &file->metadata_, label);
    // The account covers the whole mapping, header included, and starts with all of it counted
    // whether or not the pages were populated.
    file->pages_ = std::make_unique<MappedPages>(mapping, size);
    // Plain pointers, valid because the file object owns both the account and the views. A copy of
    // a view must not use it after the file is gone.
    for (auto& [name, tensor] : file->tensors_) tensor.pages = file->pages_.get();
    return file;
}

void SafetensorsFile::populate() const {
    ::madvise(mapping_, size_, MADV_POPULATE_READ);
}

// From here on the data pointer of every view of this file is dangling, copies of the views
// included.
SafetensorsFile::~SafetensorsFile() {
    if (mapping_) ::munmap(mapping_, size_);
}

void writeSafetensors(const std::filesystem::path& path, const std::vector<TensorToWrite>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    nlohmann::json header = nlohmann::json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    // Offsets count from the first byte after the header and run on without gaps: tensors of 16
    // and 8 bytes get [0, 16] and [16, 24].
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        // Indexed by the numeric value of the DType, so this list must keep the enumeration's
        // order and cover each type that is written.
        static const char* names[] = {"F32", "F16", "BF16", "I32", "U32", "U8", "BOOL"};
        header[t.name] = {
            {"dtype", names[int(t.dtype)]}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes.size()}}};
        offset += t.bytes.size();
    }
    std::string text = header.dump();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw ModelFormatError("cannot write " + path.string());
    std::uint64_t n = text.size();
    std::uint8_t length[8];
    // Lowest byte first, the order readLittle64() expects.
    for (int i = 0; i < 8; ++i) length[i] = std::uint8_t(n >> (8 * i));
    out.write(reinterpret_cast<const char*>(length), 8);
    out.write(text.data(), std::streamsize(text.size()));
    for (const auto& t : tensors)
        out.write(reinterpret_cast<const char*>(t.bytes.data()), std::streamsize(t.bytes.size()));
    if (!out) throw ModelFormatError("cannot write " + path.string());
}

// The store keeps pointers to the views inside each file's map. They hold because the store shares
// ownership of the files and map entries do not move when the store itself is moved.
WeightStore WeightStore::fromFiles(std::vector<std::shared_ptr<SafetensorsFile>> files) {
    WeightStore store;
    store.files_ = std::move(files);
    for (const auto& file : store.files_)
        for (const auto& [name, view] : file->tensors()) {
            // A name found in two files is an error, since either copy could be the right one and
            // the later would silently replace the earlier.
            if (store.tensors_.count(name))
                throw ModelFormatError(shownTensor(name) + " appears in more than one weight file");
            store.tensors_[name] = &view;
        }
    return store;
}

WeightStore WeightStore::openFolder(const std::filesystem::path& folder, bool populate) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw ModelFormatError("model folder " + folder.string() + " does not exist");
    std::vector<fs::path> paths;
    fs::path index = folder / "model.safetensors.index.json";
    if (fs::exists(index, ec)) {
        // An index that exists but cannot be read becomes an empty text, which fails to parse and
        // is reported as invalid JSON.
        const std::string text = readWholeFile(index, ec).value_or("");
        nlohmann::json json;
        try {
            json = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            throw ModelFormatError("model.safetensors.index.json is not valid JSON (at " +
                                   ErrorText::jsonPosition(text, e) + ")");
        }
        if (!json.is_object() || !json.contains("weight_map") || !json["weight_map"].is_object())
            throw ModelFormatError("model.safetensors.index.json has no weight_map");
        // Many tensors share a shard; the set keeps each file name once, so no shard is opened
        // twice.
        std::set<std::string> names;
        for (auto& [tensor, file] : json["weight_map"].items()) {
            if (!file.is_string())
                throw ModelFormatError("model.safetensors.index.json maps " + shownTensor(tensor) +
                                       " to a value that is not a file name");
            names.insert(file.get<std::string>());
        }
        bool allPresent = !names.empty();
        for (const auto& name : names) {
            // Shard names come from the file; never let them leave the folder.
            fs::path p(name);
            // Only a bare file name equals its own filename(): "sub/a.safetensors" yields
            // "a.safetensors" and is refused.
            if (p.is_absolute() || p.filename() != p || name == "." || name == "..")
                throw ModelFormatError("model.safetensors.index.json names a shard " +
                                       ErrorText::shown(name, "(a name not shown)") + " outside the model folder");
            if (!fs::exists(folder / p, ec)) allPresent = false;
        }
        // If one listed shard is missing, the index is dropped as a whole and the folder scan
        // below decides, instead of loading part of the list.
        if (allPresent)
            for (const auto& name : names) paths.push_back(folder / name);
    }
    if (paths.empty()) {
        std::vector<fs::path> model, weight, any;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".safetensors") continue;
            any.push_back(entry.path());
            if (name.rfind("model", 0) == 0) model.push_back(entry.path());
            if (name.rfind("weight", 0) == 0) weight.push_back(entry.path());
        }
        // The first group with a match wins and the others are ignored: with model-1.safetensors
        // and extra.safetensors present, only model-1.safetensors is loaded.
        paths = !model.empty() ? model : !weight.empty() ? weight : any;
        // Directory order is unspecified; sorting makes the order of files() repeatable.
        std::sort(paths.begin(), paths.end());
    }
    if (paths.empty()) throw ModelFormatError("model folder " + folder.string() + " holds no .safetensors weights");
    std::vector<std::shared_ptr<SafetensorsFile>> files;
    for (const auto& p : paths) files.push_back(SafetensorsFile::open(p, populate));
    return fromFiles(std::move(files));
}

// Null when the name is absent. The pointer belongs to the file and lasts as long as that file is
// held.
const TensorView* WeightStore::find(const std::string& name) const {
    auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : found->second;
}

const TensorView& WeightStore::tensor(const std::string& name) const {
    const TensorView* view = find(name);
    if (!view) throw ModelFormatError("the weights lack the tensor '" + name + "'");
    return *view;
}

// Adds up the tensors' stored sizes, without headers and regardless of which pages have been
// released.
std::uint64_t WeightStore::totalBytes() const {
    std::uint64_t total = 0;
    for (const auto& [name, view] : tensors_) total += view->byteCount;
    return total;
}

}  // namespace murvel
