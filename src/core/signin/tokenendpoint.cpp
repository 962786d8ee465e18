#include "signin/tokenendpoint.h"

#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <thread>
#include <utility>
#include <vector>

#include "base/textutil.h"
#include "base/trace.h"
#include "mail/mimecoding.h"

namespace vr {

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

struct TCurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(char* s) const { curl_free(s); }
};

// Tokens go only over TLS; plain HTTP is taken for a provider on this machine (tests, local proxies).
bool SafeEndpoint(const std::string& url) {
    const std::string u = LowerAscii(url);
    return u.starts_with("https://") || u.starts_with("http://127.0.0.1:") ||
           u.starts_with("http://127.0.0.1/") || u.starts_with("http://localhost:") ||
           u.starts_with("http://localhost/") || u.starts_with("http://[::1]");
}

std::string Escaped(CURL* curl, const std::string& text) {
    std::unique_ptr<char, TCurlFree> e(curl_easy_escape(curl, text.data(), static_cast<int>(text.size())));
    return e ? std::string(e.get()) : std::string();
}

std::string FormOf(CURL* curl, const TFields& fields) {
    std::string form;
    for (const auto& [name, value] : fields) {
        if (value.empty())
            continue;
        if (!form.empty())
            form += '&';
        form += name + "=" + Escaped(curl, value);
    }
    return form;
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto& body = *static_cast<std::string*>(out);
    if (body.size() > 1024 * 1024) // no token answer is this long
        return 0;
    body.append(data, size * count);
    return size * count;
}

// POSTs the form and reads the JSON answer. False with `message` set when no JSON object came back;
// an OAuth error answer is a JSON object and returns true with its status.
bool PostForm(const std::string& url, const TFields& fields, long& status, nlohmann::json& answer,
              std::string& message) {
    if (url.empty()) {
        message = "The provider's endpoint is not set";
        return false;
    }
    if (!SafeEndpoint(url)) {
        message = "The endpoint " + url + " does not use HTTPS; tokens are sent only over HTTPS";
        return false;
    }
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, TCurlFree> curl(ready ? curl_easy_init() : nullptr);
    if (!curl) {
        message = "libcurl could not start";
        return false;
    }
    const std::string form = FormOf(curl.get(), fields);
    std::string body;
    char curlError[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Vostrel");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The form holds secrets: only the endpoint is traced.
    Trace("OAuth > POST " + url);
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        message = "The provider at " + url + " could not be reached: " +
                  (curlError[0] ? std::string(curlError) : std::string(curl_easy_strerror(result)));
        return false;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    Trace("OAuth < HTTP " + std::to_string(status));
    answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) {
        message =
            "The provider at " + url + " answered HTTP " + std::to_string(status) + " without a JSON object";
        return false;
    }
    return true;
}

std::string TextOf(const nlohmann::json& j, const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t NumberOf(const nlohmann::json& j, const char* name, std::int64_t fallback) {
    const auto it = j.find(name);
    if (it == j.end())
        return fallback;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_string()) // some providers send numbers as text
        return std::atoll(it->get<std::string>().c_str());
    return fallback;
}

TTokenReply AskToken(const TOAuthProvider& provider, TFields fields) {
    fields.emplace_back("client_id", provider.clientId);
    fields.emplace_back("client_secret", provider.clientSecret);
    TTokenReply reply;
    long status = 0;
    nlohmann::json answer;
    if (!PostForm(provider.tokenUrl, fields, status, answer, reply.message))
        return reply;
    reply.grant.accessToken = TextOf(answer, "access_token");
    reply.grant.refreshToken = TextOf(answer, "refresh_token");
    reply.grant.expiresIn = NumberOf(answer, "expires_in", 0);
    if (status / 100 == 2 && !reply.grant.accessToken.empty()) {
        reply.ok = true;
        return reply;
    }
    reply.error = TextOf(answer, "error");
    reply.message = reply.error.empty()
                        ? "The provider answered HTTP " + std::to_string(status) + " without a token"
                        : TokenErrorWords(reply.error, TextOf(answer, "error_description"));
    reply.grant = {};
    return reply;
}

std::string Base64Url(std::string_view bytes) {
    std::string s = EncodeBase64(bytes);
    for (char& ch : s)
        ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

std::string RandomText(std::size_t bytes) {
    std::string b(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("no random bytes");
    return Base64Url(b);
}

} // namespace

std::string TokenErrorWords(const std::string& error, const std::string& description) {
    std::string words;
    if (error == "invalid_grant")
        words = "The sign-in is no longer valid (it expired or was revoked); sign in again";
    else if (error == "invalid_client" || error == "unauthorized_client")
        words = "The provider does not accept the client ID (or secret); check the app registration";
    else if (error == "access_denied")
        words = "The sign-in was refused in the browser";
    else if (error == "expired_token")
        words = "The code was not confirmed in time; start the sign-in again";
    else if (error == "invalid_scope")
        words = "The provider does not grant the asked mail access (scope)";
    else
        words = "The provider refused the request (" + error + ")";
    if (!description.empty())
        words += ": " + description;
    return words;
}

TTokenReply RefreshAccessToken(const TOAuthProvider& provider, const std::string& refreshToken) {
    return AskToken(provider, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
}

TTokenReply ExchangeAuthorizationCode(const TOAuthProvider& provider, const std::string& code,
                                      const std::string& redirectUri, const std::string& codeVerifier) {
    return AskToken(provider, {{"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", redirectUri},
                               {"code_verifier", codeVerifier}});
}

bool StartDeviceAuthorization(const TOAuthProvider& provider, TDeviceAuthorization& device,
                              std::string& error) {
    if (provider.deviceUrl.empty()) {
        error = "The provider " + provider.name + " has no device authorization endpoint";
        return false;
    }
    long status = 0;
    nlohmann::json answer;
    if (!PostForm(provider.deviceUrl,
                  {{"client_id", provider.clientId},
                   {"client_secret", provider.clientSecret},
                   {"scope", provider.scope}},
                  status, answer, error))
        return false;
    device.deviceCode = TextOf(answer, "device_code");
    device.userCode = TextOf(answer, "user_code");
    device.verificationUri = TextOf(answer, "verification_uri");
    if (device.verificationUri.empty()) // Google's older name
        device.verificationUri = TextOf(answer, "verification_url");
    device.verificationUriComplete = TextOf(answer, "verification_uri_complete");
    device.interval = static_cast<int>(NumberOf(answer, "interval", 5));
    device.expiresIn = NumberOf(answer, "expires_in", 1800);
    if (status / 100 == 2 && !device.deviceCode.empty() && !device.userCode.empty() &&
        !device.verificationUri.empty())
        return true;
    const std::string code = TextOf(answer, "error");
    error = code.empty() ? "The provider answered HTTP " + std::to_string(status) + " without a device code"
                         : TokenErrorWords(code, TextOf(answer, "error_description"));
    return false;
}

TTokenReply AwaitDeviceApproval(const TOAuthProvider& provider, const TDeviceAuthorization& device,
                                const TStopAsk& stopped) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(device.expiresIn > 0 ? device.expiresIn : 1800);
    auto interval = seconds(std::max(1, device.interval));
    for (;;) {
        for (const auto until = steady_clock::now() + interval; steady_clock::now() < until;) {
            if (stopped && stopped())
                return {false, "stopped", "The sign-in was stopped", {}};
            std::this_thread::sleep_for(milliseconds(100));
        }
        TTokenReply reply =
            AskToken(provider, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                {"device_code", device.deviceCode}});
        if (reply.error == "slow_down")
            interval += seconds(5);
        else if (reply.error != "authorization_pending")
            return reply;
        if (steady_clock::now() >= deadline)
            return {false, "expired_token", TokenErrorWords("expired_token", ""), {}};
    }
}

std::string MakeCodeVerifier() {
    return RandomText(32);
}

std::string CodeChallengeOf(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string MakeState() {
    return RandomText(16);
}

std::string AuthorizationUrl(const TOAuthProvider& provider, const std::string& redirectUri,
                             const std::string& state, const std::string& codeChallenge,
                             const std::string& loginHint) {
    std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
    const TFields fields = {{"response_type", "code"},
                            {"client_id", provider.clientId},
                            {"redirect_uri", redirectUri},
                            {"scope", provider.scope},
                            {"state", state},
                            {"code_challenge", codeChallenge},
                            {"code_challenge_method", "S256"},
                            {"login_hint", loginHint},
                            // Google gives a refresh token only with these.
                            {"access_type", provider.name == "google" ? "offline" : ""},
                            {"prompt", provider.name == "google" ? "consent" : ""}};
    const char joint = provider.authorizeUrl.find('?') == std::string::npos ? '?' : '&';
    return provider.authorizeUrl + joint + FormOf(curl.get(), fields);
}

} // namespace vr
