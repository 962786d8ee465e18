/*
 * Runs the Python authorization server as a child process and talks to it over HTTP with libcurl.
 * The constructor returns only after the child has printed its port, which then goes into the URLs
 * built here; the destructor stops the child. Form posts and plain gets share one transfer
 * routine, which turns a failed transfer into an empty body, and a statistic read from such a body
 * comes out as -1.
 */
#include "authserver.h"

#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace vr::test {

namespace {

// libcurl may call this several times for one body, so it appends. Returning any other count than
// the one received would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Without a form this is a GET. Redirects are not followed, so that the caller can look at their
// target. The status and location are written only after a successful transfer, so callers should
// initialise them.
std::string Perform(const std::string& url, const std::string* form, long* status, std::string* location) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    if (form)
        curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, form->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(curl.get()) != CURLE_OK)
        return {};
    if (status)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, status);
    if (location) {
        // The pointer belongs to the curl handle and is null when there is no redirect, so the
        // text is copied before the handle goes.
        char* to = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &to);
        *location = to ? to : "";
    }
    return body;
}

} // namespace

TAuthServer::TAuthServer(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"python3",
                                     std::string(VOSTREL_SOURCE_DIR) + "/tests/support/authserver.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // execvp takes an array of writable pointers closed by a null one; these point into the
        // child's own copy of argv.
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execvp("python3", raw.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::unique_ptr<FILE, decltype(&std::fclose)> in(::fdopen(out[0], "r"), std::fclose);
    // Blocks until the child prints its port. The parent has closed its write end, so a child that
    // dies early gives end of file here and not an endless wait.
    if (!in || std::fscanf(in.get(), "%d", &port_) != 1 || port_ <= 0)
        throw std::runtime_error("the test authorization server did not start");
}

TAuthServer::~TAuthServer() {
    // With -1, kill would signal every process it may reach. The wait collects the child so that
    // no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string TAuthServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

TOAuthProvider TAuthServer::Provider() const {
    TOAuthProvider p;
    // The preset fills the fields first; those that must point at this server are overwritten
    // after it.
    PresetProvider("custom", p);
    p.authorizeUrl = Url("/authorize");
    p.deviceUrl = Url("/device");
    p.tokenUrl = Url("/token");
    p.scope = "mail";
    p.clientId = "vostrel-test";
    return p;
}

std::string TAuthServer::Post(const std::string& path, const std::map<std::string, std::string>& form,
                              long* status, std::string* location) const {
    std::string text;
    // Only the values are percent-encoded, so keys must be plain. The map sorts the fields: a = "x
    // y" and b = "1" become a=x%20y&b=1.
    for (const auto& [k, v] : form) {
        std::unique_ptr<char, decltype(&curl_free)> e(curl_easy_escape(nullptr, v.c_str(), 0), curl_free);
        text += (text.empty() ? "" : "&") + k + "=" + e.get();
    }
    return Perform(Url(path), &text, status, location);
}

std::string TAuthServer::Get(const std::string& url, long* status, std::string* location) const {
    return Perform(url, nullptr, status, location);
}

int TAuthServer::Stat(const std::string& name) const {
    const auto j = nlohmann::json::parse(Get(Url("/control/stats")), nullptr, false);
    // Parsing with exceptions off yields a discarded value for bad or empty text; that is no
    // object, so the result is -1.
    return j.is_object() && j.contains(name) ? j[name].get<int>() : -1;
}

} // namespace vr::test
