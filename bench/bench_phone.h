#pragma once

// Pairing a benchmark's test phone with the fixture behind `url`, shared by the benchmarks that
// drive phones over HTTP.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/bytes.h"
#include "tests/support/http_client.h"
#include "tests/support/test_phone.h"

namespace ruskel::bench {

// Phone `number` is "<id_prefix>-<1000 + number>", named "<name_prefix> <1000 + number>"; a
// pairing that fails ends the benchmark.
inline testing::TestPhone pair_phone(std::uint16_t port, const std::string& url, unsigned number,
                                     const std::string& id_prefix, const std::string& name_prefix) {
  const auto offer = testing::PairOffer::from_url(url);
  const std::string suffix = std::to_string(1000 + number);
  testing::TestPhone phone(id_prefix + "-" + suffix, name_prefix + " " + suffix);
  const std::string body = phone.pair_body(*offer);
  testing::HttpConnection c(port);
  const auto reply = c.exchange(testing::wire({"POST", "/v1/pair", {}, to_bytes(body)}));
  if (!reply || reply->status != 200 || !phone.finish_pairing(reply->body)) {
    std::fprintf(stderr, "pairing failed\n");
    std::exit(1);
  }
  return phone;
}

}  // namespace ruskel::bench
