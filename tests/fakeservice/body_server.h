// A small HTTP/1.1 server on 127.0.0.1 for the one kind of request that the
// stand-in's server library does not read whole: a GET that carries a body
// (the iOS test extraction sends its request that way). Each connection takes
// one request, read to the end of its Content-Length, gets the next reply
// and is closed. Requests are recorded like the stand-in's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"

namespace cindral::fakeservice {

class BodyServer {
 public:
  BodyServer();
  ~BodyServer();
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;

  bool Start();
  std::string BaseURL() const;
  // Used in order, each `repeat` times; the last keeps answering. Status,
  // body and content type of each reply are sent; other options are not.
  void Set(std::vector<Reply> replies);
  std::vector<RecordedRequest> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cindral::fakeservice
