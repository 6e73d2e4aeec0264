#include "exec/downloads.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/printf_format.h"
#include "net/http.h"
#include "net/url.h"

namespace wdl::exec {
namespace {

double secondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string formUrl(const downloadItem& item, const std::string& host) {
  std::string url = item.scheme + "://" + host + item.path;
  if (!item.rawQuery.empty()) url += "?" + item.rawQuery;
  return url;
}

// Transport failures that may well pass: time-outs and connections reset under load.
bool temporaryTransportError(const Error& e) {
  // The search is case-sensitive: "connection reset by peer" is caught by the first phrase, a bare
  // "Connection reset" by the second. A failure that matches neither and is no time-out ends the
  // item without a retry.
  const std::string& text = e.message();
  return e.timedOut() || text.find("reset by peer") != std::string::npos ||
         text.find("Connection reset") != std::string::npos;
}

size_t randomIndex(size_t n) {
  static Mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  MutexLock lock(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

constexpr size_t kCopyChunk = 64 * 1024;

// The body is written under a name of its own beside the cache file and renamed into place once
// complete, so a failure, a kill or a crash never leaves a partial file under the cache name.
// The data is not flushed to the disk before the rename: the cache holds copies of files the
// platform keeps, and waiting for the disk would bound every download by its write speed.
class PartFile {
 public:
  PartFile(os::Os& os, std::string path) : os_(os), path_(std::move(path)) {}
  ~PartFile() {
    if (file_) (void)file_->close();  // an unfinished part: removed next
    if (!partPath_.empty() && !committed_)
      (void)os_.removeFile(partPath_);  // a part is never a cache file
  }

  Error create() {
    static std::atomic<unsigned> counter{0};
    partPath_ =
        printf_format::sprintf("%s.part-%d-%d", path_, os_.pid(), int(counter.fetch_add(1)));
    auto f = os_.createFile(partPath_, 0666);
    if (!f.ok()) {
      partPath_.clear();
      return f.error();
    }
    file_ = std::move(*f);
    return Error();
  }

  // Valid only between a successful create() and commit(), while file_ is set.
  Error write(std::string_view data) { return file_->write(data); }

  Error commit() {
    Error closed = file_->close();
    file_.reset();
    if (closed) return closed;
    std::error_code ec;
    std::filesystem::rename(partPath_, path_, ec);
    if (ec) {
      return Error::New(printf_format::sprintf("rename %s %s: %s", partPath_, path_, ec.message()));
    }
    committed_ = true;
    return Error();
  }

 private:
  os::Os& os_;
  const std::string path_;
  std::string partPath_;
  std::unique_ptr<os::WritableFile> file_;
  bool committed_ = false;
};

}  // namespace

void DownloadTokens::take() {
  UniqueMutexLock lock(mu_);
  lock.wait(freed_, [this]() REQUIRES(mu_) { return free_ > 0; });
  free_--;
  inUse_++;
  if (inUse_ > peak_) peak_ = inUse_;
}

void DownloadTokens::give() {
  {
    MutexLock lock(mu_);
    free_++;
    inUse_--;
  }
  freed_.notify_one();
}

int DownloadTokens::peakInUse() const {
  MutexLock lock(mu_);
  return peak_;
}

// Only these three members get defaults; http and tokens are used later without a null check.
Downloader::Downloader(DownloaderDeps deps) : deps_(std::move(deps)) {
  if (!deps_.os) deps_.os = &os::defaultOs();
  if (!deps_.clock) deps_.clock = &systemClock();
  if (!deps_.pickHost) deps_.pickHost = randomIndex;
}

Error Downloader::downloadManager(const std::string& what, const std::vector<downloadItem>& items) {
  struct Batch {
    Mutex mu;
    Error error GUARDED_BY(mu);  // the last failure for good
    int64_t total GUARDED_BY(mu) = 0;
  } batch;
  const Clock::TimePoint start = deps_.clock->now();

  auto runItem = [&](const downloadItem& item) {
    Error last;
    for (int n = 0;; n++) {
      if (n == kAttempts) {
        MutexLock lock(batch.mu);
        batch.error = last;
        return;
      }
      deps_.tokens->take();
      {
        MutexLock lock(batch.mu);
        if (batch.error) {
          deps_.tokens->give();
          return;
        }
      }
      Attempt attempt = downloadOneItem(what, item);
      deps_.tokens->give();
      if (attempt.error.ok()) {
        MutexLock lock(batch.mu);
        batch.total += attempt.size;
        return;
      }
      logf("        Error downloading %s:", item.nickname);
      logf("          %s", attempt.error.message());
      last = attempt.error;
      if (!attempt.retry) {
        MutexLock lock(batch.mu);
        batch.error = last;
        return;
      }
      deps_.clock->sleep(std::chrono::duration_cast<Clock::Duration>(
          std::chrono::duration<double>(std::ldexp(1.0, n) / 2)));
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    threads.emplace_back([&, i] {
      std::string name = printf_format::sprintf("wdl-download-%d", int(i)).substr(0, 15);
      (void)pthread_setname_np(pthread_self(), name.c_str());  // a name only helps debugging
      runItem(items[i]);
    });
  }
  for (std::thread& t : threads) t.join();

  MutexLock lock(batch.mu);
  double elapsed = secondsBetween(start, deps_.clock->now());
  logf("    Done with %d %ss: %dKB in %.1fs -> %.3fMB/s", int(items.size()), what,
       batch.total / 1024, elapsed, double(batch.total) / 1024 / 1024 / elapsed);
  return batch.error;
}

Downloader::Attempt Downloader::downloadOneItem(const std::string& what, const downloadItem& item) {
  std::error_code ec;
  if (std::filesystem::exists(item.filename, ec)) {
    logf("        Skipping existing %s %s\n", what, item.nickname);
    return {};
  }
  PartFile file(*deps_.os, item.filename);
  if (Error e = file.create())
    return {false, 0, Error::New(printf_format::sprintf("Error creating: %s", e.message()))};
  // Dropping `file` before commit() removes the partial file, on every way out below.

  std::string host = item.hosts[deps_.pickHost(item.hosts.size())];
  std::string url = formUrl(item, host);
  logf("        Downloading %s %s ", what, item.nickname);
  const Clock::TimePoint start = deps_.clock->now();
  auto get = [&](const std::string& target) -> Result<net::ResponsePtr> {
    Result<net::HttpRequest> request = net::newRequest("GET", target);
    if (!request.ok()) return request.error();
    return deps_.http->send(*request);
  };

  Result<net::ResponsePtr> response = get(url);
  if (!response.ok()) {
    return {temporaryTransportError(response.error()), 0,
            Error::New(printf_format::sprintf("%s -- URL=%s", response.error().message(), url))};
  }
  Result<net::Url> parsed = net::parseUrl(url);
  std::string hostName = parsed.ok() ? parsed->hostname() : host;
  if ((*response)->statusCode == 404 && endsWith(hostName, deps_.fallback.testDomainSuffix)) {
    url = formUrl(item, deps_.fallback.fallbackHost);
    logf("        Re-downloading %s from %s...", item.nickname, deps_.fallback.fallbackShortName);
    response = get(url);
    if (!response.ok()) {
      return {false, 0,
              Error::New(printf_format::sprintf("Error downloading from %s: %s",
                                                deps_.fallback.fallbackShortName,
                                                response.error().message()))};
    }
  }

  net::HttpResponse& answer = **response;
  if (answer.statusCode != 200) {
    return {answer.statusCode >= 500, 0,
            Error::New(printf_format::sprintf("%s -- URL=%s", answer.status, url))};
  }
  int64_t size = 0;
  Error copyError;
  if (answer.body) {
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    for (;;) {
      Result<size_t> n = answer.body->read(buf.get(), kCopyChunk);
      if (!n.ok()) {
        copyError = n.error();
        break;
      }
      if (*n == 0) break;
      if ((copyError = file.write(std::string_view(buf.get(), *n)))) break;
      size += int64_t(*n);
    }
  }
  if (copyError.ok()) copyError = file.commit();
  if (copyError) {
    return {
        true, 0,
        Error::New(printf_format::sprintf("%s -- Reading %s", copyError.message(), item.nickname))};
  }
  logf("        %.1fKB in %.1fs for %s", double(size) / 1024,
       secondsBetween(start, deps_.clock->now()), item.nickname);
  return {false, size, Error()};
}

}  // namespace wdl::exec
