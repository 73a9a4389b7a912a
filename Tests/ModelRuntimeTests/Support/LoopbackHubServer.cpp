/*
 * Runs a small HTTP server on the loopback interface that answers hub listing and file requests
 * from memory. The constructor opens the socket and starts the accept thread, which gives each
 * connection below the request cap its own worker thread. A worker reads one request, records it,
 * answers it and closes the connection. One mutex guards the repositories, planned breaks,
 * recorded requests and worker list, while the failure, range and delay switches are atomics that
 * can change while requests run.
 */
#include "Support/LoopbackHubServer.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace murvel::testing {

namespace {

// Turns each escape into one byte, so "a%20b" becomes "a b". A '%' with fewer than two characters
// behind it is copied as it stands.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// send() may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// makes a connection closed by the client an error result instead of a SIGPIPE that would end the
// test process.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Each extra header must bring its own line ending, because the blank line that closes the head
// follows directly.
void respond(int fd, int status, const std::string& body, const std::string& extraHeaders = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    sendAll(fd, head.data(), head.size());
    sendAll(fd, body.data(), body.size());
}

// Empty parts before a separator are kept, so "/a/b" gives "", "a" and "b". Empty text gives no
// parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

}  // namespace

std::string LoopbackHubServer::sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first: 0xA3 is written as "a3".
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

LoopbackHubServer::LoopbackHubServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname() reads back below for
    // endpoint().
    address.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("loopback server: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening and the port is known.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHubServer::~LoopbackHubServer() {
    stop_ = true;
    // The accept thread must end first, as it is the one that adds workers; after this the list
    // can no longer grow.
    acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The workers are joined outside the lock, because a running handle() may still need the
        // mutex to finish.
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::close(listenFd_);
}

void LoopbackHubServer::addRepository(const std::string& id, Repository repository) {
    std::lock_guard lock(mutex_);
    repositories_[id] = std::move(repository);
}

void LoopbackHubServer::breakFileAfter(const std::string& path, std::size_t bytes, int times) {
    std::lock_guard lock(mutex_);
    // Keyed by file path alone, so the break applies to that path in whichever repository is
    // asked. A second call for the same path replaces the first.
    breaks_[path] = {bytes, times};
}

std::vector<std::string> LoopbackHubServer::requestTargets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::vector<std::string> LoopbackHubServer::rangeHeaders() const {
    std::lock_guard lock(mutex_);
    return ranges_;
}

void LoopbackHubServer::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms timeout lets the loop look at stop_ again even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (++served_ > maxRequests) {
            ::close(fd);
            continue;
        }
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void LoopbackHubServer::handle(int fd) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers; a request body is not looked at. The size
    // limit and the two-second wait keep a client that never finishes from holding up the
    // destructor's join.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, std::size_t(n));
    }
    auto lines = split(request.substr(0, request.find("\r\n\r\n")), '\n');
    if (lines.empty()) return;
    auto requestLine = split(lines[0], ' ');
    if (requestLine.size() < 2) return;
    std::string target = requestLine[1];
    std::string range;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        // Splitting at '\n' leaves the '\r' of each line ending behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0) range = line.substr(6);
    }
    while (!range.empty() && range.front() == ' ') range.erase(0, 1);
    {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
        // Only requests with a range are added, so the entries do not line up by index with
        // targets_.
        if (!range.empty()) ranges_.push_back(range);
    }
    // Comes after the recording, so refused requests still show up in requestTargets() but not in
    // the file and listing counts.
    if (failStatus_ != 0) {
        respond(fd, failStatus_, "{\"error\":\"failing on purpose\"}");
        return;
    }

    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
        query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    // Decode per segment so that an escaped '/' stays inside its segment.
    std::vector<std::string> segments;
    for (auto& raw : split(target, '/')) {
        // Dropping empty parts removes the one before the leading '/', so segments[0] is the first
        // real name.
        if (!raw.empty()) segments.push_back(percentDecode(raw));
    }

    // "/api/models/a/b/revision/main" gives six segments, with the id "a/b" from the third and
    // fourth and the revision from the last.
    if (segments.size() >= 6 && segments[0] == "api" && segments[1] == "models" && segments[4] == "revision") {
        ++listingRequests_;
        std::string id = segments[2] + "/" + segments[3];
        std::lock_guard lock(mutex_);
        auto repo = repositories_.find(id);
        std::string revision = segments[5];
        if (repo == repositories_.end() || (revision != "main" && revision != repo->second.commit)) {
            respond(fd, 404, "{\"error\":\"Repository not found\"}");
            return;
        }
        // A fixed body replaces the generated listing only after the repository and revision have
        // matched.
        if (repo->second.listingBody) {
            respond(fd, 200, *repo->second.listingBody, "Content-Type: application/json\r\n");
            return;
        }
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& [path, content] : repo->second.files) {
            nlohmann::json entry{{"rfilename", path}, {"size", content.size()}};
            if (repo->second.largeFiles.count(path)) {
                entry["lfs"] = {{"sha256", sha256Hex(content)}, {"size", content.size()}, {"pointerSize", 130}};
            }
            siblings.push_back(entry);
        }
        nlohmann::json body{{"id", id}, {"sha", repo->second.commit}, {"siblings", siblings}};
        respond(fd, 200, body.dump(), "Content-Type: application/json\r\n");
        return;
    }
    if (segments.size() >= 5 && segments[2] == "resolve") {
        std::string id = segments[0] + "/" + segments[1];
        std::string path;
        // The file path is everything from the fifth segment on, so "/a/b/resolve/c1/sub/x.bin"
        // asks for "sub/x.bin".
        for (std::size_t i = 4; i < segments.size(); ++i) path += (i > 4 ? "/" : "") + segments[i];
        std::string content;
        std::size_t breakAfter = std::string::npos;
        {
            std::lock_guard lock(mutex_);
            auto repo = repositories_.find(id);
            // Unlike the listing, a file is served only under the exact commit; "main" gets a 404
            // unless that is the commit's own text.
            if (repo == repositories_.end() || segments[3] != repo->second.commit || !repo->second.files.count(path)) {
                respond(fd, 404, "Entry not found");
                return;
            }
            // Copied so that the lock can be dropped before the delay and the sending; otherwise
            // transfers could not overlap.
            content = repo->second.files.at(path);
            if (auto b = breaks_.find(path); b != breaks_.end() && b->second.second > 0) {
                breakAfter = b->second.first;
                // Each matching request uses up one break, so later ones get the whole file once
                // the count reaches zero.
                --b->second.second;
            }
        }
        ++fileRequests_;
        int now = ++concurrent_;
        // A failed exchange reloads peak, so the loop ends when this thread has stored its value
        // or another has stored one at least as high.
        for (int peak = peakConcurrent_; now > peak && !peakConcurrent_.compare_exchange_weak(peak, now);) {
        }
        // The delay falls inside the counted span, which gives parallel downloads time to overlap
        // and show in the peak.
        if (fileDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fileDelayMs_));
        std::size_t start = 0;
        int status = 200;
        if (!range.empty() && !ignoreRanges_ && range.rfind("bytes=", 0) == 0) {
            // Only the start is used: "bytes=300-" on 1000 bytes sends the last 700. Parsing stops
            // at the '-'.
            start = std::stoull(range.substr(6));
            if (start >= content.size()) {
                respond(fd, 416, "");
                --concurrent_;
                return;
            }
            status = 206;
        }
        std::string body = content.substr(start);
        std::string head = "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        sendAll(fd, head.data(), head.size());
        // Content-Length still announces the full body, so a break leaves the client short: with
        // 1000 bytes and a break after 300, it gets 300 and then a closed connection. Without a
        // break the limit is npos and the whole body goes out. The limit counts from the range's
        // start.
        std::size_t toSend = std::min(body.size(), breakAfter);
        sendAll(fd, body.data(), toSend);
        --concurrent_;
        return;
    }
    respond(fd, 404, "unknown");
}

}  // namespace murvel::testing
