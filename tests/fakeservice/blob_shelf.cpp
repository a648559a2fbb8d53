/*
 * Serves blobs held in memory the way a blob service would. Serve sends container listings to
 * Listing and reads of known paths to Read, and declines any other request. Put, Load and the
 * setters change state under one mutex, so a test can reconfigure the shelf while requests are
 * being answered. Each read takes the blob's shared pointer, the current delay, its cut flag and
 * the counters under the lock, then streams bytes outside it through an httplib content provider.
 * The in-flight counters go up when a read starts and come down once, through a shared finish
 * callback.
 */
#include "fakeservice/blob_shelf.h"

#include <algorithm>
#include <charconv>

namespace cindral::fakeservice {
namespace {

// Only the four characters that matter in element text and double-quoted attributes are escaped;
// apostrophes pass through unchanged.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// A missing parameter and one sent empty both give "", so callers treat them alike.
std::string Param(const RecordedRequest& rec, const std::string& name) {
  auto it = rec.params.find(name);
  return it == rec.params.end() ? "" : it->second;
}

// Accepts only "bytes=A-B" or "bytes=A-". A suffix form such as "bytes=-500" fails because A is
// empty. On an empty blob every range fails, since first < size cannot hold.
bool ParseRange(const std::string& value, size_t size, size_t& first, size_t& last) {
  std::string_view v = value;
  if (!v.starts_with("bytes=")) return false;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = v.substr(0, dash), b = v.substr(dash + 1);
  if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc()) return false;
  if (b.empty()) last = size - 1;
  else if (std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc()) return false;
  // An end past the blob is clamped, so "bytes=10-99" on a 50-byte blob gives 10..49, while a
  // start at or past the size is refused.
  if (last >= size) last = size - 1;
  return first <= last && first < size;
}

}  // namespace

void BlobShelf::Put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  // Replacing a blob swaps only the pointer, so reads already streaming keep the old bytes through
  // their own shared_ptr.
  blobs_[path] = std::make_shared<const std::string>(std::move(bytes));
}

void BlobShelf::SetPageSize(int n) {
  std::lock_guard lock(mu_);
  // Values below 1 become 1. With 0, every listing would stop before its first name and hand that
  // name back as the next marker forever.
  page_size_ = std::max(n, 1);
}

void BlobShelf::SetReadDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void BlobShelf::CutReads(const std::string& path, int times) {
  std::lock_guard lock(mu_);
  // Sets rather than adds: this is the number of ranged reads of this path still to be broken off.
  cuts_[path] = times;
}

int BlobShelf::MaxBlobsInFlight() const {
  std::lock_guard lock(mu_);
  return counts_->max_blobs;
}

int BlobShelf::MaxReadsInFlight() const {
  std::lock_guard lock(mu_);
  return counts_->max_reads;
}

// Blobs are put as they are checked, so a scenario refused for a later non-text blob leaves the
// earlier ones on the shelf. Non-integer sizes, delays or cut counts throw from nlohmann's get
// instead of returning a reason.
std::string BlobShelf::Load(const nlohmann::json& j) {
  if (j.contains("blobs")) {
    if (!j["blobs"].is_object()) return "\"blobs\" must be an object of texts";
    for (const auto& [path, body] : j["blobs"].items()) {
      if (!body.is_string()) return "blob \"" + path + "\" must be a text";
      Put(path, body.get<std::string>());
    }
  }
  if (j.contains("blob_page_size")) SetPageSize(j["blob_page_size"].get<int>());
  if (j.contains("blob_read_delay_ms")) SetReadDelay(std::chrono::milliseconds(j["blob_read_delay_ms"].get<int>()));
  if (j.contains("blob_cuts")) {
    for (const auto& [path, times] : j["blob_cuts"].items()) CutReads(path, times.get<int>());
  }
  return "";
}

bool BlobShelf::Serve(const RecordedRequest& rec, httplib::Response& res, const Wait& wait) {
  if (rec.method != "GET" && rec.method != "HEAD") return false;
  // A listing is recognised by its query alone, before any blob lookup, whatever the path.
  if (Param(rec, "restype") == "container" && Param(rec, "comp") == "list") {
    Listing(rec, res);
    return true;
  }
  // The leading slash is dropped, so "/c/a.txt" is looked up as "c/a.txt".
  const std::string path = rec.path.empty() ? "" : rec.path.substr(1);
  {
    std::lock_guard lock(mu_);
    if (!blobs_.contains(path)) return false;
  }
  // When both headers are sent, x-ms-range wins over Range.
  std::string range = rec.Header("x-ms-range");
  if (range.empty()) range = rec.Header("Range");
  Read(path, range, res, wait);
  return true;
}

// Walks blobs_ in key order, so names come out sorted and the marker works as an inclusive lower
// bound. The first name past a full page becomes NextMarker. With page size 2 and names a, b, c,
// the first page is a, b with NextMarker c, and marker=c then returns c with an empty NextMarker.
void BlobShelf::Listing(const RecordedRequest& rec, httplib::Response& res) {
  const std::string container = rec.path.size() > 1 ? rec.path.substr(1) : "";
  const std::string prefix = Param(rec, "prefix"), marker = Param(rec, "marker");
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<EnumerationResults ContainerName=\"" +
                    XmlEscape(container) + "\"><Prefix>" + XmlEscape(prefix) + "</Prefix><Marker>" +
                    XmlEscape(marker) + "</Marker><Blobs>";
  std::string next;
  {
    std::lock_guard lock(mu_);
    int listed = 0;
    const std::string head = container + "/";
    for (const auto& [path, bytes] : blobs_) {
      if (!path.starts_with(head)) continue;
      std::string name = path.substr(head.size());
      if (!name.starts_with(prefix) || (!marker.empty() && name < marker)) continue;
      if (listed == page_size_) {
        next = name;
        break;
      }
      ++listed;
      xml += "<Blob><Name>" + XmlEscape(name) + "</Name><Properties><Content-Length>" +
             std::to_string(bytes->size()) + "</Content-Length><BlobType>BlockBlob</BlobType></Properties></Blob>";
    }
  }
  xml += "</Blobs><NextMarker>" + XmlEscape(next) + "</NextMarker></EnumerationResults>";
  res.status = 200;
  res.set_content(xml, "application/xml");
}

void BlobShelf::Read(const std::string& path, const std::string& range, httplib::Response& res, const Wait& wait) {
  std::shared_ptr<const std::string> bytes;
  bool cut = false;
  std::chrono::milliseconds delay;
  std::shared_ptr<Counts> counts;
  {
    std::lock_guard lock(mu_);
    bytes = blobs_[path];
    delay = delay_;
    // The counters are held through a shared_ptr so finish, which runs later from httplib's
    // threads, updates the same object.
    counts = counts_;
    // Only a ranged read uses up a cut, one per read, while the count is above zero.
    if (auto it = cuts_.find(path); it != cuts_.end() && it->second > 0 && !range.empty()) {
      cut = true;
      --it->second;
    }
    // blobs counts distinct paths that have a read in flight: only the first concurrent read of a
    // path raises it. max_blobs and max_reads keep the peaks reported by MaxBlobsInFlight and
    // MaxReadsInFlight.
    if (++counts->per_blob[path] == 1) counts->max_blobs = std::max(counts->max_blobs, ++counts->blobs);
    counts->max_reads = std::max(counts->max_reads, ++counts->reads);
  }
  size_t first = 0, last = bytes->empty() ? 0 : bytes->size() - 1;
  res.set_header("x-ms-blob-type", "BlockBlob");
  if (!range.empty()) {
    // No content provider is set for a refused range, so finish never runs and the counts taken
    // above are undone here.
    if (!ParseRange(range, bytes->size(), first, last)) {
      std::lock_guard lock(mu_);
      if (--counts->per_blob[path] == 0) --counts->blobs;
      --counts->reads;
      res.status = 416;
      res.set_content("<?xml version=\"1.0\"?><Error><Code>InvalidRange</Code></Error>", "application/xml");
      return;
    }
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes->size()));
  } else {
    res.status = 200;
  }
  // bytes=10-19 gives first 10, last 19 and a length of 10.
  const size_t length = bytes->empty() ? 0 : last - first + 1;
  // A read stops counting as in flight just before its last bytes go out (the
  // client may start its next read the moment they arrive), or when it ends
  // otherwise.
  auto counted = std::make_shared<bool>(true);
  // counted makes finish run its decrements once, although it is called both before the last chunk
  // and from the releaser.
  auto finish = [this, counts, path, counted] {
    std::lock_guard lock(mu_);
    if (!*counted) return;
    *counted = false;
    if (--counts->per_blob[path] == 0) --counts->blobs;
    --counts->reads;
  };
  res.set_content_provider(
      length, "application/octet-stream",
      [bytes, first, length, cut, delay, wait, finish](size_t offset, size_t, httplib::DataSink& sink) {
        // The delay applies once, before the first chunk. If wait reports a stop, the provider
        // fails and the response ends.
        if (offset == 0 && delay.count() > 0 && !wait(delay)) return false;
        // A cut read sends half the range, then the connection closes.
        if (cut && offset >= length / 2) return false;
        // Chunks are at most 64 KiB. A cut 10-byte range sends 5 bytes, and the next call, at
        // offset 5, fails.
        size_t n = std::min<size_t>(64 * 1024, length - offset);
        if (cut) n = std::min(n, length / 2 - offset);
        // A cut read of a non-empty range never reaches its full length here, so its counts come
        // down in the releaser.
        if (offset + n == length) finish();
        return sink.write(bytes->data() + first + offset, n);
      },
      [finish](bool) { finish(); });
}

}  // namespace cindral::fakeservice
