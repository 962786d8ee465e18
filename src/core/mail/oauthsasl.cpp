/*
 * Builds and reads the messages of a sign-in with a bearer token. The mechanism
 * PickBearerMechanism chooses from the server's words decides the form of the first message and of
 * the answer to an error. The builders return raw bytes for the caller to encode, while
 * BearerErrorText takes the challenge still in Base64.
 */
#include "mail/oauthsasl.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mail/mimecoding.h"

namespace vr {

namespace {

// RFC 7628 names the user in a GS2 header, where ',' and '=' must be escaped.
std::string Gs2Name(const std::string& name) {
    // '=' is escaped as well because it begins an escape: "a,b=c" becomes "a=2Cb=3Dc".
    std::string out;
    for (const char c : name) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

std::string StatusWords(const std::string& status) {
    // Google answers with HTTP codes in "status", RFC 7628 servers with RFC 6750 error codes.
    if (status == "invalid_token" || status == "401")
        return "the access token is not valid or has expired; sign in again if renewing it does not help";
    if (status == "insufficient_scope" || status == "403")
        return "the access token does not grant mail access (its scope is too narrow); sign in again and "
               "allow mail access";
    if (status == "invalid_request" || status == "400")
        return "the server could not read the sign-in request";
    return "the server refused the access token (" + status + ")";
}

} // namespace

TBearerMechanism PickBearerMechanism(const std::vector<std::string>& offered) {
    const auto has = [&](const char* name) {
        return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    if (has("OAUTHBEARER"))
        return TBearerMechanism::OAuthBearer;
    if (has("XOAUTH2"))
        return TBearerMechanism::XOAuth2;
    return TBearerMechanism::None;
}

const char* BearerMechanismName(TBearerMechanism mechanism) {
    switch (mechanism) {
    case TBearerMechanism::OAuthBearer:
        return "OAUTHBEARER";
    case TBearerMechanism::XOAuth2:
        return "XOAUTH2";
    case TBearerMechanism::None:
        break;
    }
    return "";
}

std::string BearerInitialResponse(TBearerMechanism mechanism, const std::string& userName,
                                  const std::string& host, int port, const std::string& token) {
    // ^A ends each field and a second one ends the message. The literal is split before "auth"
    // because a hex escape takes in every hex digit after it, and 'a' is one.
    if (mechanism == TBearerMechanism::XOAuth2)
        return "user=" + userName +
               "\x01"
               "auth=Bearer " +
               token + "\x01\x01";
    // Every mechanism but XOAuth2 gets this form, None too, so the caller must rule out None
    // first. The comma after the name closes the GS2 header.
    return "n,a=" + Gs2Name(userName) +
           ",\x01"
           "host=" +
           host +
           "\x01"
           "port=" +
           std::to_string(port) +
           "\x01"
           "auth=Bearer " +
           token + "\x01\x01";
}

std::string BearerErrorAcknowledgement(TBearerMechanism mechanism) {
    return mechanism == TBearerMechanism::OAuthBearer ? std::string("\x01") : std::string();
}

std::string BearerErrorText(const std::string& challengeBase64) {
    const std::string text = DecodeBase64(challengeBase64);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and so takes the raw-text path below.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("status"))
        return text.empty() ? std::string("the server refused the access token") : text;
    const auto& status = json["status"];
    // A status sent as the number 401 is dumped to its digits and finds the same words as the
    // string "401".
    std::string words = StatusWords(status.is_string() ? status.get<std::string>() : status.dump());
    if (const auto scope = json.find("scope");
        scope != json.end() && scope->is_string() && !scope->get<std::string>().empty())
        words += " (the server asks for the scope \"" + scope->get<std::string>() + "\")";
    return words;
}

} // namespace vr
