// The stand-in's blobs for reading: blobs put there by a test or a scenario,
// answered as a blob service answers a container listing (page by page, with
// a next marker) and ranged reads ("x-ms-range", 206 and Content-Range). It
// can break reads off mid-body and keeps the highest number of blobs and of
// reads in flight at once. Internal to the stand-in (includes httplib).
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "fakeservice/fakeservice.h"

namespace cindral::fakeservice {

class BlobShelf {
 public:
  // Waits for d unless the service stops first; false when it stopped.
  using Wait = std::function<bool(std::chrono::milliseconds d)>;

  // path: "container/name".
  void Put(const std::string& path, std::string bytes);
  void SetPageSize(int n);
  void SetReadDelay(std::chrono::milliseconds d);
  void CutReads(const std::string& path, int times);
  int MaxBlobsInFlight() const;
  int MaxReadsInFlight() const;

  // The scenario's "blobs" ({"container/name": "text"}), "blob_page_size",
  // "blob_read_delay_ms" and "blob_cuts" ({"container/name": times}); "" or
  // the reason it was refused.
  std::string Load(const nlohmann::json& scenario);

  // Answers a listing or a read of a blob on the shelf; false for anything else.
  bool Serve(const RecordedRequest& rec, httplib::Response& res, const Wait& wait);

 private:
  struct Counts {
    std::map<std::string, int> per_blob;
    int blobs = 0, reads = 0, max_blobs = 0, max_reads = 0;
  };
  void Listing(const RecordedRequest& rec, httplib::Response& res);
  void Read(const std::string& path, const std::string& range, httplib::Response& res, const Wait& wait);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> blobs_;
  std::map<std::string, int> cuts_;
  int page_size_ = 5000;
  std::chrono::milliseconds delay_{0};
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace cindral::fakeservice
