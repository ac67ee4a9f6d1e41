#include "agent/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace pavix::agent {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only a 200 reply's body is ever used whole; of any other status the agent
// reports at most the first 512 bytes, so a peer streaming a large error body
// cannot grow the agent's memory. Stopping the transfer there is reported as
// a broken-off body, and the status and the bytes kept still decide.
constexpr size_t kErrorBodyKeep = 512;

struct Sink {
    CURL* curl;
    std::string* body;
    size_t limit;
    bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        size_t room = kErrorBodyKeep > sink->body->size() ? kErrorBodyKeep - sink->body->size() : 0;
        sink->body->append(data, std::min(n, room));
        return n <= room ? n : 0;
    }
    if (n > sink->limit - sink->body->size()) {
        sink->tooLarge = true;
        return 0;
    }
    // An announced length is reserved at once: growing by doubling would
    // hold up to three times the body while it is copied.
    if (sink->body->empty()) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
            static_cast<uint64_t>(length) <= sink->limit)
            sink->body->reserve(static_cast<size_t>(length));
    }
    sink->body->append(data, n);
    return n;
}

// "GET" -> "Get": the operation as it appears at the front of an error text.
std::string operationName(std::string_view method) {
    std::string op(method);
    for (size_t i = 1; i < op.size(); ++i)
        op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    return op;
}

// The scheme of an absolute URL in lower case, or "" when it has none.
std::string urlScheme(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return "";
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return "";
        c = static_cast<char>(std::tolower(u));
    }
    return std::isalpha(static_cast<unsigned char>(scheme[0])) ? scheme : "";
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

std::string describeSize(size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MB";
    return std::to_string(bytes) + " bytes";
}

std::string redactURL(std::string_view url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(start + at);
    return out;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    globalInit();
    handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : timeout_(other.timeout_), maxBody_(other.maxBody_), handle_(other.handle_) {
    other.handle_ = nullptr;
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
        timeout_ = other.timeout_;
        maxBody_ = other.maxBody_;
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
    std::string where = operationName(req.method) + " \"" + redactURL(req.url) + "\": ";
    CURL* curl = static_cast<CURL*>(handle_);
    if (!curl) return fail(where + "HTTP client could not be created");
    // libcurl guesses a scheme for an address without one; the agent never
    // guesses whether to speak TLS to its control plane.
    if (std::string scheme = urlScheme(req.url); scheme != "http" && scheme != "https")
        return fail(where + "unsupported protocol scheme \"" + scheme + "\"");

    // Reset keeps the connection cache; every option is set afresh below.
    curl_easy_reset(curl);
    HttpResponse resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    for (const auto& h : req.headers) headers.list = curl_slist_append(headers.list, h.c_str());
    // A body of our own is never sent in chunks or announced with 100-continue.
    headers.list = curl_slist_append(headers.list, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    Sink sink{curl, &resp.body, maxBody_};
    // Refuses a larger announced length before any byte is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody_));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    if (req.direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");

    if (req.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    CURLcode rc = curl_easy_perform(curl);
    // Leave no pointer to this call's stack behind in the reused handle.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        std::string().swap(resp.body);
        return fail(where + "reply body larger than the limit of " + describeSize(maxBody_) + "; refused");
    }
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // A reply whose final status arrived is a reply even if its body broke
        // off: the caller judges the status and reads what came.
        if (resp.status >= 200) {
            resp.bodyError = where + detail;
            return resp;
        }
        return fail(where + detail);
    }
    return resp;
}

}  // namespace pavix::agent
