/*
 * Keeps binary secrets in the session's Secret Service through libsecret's blocking calls. Lookup,
 * add and remove share one schema and the same two attributes, so what one of them stores the
 * others can find. Each call passes a GError that starts out null, and one that comes back set is
 * turned into a StoreError. In the lookup, the GLib objects that must survive a possible throw sit
 * in owning wrappers, while a SecretValue is released by hand on each path.
 */
#include "MurvelStore/SecretStoring.hpp"
#include "MurvelStore/StoreError.hpp"

#include "MurvelCore/Version.hpp"

#include <libsecret/secret.h>

#include <string>

namespace murvel {
namespace {

// The header gives these codes as plain numbers without including libsecret; the build stops here
// if the library's own values differ.
static_assert(secretLockedStatus == SECRET_ERROR_IS_LOCKED);
static_assert(secretMissingStatus == SECRET_ERROR_NO_SUCH_OBJECT);

constexpr const char* kContentType = "application/octet-stream";

const SecretSchema& schema() {
    // Items are matched on service and account alone, as a keychain item would be.
    static const std::string name = std::string(kApplicationIdentifier) + ".StoreKey";
    // The schema stores only the pointer from c_str(), so the name has to be static as well and be
    // built first. The attribute with a null name ends the list.
    static const SecretSchema value = {name.c_str(),
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return value;
}

// Takes ownership of the error. Code and message are copied out first, because g_error_free
// releases the text they are read from.
[[noreturn]] void throwError(GError* error) {
    const int code = error->code;
    const std::string message = error->message != nullptr ? error->message : "";
    g_error_free(error);
    throw StoreError::secretStore(code, message);
}

// Releases a C pointer at the end of the scope, also when an exception leaves it. Null is skipped,
// since a failed call returns null and g_object_unref does not accept it. Copying is deleted
// because two owners would release the same pointer twice.
template <typename T, void (*Free)(T*)>
struct Owned {
    T* pointer = nullptr;
    Owned() = default;
    explicit Owned(T* p) : pointer(p) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (pointer != nullptr) Free(pointer);
    }
};

void unrefObject(GObject* object) {
    g_object_unref(object);
}
// Drops the reference to each item along with the list nodes; freeing the nodes alone would leak
// the items.
void unrefItems(GList* list) {
    g_list_free_full(list, g_object_unref);
}

class LibsecretStore final : public SecretStoring {
public:
    std::optional<Bytes> lookup(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        Owned<GObject, unrefObject> secretService(
            G_OBJECT(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error)));
        if (error != nullptr) throwError(error);

        Owned<GHashTable, g_hash_table_unref> attributes(
            secret_attributes_build(&schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
        // Asking to unlock lets a desktop prompt for the keyring password; where no
        // prompt can be shown the item simply stays locked and is reported below.
        Owned<GList, unrefItems> items(secret_service_search_sync(
            SECRET_SERVICE(secretService.pointer), &schema(), attributes.pointer,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK), nullptr, &error));
        if (error != nullptr) throwError(error);
        // The error has to be tested before this. A failed search returns null too, and taking it
        // for "no such secret" would lead a key provider to create a new key over the existing
        // one.
        if (items.pointer == nullptr) return std::nullopt;

        // Without SECRET_SEARCH_ALL the search returns at most one item, so the first is the whole
        // result.
        auto* item = SECRET_ITEM(items.pointer->data);
        SecretValue* value = secret_item_get_secret(item);
        // A locked item is an error and not an empty result, because the secret does exist. The
        // value is released before the throw, which skips the release further down.
        if (value == nullptr || secret_item_get_locked(item)) {
            if (value != nullptr) secret_value_unref(value);
            throw StoreError::secretStore(secretLockedStatus,
                                          "the keyring that holds the personal store key is locked");
        }
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
        // The bytes belong to the value, so they are copied before it is released. The length
        // comes from libsecret, as a binary secret may contain zero bytes.
        Bytes secret(bytes, bytes + length);
        secret_value_unref(value);
        return secret;
    }

    void add(const std::string& service, const std::string& account, const std::string& label,
             std::span<const std::uint8_t> secret) override {
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), kContentType);
        GError* error = nullptr;
        // An item with the same service and account in the default collection is updated, not
        // duplicated.
        secret_password_store_binary_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", service.c_str(), "account", account.c_str(), nullptr);
        // Released before the error check, so that both outcomes free it.
        secret_value_unref(value);
        if (error != nullptr) throwError(error);
    }

    void remove(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        // False without an error means nothing matched, which is fine.
        secret_password_clear_sync(&schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                   nullptr);
        if (error != nullptr) throwError(error);
    }
};

}  // namespace

std::shared_ptr<SecretStoring> secretServiceStore() {
    static const std::shared_ptr<SecretStoring> shared = std::make_shared<LibsecretStore>();
    return shared;
}

}  // namespace murvel
