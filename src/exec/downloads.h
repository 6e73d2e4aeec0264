// Fetching the files a runlist needs (attachments, cookbook archives) in parallel batches: one
// thread per file, at most four transfers at once across the whole process, retries with doubling
// pauses for transient failures, a random host of the equivalent ones on each attempt.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http_client.h"
#include "os/os.h"

namespace wdl::exec {

struct downloadItem {
  std::string nickname;            // the name used in messages
  std::string scheme;              // "https"
  std::vector<std::string> hosts;  // equivalent hosts; each attempt picks one; not empty
  std::string path;
  std::string rawQuery;  // sent unchanged; carries the download credential
  std::string filename;  // the local file; its presence means it is complete
};

// The transfer slots shared by every batch of the process. Thread-safe.
class DownloadTokens {
 public:
  explicit DownloadTokens(int count = 4) : free_(count) {}
  void take() EXCLUDES(mu_);
  void give() EXCLUDES(mu_);
  // The most tokens ever held at once, for tests and benchmarks.
  int peakInUse() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable freed_;
  int free_ GUARDED_BY(mu_);
  int inUse_ GUARDED_BY(mu_) = 0;
  int peak_ GUARDED_BY(mu_) = 0;
};

// The test environment's rule: a 404 from a host whose name ends with `testDomainSuffix` is tried
// once more from `fallbackHost`.
struct DownloadFallback {
  std::string testDomainSuffix = ".test.pallix.net";
  std::string fallbackHost = "depona.pallix.net";
  std::string fallbackShortName = "depona";
};

// Unset members take the real ones (the machine, the system clock, a random pick); `http` and
// `tokens` must be set.
struct DownloaderDeps {
  net::HttpClient* http = nullptr;  // no time limit, the process's proxy
  os::Os* os = nullptr;             // the files
  Clock* clock = nullptr;           // pauses between attempts; elapsed times
  DownloadTokens* tokens = nullptr;
  DownloadFallback fallback;
  // Picks an index below n; uniformly random by default.
  std::function<size_t(size_t n)> pickHost;
};

// Thread-safe: batches may run at the same time and share the tokens.
class Downloader {
 public:
  explicit Downloader(DownloaderDeps deps);

  // Fetches every item; none when all are present afterwards, else the last error recorded for an
  // item that failed for good. The first such failure keeps the items that have not started an
  // attempt from starting one. `what` is the kind word of the messages ("attachment",
  // "cookbook").
  Error downloadManager(const std::string& what, const std::vector<downloadItem>& items);

  struct Attempt {
    bool retry = false;
    int64_t size = 0;  // bytes written
    Error error;
  };
  // One attempt for one item. The body goes to a temporary file beside `filename` that is renamed
  // into place once complete, so a failure or a crash never leaves a partial file behind.
  Attempt downloadOneItem(const std::string& what, const downloadItem& item);

  static constexpr int kAttempts = 10;

 private:
  Attempt fetchInto(const std::string& what, const downloadItem& item, const std::string& url,
                    const std::string& host);
  DownloaderDeps deps_;
};

}  // namespace wdl::exec
