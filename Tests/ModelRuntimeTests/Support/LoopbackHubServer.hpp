#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murvel::testing {

// A model hub on 127.0.0.1 for tests: the repository listing and file endpoints of the public
// hub, with byte ranges, and switches to misbehave. Serves at most `maxRequests` requests.
class LoopbackHubServer {
public:
    struct Repository {
        std::string commit;
        std::map<std::string, std::string> files;  // path -> content
        std::set<std::string> largeFiles;          // listed with an lfs sha256
        std::optional<std::string> listingBody;    // answered for the listing instead of the files
    };

    LoopbackHubServer();
    ~LoopbackHubServer();
    LoopbackHubServer(const LoopbackHubServer&) = delete;
    LoopbackHubServer& operator=(const LoopbackHubServer&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void addRepository(const std::string& id, Repository repository);
    // Closes the connection after `bytes` body bytes of the next `times` GETs of that file.
    void breakFileAfter(const std::string& path, std::size_t bytes, int times = 1);
    // Answers every request with this status (0: behave).
    void failEverythingWith(int status) { failStatus_ = status; }
    void ignoreRanges(bool ignore) { ignoreRanges_ = ignore; }

    int fileRequests() const { return fileRequests_; }
    int listingRequests() const { return listingRequests_; }
    std::vector<std::string> requestTargets() const;
    std::vector<std::string> rangeHeaders() const;
    // Highest number of file transfers that were in flight at once.
    int peakConcurrentFiles() const { return peakConcurrent_; }
    void setFileDelayMilliseconds(int ms) { fileDelayMs_ = ms; }

    static std::string sha256Hex(const std::string& data);

private:
    void acceptLoop();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::map<std::string, Repository> repositories_;
    std::map<std::string, std::pair<std::size_t, int>> breaks_;
    std::vector<std::string> targets_;
    std::vector<std::string> ranges_;
    std::atomic<int> failStatus_{0};
    std::atomic<bool> ignoreRanges_{false};
    std::atomic<int> fileRequests_{0};
    std::atomic<int> listingRequests_{0};
    std::atomic<int> concurrent_{0};
    std::atomic<int> peakConcurrent_{0};
    std::atomic<int> fileDelayMs_{0};
    static constexpr int maxRequests = 2000;
    int served_ = 0;
};

}  // namespace murvel::testing
