// The personal store's sealed files: any bytes in an entry's file, and boxes
// sealed under the store's key and then altered.

#include "Fuzz/FuzzSupport.hpp"
#include "MurvelStore/AesGcm.hpp"
#include "MurvelStore/FileEncryptedStore.hpp"
#include "MurvelStore/MemoryKeyProvider.hpp"
#include "MurvelStore/StoreError.hpp"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murvel;
    static const SymmetricKey key = [] {
        std::array<std::uint8_t, SymmetricKey::size> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        return *SymmetricKey::fromBytes(bytes);
    }();
    static FileEncryptedStore store(fuzz::scratchFolder() / "store", std::make_shared<MemoryKeyProvider>(key));

    FuzzedDataProvider input(data, size);
    const std::string entry = input.ConsumeRandomLengthString(32);
    const bool sealFirst = input.ConsumeBool();
    const std::size_t flip = input.ConsumeIntegral<std::uint16_t>();
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    Bytes file(bytes.begin(), bytes.end());
    if (sealFirst) {
        // A well-formed box, one bit of it changed unless the index lies past its end.
        const std::vector<std::uint8_t> aad(entry.begin(), entry.end());
        file = AesGcm::seal(key, file, aad);
        if (flip / 8 < file.size()) file[flip / 8] ^= static_cast<std::uint8_t>(1u << (flip % 8));
    }
    {
        std::ofstream out(store.entryPath(entry), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    try {
        const auto value = store.read(entry);
        // Only the untouched box opens, and to what was sealed.
        if (value && (!sealFirst || flip / 8 < file.size() || *value != Bytes(bytes.begin(), bytes.end()))) {
            __builtin_trap();
        }
    } catch (const StoreError&) {
    }
    (void)AesGcm::open(key, file, {});
    return 0;
}
