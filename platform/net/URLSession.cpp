#include "platform/net/URLSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "platform/foundation/Directories.h"
#include "platform/foundation/Identifiers.h"

namespace platform::net {

namespace {

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

URLError::Code codeFor(CURLcode result) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            return URLError::Code::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLError::Code::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return URLError::Code::cannotConnectToHost;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return URLError::Code::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return URLError::Code::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return URLError::Code::serverCertificateUntrusted;
        case CURLE_URL_MALFORMAT:
            return URLError::Code::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError::Code::unsupportedURL;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLError::Code::httpTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
            return URLError::Code::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLError::Code::cancelled;
        default:
            return URLError::Code::unknown;
    }
}

std::string trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end &&
           (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r' || text[begin] == '\n'))
        ++begin;
    while (end > begin &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// The no_proxy list of the environment with the loopback names added, so local servers are always
// reached directly.
std::string noProxyList() {
    std::string list;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value && *value) {
            list = value;
            break;
        }
    }
    if (list == "*") return list;
    if (!list.empty()) list += ",";
    list += "localhost,127.0.0.1,::1";
    return list;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Limits longer than this many seconds (about 31 years, an infinity for "no limit" among them) are
// held to it: beyond it the nanoseconds of the clocks overflow, and the transfer would see its limit
// as past at once.
constexpr double kLongestLimit = 1e9;

// A limit in seconds that the clocks and libcurl's options can count; NaN counts as none (0).
double countableSeconds(double seconds) {
    return std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kLongestLimit);
}

// "scheme://host:port": the connections of one host.
std::string originOf(const URL& url) {
    const int port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
    return url.scheme() + "://" + url.host() + ":" + std::to_string(port);
}

}  // namespace

// The open connections of a session. Each transfer runs on a channel (an easy handle and the multi
// handle whose connection cache holds its connection); a finished channel waits here for the next
// transfer to the same host. DNS answers and TLS sessions are shared by every channel.
struct ConnectionPool {
    struct Channel {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
        std::string origin;
        std::chrono::steady_clock::time_point idleSince;
    };

    explicit ConnectionPool(const URLSessionConfiguration& configuration)
        : perHost(std::max(1, configuration.httpMaximumConnectionsPerHost)),
          idleLimit(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(countableSeconds(configuration.connectionIdleTimeout)))) {
        ensureCurlInitialised();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionPool::lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlockShare);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~ConnectionPool() {
        for (auto& channel : idle) close(channel);
        curl_share_cleanup(share);
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A channel for `origin` once fewer than perHost transfers to it are in flight: an open one when
    // a young enough one waits, a new one otherwise. Nothing when `cancelled` became true meanwhile.
    std::optional<Channel> acquire(const std::string& origin, const std::atomic<bool>& cancelled) {
        std::vector<Channel> expired;
        std::optional<Channel> channel;
        {
            std::unique_lock lock(mutex);
            freed.wait(lock, [&] { return cancelled.load() || busy[origin] < perHost; });
            if (cancelled) return std::nullopt;
            ++busy[origin];
            const auto now = std::chrono::steady_clock::now();
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - it->idleSince >= idleLimit) {
                    expired.push_back(*it);
                    it = idle.erase(it);
                } else if (!channel && it->origin == origin) {
                    channel = *it;
                    it = idle.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& old : expired) close(old);
        if (!channel) {
            channel = Channel{curl_easy_init(), curl_multi_init(), origin, {}};
            // One connection per channel is all it ever reuses.
            curl_multi_setopt(channel->multi, CURLMOPT_MAXCONNECTS, 1L);
        }
        curl_easy_reset(channel->easy);
        curl_easy_setopt(channel->easy, CURLOPT_SHARE, share);
        return channel;
    }

    // Gives the slot back; a channel whose transfer ended cleanly stays open for the next one.
    void release(Channel channel, bool keep) {
        {
            std::lock_guard lock(mutex);
            if (--busy[channel.origin] == 0) busy.erase(channel.origin);
            if (keep && idleLimit > std::chrono::steady_clock::duration::zero()) {
                const auto sameHost = std::count_if(
                    idle.begin(), idle.end(), [&](const Channel& c) { return c.origin == channel.origin; });
                if (sameHost < perHost) {
                    channel.idleSince = std::chrono::steady_clock::now();
                    idle.push_back(channel);
                    channel.easy = nullptr;
                }
            }
        }
        freed.notify_all();
        if (channel.easy) close(channel);
    }

    // Wakes transfers waiting for a slot so that a cancelled one can leave.
    void wake() {
        { std::lock_guard lock(mutex); }
        freed.notify_all();
    }

    static void close(Channel& channel) {
        curl_easy_cleanup(channel.easy);
        curl_multi_cleanup(channel.multi);
    }
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ConnectionPool*>(user)->shareLocks[lockIndex(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<ConnectionPool*>(user)->shareLocks[lockIndex(data)].unlock();
    }
    static std::size_t lockIndex(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return index < static_cast<std::size_t>(CURL_LOCK_DATA_LAST) ? index : 0;
    }

    const int perHost;
    const std::chrono::steady_clock::duration idleLimit;
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    std::mutex mutex;
    std::condition_variable freed;
    std::map<std::string, int> busy;
    std::vector<Channel> idle;
};

// The state of one request/response exchange (one hop of a possibly redirected transfer).
struct DataTask::Hop {
    DataTask* task = nullptr;
    bool followRedirects = true;
    // The address of this hop and whether its request carries a body: a body never follows a
    // redirect to another origin (a different host, port or scheme, http included), so what the user
    // sent cannot be forwarded elsewhere or downgraded to clear text.
    const URL* url = nullptr;
    bool carriesBody = false;
    HTTPURLResponse response;
    bool headersComplete = false;
    bool redirecting = false;
    bool delegateCancelled = false;
    // The idle limit: the transfer fails when neither header nor body bytes move for this long, in
    // either direction.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t seenDown = 0;
    curl_off_t seenUp = 0;
    bool idleExpired = false;

    static int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* hop = static_cast<Hop*>(user);
        const auto now = std::chrono::steady_clock::now();
        if (downloaded != hop->seenDown || uploaded != hop->seenUp) {
            hop->seenDown = downloaded;
            hop->seenUp = uploaded;
            hop->lastActivity = now;
            return 0;
        }
        if (now - hop->lastActivity < hop->idleLimit) return 0;
        hop->idleExpired = true;
        return 1;
    }

    // What the code called from libcurl throws (a delegate, an allocation) must not unwind through
    // libcurl's C frames, which would leave the transfer in its multi handle and the connection slot
    // taken for good: it is kept, the transfer stops, and run() throws it once all is cleaned up.
    std::exception_ptr thrown;

    template <typename Read>
    static size_t guarded(void* user, Read&& read) {
        try {
            return read();
        } catch (...) {
            static_cast<Hop*>(user)->thrown = std::current_exception();
            return 0;
        }
    }
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        return guarded(user, [&] { return readHeader(data, size, count, user); });
    }
    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        return guarded(user, [&] { return readBody(data, size, count, user); });
    }

    static size_t readHeader(char* data, size_t size, size_t count, void* user) {
        auto* hop = static_cast<Hop*>(user);
        const size_t length = size * count;
        if (hop->task->cancelled_) return 0;
        hop->lastActivity = std::chrono::steady_clock::now();
        // Past the blank line only trailers of a chunked body arrive here: the response was handed
        // on already, and they are no part of it.
        if (hop->headersComplete) return length;
        std::string_view line(data, length);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim (1xx) answer or the real one.
            hop->response.headers.clear();
            hop->response.expectedContentLength = -1;
            hop->headersComplete = false;
            const auto space = line.find(' ');
            hop->response.statusCode = space == std::string_view::npos
                                           ? 0
                                           : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            return length;
        }
        const std::string trimmed = trim(line);
        if (trimmed.empty()) {
            if (hop->response.statusCode >= 100 && hop->response.statusCode < 200) return length;
            hop->headersComplete = true;
            if (hop->followRedirects && isRedirect(hop->response.statusCode) &&
                hop->response.headers.contains("Location") && hop->mayFollow()) {
                hop->redirecting = true;
                // Its body is of no use, and a server could stall it or never end it: the exchange
                // ends here (run() takes the write error this gives for the redirect it is).
                return 0;
            }
            if (hop->task->delegate_ && hop->task->delegate_->didReceiveResponse(hop->response) ==
                                            DataTaskDelegate::ResponseDisposition::cancel) {
                hop->delegateCancelled = true;
                hop->task->cancelled_ = true;
                return 0;
            }
            return length;
        }
        const auto colon = trimmed.find(':');
        if (colon != std::string::npos) {
            std::string name = trimmed.substr(0, colon);
            std::string value = trim(std::string_view(trimmed).substr(colon + 1));
            if (HTTPHeaders::equalsIgnoringCase(name, "Content-Length")) {
                char* end = nullptr;
                const long long parsed = std::strtoll(value.c_str(), &end, 10);
                if (end && *end == '\0' && parsed >= 0) hop->response.expectedContentLength = parsed;
            }
            hop->response.headers.add(std::move(name), std::move(value));
        }
        return length;
    }

    bool mayFollow() const {
        if (!carriesBody || !url) return true;
        const auto next = url->resolve(*response.headers.value("Location"));
        return next && next->sameOrigin(*url);
    }

    static size_t readBody(char* data, size_t size, size_t count, void* user) {
        auto* hop = static_cast<Hop*>(user);
        const size_t length = size * count;
        if (hop->task->cancelled_) return 0;
        if (hop->task->delegate_) {
            hop->task->delegate_->didReceiveData(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
        }
        return hop->task->cancelled_ ? 0 : length;
    }
};

DataTask::DataTask(URLRequest request, URLSessionConfiguration configuration, DataTaskDelegate* delegate,
                   std::shared_ptr<ConnectionPool> pool)
    : request_(std::move(request)),
      configuration_(std::move(configuration)),
      delegate_(delegate),
      pool_(pool ? std::move(pool) : std::make_shared<ConnectionPool>(configuration_)) {}

DataTask::~DataTask() = default;

void DataTask::cancel() {
    cancelled_ = true;
    pool_->wake();
    std::lock_guard lock(wakeMutex_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

HTTPURLResponse DataTask::run() {
    ensureCurlInitialised();
    URL url = request_.url;
    std::string method = request_.httpMethod;
    HTTPHeaders headers = request_.headers;
    if (!url.isHTTP() || url.host().empty())
        throw URLError(URLError::Code::unsupportedURL, url.absoluteString());
    // libcurl writes the fields as they are: a line break would end one early and let the rest pass
    // for fields or a body of the caller's data, and a zero byte would cut it short unseen. Such a
    // request is refused before anything goes out; the value may be a credential, so it is not quoted.
    constexpr std::string_view breaks("\r\n\0", 3);
    for (const auto& [name, value] : headers.fields()) {
        if (name.find_first_of(breaks) != std::string::npos)
            throw URLError(URLError::Code::badURL, "a header field name holds a line break or a zero byte");
        if (value.find_first_of(breaks) != std::string::npos)
            throw URLError(URLError::Code::badURL,
                           "the value of header field " + name + " holds a line break or a zero byte");
    }

    for (int redirects = 0;; ++redirects) {
        if (cancelled_) throw URLError(URLError::Code::cancelled);
        Hop hop;
        hop.task = this;
        hop.response.url = url;
        hop.url = &url;
        hop.carriesBody = method == "POST";

        auto channel = pool_->acquire(originOf(url), cancelled_);
        if (!channel) throw URLError(URLError::Code::cancelled);
        CURL* easy = channel->easy;
        CURLM* multi = channel->multi;
        curl_slist* headerList = nullptr;
        for (const auto& [name, value] : headers.fields()) {
            const std::string field = value.empty() ? name + ";" : name + ": " + value;
            headerList = curl_slist_append(headerList, field.c_str());
        }
        // libcurl would otherwise add its own Accept header; keep requests as the caller built them.
        if (!headers.contains("Accept")) headerList = curl_slist_append(headerList, "Accept: */*");
        // No "Expect: 100-continue" round trip before a larger body.
        if (method == "POST" && !headers.contains("Expect"))
            headerList = curl_slist_append(headerList, "Expect:");

        const double idle = request_.timeoutInterval > 0 ? countableSeconds(request_.timeoutInterval) : 60.0;
        curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(idle * 1000)));
        // libcurl's own low-speed check averages over several seconds, so a request whose body went
        // out quickly would wait that much longer than asked; the idle limit is kept here instead.
        hop.idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(idle));
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
        if (configuration_.timeoutIntervalForResource > 0 &&
            configuration_.timeoutIntervalForResource < kLongestLimit) {
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::ceil(configuration_.timeoutIntervalForResource * 1000)));
        }
        if (method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request_.httpBody.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.httpBody.data());
        }
        std::string proxy;
        if (configuration_.connectionProxies) {
            const auto& endpoint = url.scheme() == "https" ? configuration_.connectionProxies->https
                                                           : configuration_.connectionProxies->http;
            if (endpoint && !url.isLoopback()) {
                // An IPv6 literal goes in brackets, or its own colons would read as the port's.
                const bool bare6 =
                    endpoint->host.find(':') != std::string::npos && endpoint->host.front() != '[';
                proxy = "http://" + (bare6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" +
                        std::to_string(endpoint->port);
            }
        }
        // An empty proxy also turns off the environment's, which the no_proxy list below spares only
        // for 127.0.0.1 of all 127.0.0.0/8.
        if (configuration_.connectionProxies || url.isLoopback())
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        const std::string noProxy = noProxyList();
        curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
        // curl's own reuse limit, in whole seconds, never longer than the session's.
        curl_easy_setopt(
            easy, CURLOPT_MAXAGE_CONN,
            static_cast<long>(std::floor(countableSeconds(configuration_.connectionIdleTimeout))));

        curl_multi_add_handle(multi, easy);
        {
            std::lock_guard lock(wakeMutex_);
            multi_ = multi;
        }
        CURLcode result = CURLE_OK;
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (cancelled_) break;
            // Short waits, so the idle limit is checked often enough to end on time.
            if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        {
            std::lock_guard lock(wakeMutex_);
            multi_ = nullptr;
        }
        char* effective = nullptr;
        long httpCode = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpCode);
        (void)effective;
        const char* curlMessage = curl_easy_strerror(result);
        curl_multi_remove_handle(multi, easy);
        // The easy handle must not point at the header list or the hop once they are gone.
        curl_easy_reset(easy);
        curl_slist_free_all(headerList);
        // A transfer that ended early may leave its connection mid-answer: only clean ends keep it.
        pool_->release(*channel, result == CURLE_OK && !cancelled_ && !hop.idleExpired && !hop.redirecting);

        if (hop.thrown) std::rethrow_exception(hop.thrown);
        if (hop.idleExpired && !cancelled_) throw URLError(URLError::Code::timedOut, "no data moved");
        if (cancelled_) throw URLError(URLError::Code::cancelled);
        const bool endedAtRedirect = hop.redirecting && result == CURLE_WRITE_ERROR;
        if (result != CURLE_OK && !endedAtRedirect) throw URLError(codeFor(result), curlMessage);
        if (hop.response.statusCode == 0) hop.response.statusCode = static_cast<int>(httpCode);

        if (hop.redirecting) {
            if (redirects + 1 > configuration_.maximumRedirects)
                throw URLError(URLError::Code::httpTooManyRedirects);
            auto next = url.resolve(*hop.response.headers.value("Location"));
            if (!next || !next->isHTTP())
                throw URLError(URLError::Code::badServerResponse, "bad redirect location");
            if (!next->sameOrigin(request_.url)) headers.remove("Authorization");
            if (hop.response.statusCode == 303 && method != "HEAD") method = "GET";
            url = *next;
            continue;
        }
        if (!hop.headersComplete) throw URLError(URLError::Code::badServerResponse);
        return hop.response;
    }
}

URLSession::URLSession(URLSessionConfiguration configuration)
    : configuration_(std::move(configuration)), pool_(std::make_shared<ConnectionPool>(configuration_)) {}

std::shared_ptr<DataTask> URLSession::dataTask(URLRequest request, DataTaskDelegate* delegate) const {
    return std::make_shared<DataTask>(std::move(request), configuration_, delegate, pool_);
}

namespace {

// Answers that end at the blank line after their fields, whatever Content-Length they carry: an
// interim 1xx, 204 No Content, and 304 Not Modified, whose length (like that of an answer to HEAD) is
// the one of the body a plain GET would get. libcurl reads no body for them either.
bool endsAtItsFields(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

class CollectingDelegate final : public DataTaskDelegate {
public:
    CollectingDelegate(std::size_t maxBodyBytes, bool headRequest)
        : maxBodyBytes(maxBodyBytes), headRequest(headRequest) {}
    ResponseDisposition didReceiveResponse(const HTTPURLResponse& response) override {
        // Only a body that follows can be too long: a bodyless answer's announced length is no
        // reason to refuse it.
        const bool bodyless = headRequest || endsAtItsFields(response.statusCode);
        if (!bodyless && response.expectedContentLength >= 0 &&
            static_cast<std::uint64_t>(response.expectedContentLength) > maxBodyBytes) {
            exceeded = true;
            return ResponseDisposition::cancel;
        }
        return ResponseDisposition::allow;
    }
    void didReceiveData(std::span<const std::uint8_t> bytes) override {
        if (exceeded) return;
        if (bytes.size() > maxBodyBytes - body.size()) {
            // Nothing past the limit is kept, whatever the server announced.
            exceeded = true;
            if (task) task->cancel();
            return;
        }
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const std::size_t maxBodyBytes;
    const bool headRequest;
    std::string body;
    bool exceeded = false;
    DataTask* task = nullptr;
};

class FileDelegate final : public DataTaskDelegate {
public:
    explicit FileDelegate(const std::filesystem::path& path) : file(std::fopen(path.c_str(), "wb")) {}
    ~FileDelegate() override {
        if (file) std::fclose(file);
    }
    // Writes out what is buffered and closes the file; false when either fails, as the last of the
    // data may only be refused then (a full disk, a network file system).
    bool close() {
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        return closed;
    }
    void didReceiveData(std::span<const std::uint8_t> bytes) override {
        if (file && !failed && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
            failed = true;
        if (failed && task) task->cancel();
    }
    std::FILE* file;
    bool failed = false;
    DataTask* task = nullptr;
};

}  // namespace

std::pair<std::string, HTTPURLResponse> URLSession::data(const URLRequest& request, std::stop_token stop,
                                                         std::size_t maxBodyBytes) const {
    CollectingDelegate delegate(maxBodyBytes, request.httpMethod == "HEAD");
    auto task = dataTask(request, &delegate);
    delegate.task = task.get();
    std::stop_callback onStop(stop, [&] { task->cancel(); });
    HTTPURLResponse response;
    try {
        response = task->run();
    } catch (const URLError&) {
        if (delegate.exceeded)
            throw URLError(URLError::Code::dataLengthExceedsMaximum,
                           "more than " + std::to_string(maxBodyBytes) + " bytes");
        throw;
    }
    return {std::move(delegate.body), std::move(response)};
}

std::pair<std::filesystem::path, HTTPURLResponse> URLSession::download(const URLRequest& request,
                                                                       std::stop_token stop) const {
    const auto path =
        foundation::Directories::temporary() / ("download-" + foundation::makeUuidString() + ".tmp");
    HTTPURLResponse response;
    {
        FileDelegate delegate(path);
        if (!delegate.file) throw URLError(URLError::Code::cannotCreateFile, path.string());
        auto task = dataTask(request, &delegate);
        delegate.task = task.get();
        std::stop_callback onStop(stop, [&] { task->cancel(); });
        try {
            response = task->run();
        } catch (const URLError& error) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            if (delegate.failed) throw URLError(URLError::Code::cannotWriteToFile, path.string());
            throw;
        }
        if (!delegate.close()) delegate.failed = true;
        if (delegate.failed) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            throw URLError(URLError::Code::cannotWriteToFile, path.string());
        }
    }
    return {path, std::move(response)};
}

}  // namespace platform::net
