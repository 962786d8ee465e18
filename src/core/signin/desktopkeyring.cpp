/*
 * Saves, finds and clears secrets through libsecret's blocking calls. A secret is addressed by
 * three attributes, application, account and kind, and the calls must pass the same ones that the
 * schema declares, or a stored secret is not found again. Each call receives its failure as a
 * GError, which is owned at once so that every return frees it.
 */
#include "signin/desktopkeyring.h"

#include <libsecret/secret.h>
#include <memory>

namespace vr {

namespace {

const SecretSchema* Schema() {
    // Static, so the pointer given to libsecret stays valid. The null name ends the attribute
    // list. With SECRET_SCHEMA_NONE the schema name is matched as well, so renaming it would hide
    // the secrets already stored.
    static const SecretSchema schema = {"org.vostrel.Secret",
                                        SECRET_SCHEMA_NONE,
                                        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// unique_ptr calls its deleter only for a non-null pointer, so g_error_free does not get null.
struct TErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

std::string Why(GError* e) {
    // Copes with a null error, as a store call that returns false without setting one also ends
    // here.
    return "The desktop keyring (Secret Service) is not available: " +
           std::string(e && e->message ? e->message : "no reason given");
}

} // namespace

bool TDesktopKeyring::Keep(const std::string& account, const std::string& kind, const std::string& secret,
                           std::string& error) {
    GError* raw = nullptr;
    // The label is what keyring programs show to the user; lookups go by the attributes.
    const std::string label = "Vostrel " + kind + " of " + account;
    // Storing under attributes that already exist replaces the old secret. The attribute pairs are
    // variadic and need the closing nullptr.
    const gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   secret.c_str(), nullptr, &raw, "application", "vostrel",
                                                   "account", account.c_str(), "kind", kind.c_str(), nullptr);
    std::unique_ptr<GError, TErrorFree> e(raw);
    if (ok && !e)
        return true;
    error = Why(e.get());
    return false;
}

std::optional<std::string> TDesktopKeyring::Find(const std::string& account, const std::string& kind,
                                                 std::string& error) {
    GError* raw = nullptr;
    gchar* found = secret_password_lookup_sync(Schema(), nullptr, &raw, "application", "vostrel", "account",
                                               account.c_str(), "kind", kind.c_str(), nullptr);
    std::unique_ptr<GError, TErrorFree> e(raw);
    if (e) {
        error = Why(e.get());
        return std::nullopt;
    }
    // No error and no result means that there is no such secret. `error` stays untouched, which
    // lets the caller tell this from a keyring out of reach.
    if (!found)
        return std::nullopt;
    std::string secret(found);
    // The buffer belongs to libsecret and has to go back through its own free function, after the
    // copy is made.
    secret_password_free(found);
    return secret;
}

bool TDesktopKeyring::Remove(const std::string& account, const std::string& kind) {
    GError* raw = nullptr;
    // The returned flag is also false when nothing matched, so success is judged by the error
    // alone: removing an absent secret returns true.
    secret_password_clear_sync(Schema(), nullptr, &raw, "application", "vostrel", "account", account.c_str(),
                               "kind", kind.c_str(), nullptr);
    std::unique_ptr<GError, TErrorFree> e(raw);
    return !e;
}

} // namespace vr
