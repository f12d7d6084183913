/*
 * Helpers for chunked transfers: each chunk is a numbered file inside a transfer's area, and every
 * chunk holds chunk_size bytes except the last, which holds the remainder.
 */
#include "core/partial.h"

#include <utility>

namespace ruskel::companion {

std::shared_ptr<PartialTransfer::Shared> PartialTransfer::new_shared(PartialTransfer transfer) {
  auto shared = std::make_shared<Shared>();
  shared->transfer = std::move(transfer);
  return shared;
}

std::filesystem::path chunk_path(const std::filesystem::path& area, std::uint64_t index) {
  return area / (std::to_string(index) + ".chunk");
}

std::uint64_t expected_chunk_length(const store::TransferRequest& request, std::uint64_t index) {
  if (index + 1 == request.total_chunks) {
    // For size 20 and chunk_size 8 there are 3 chunks, and index 2 gets 20 - 16 = 4 bytes. The
    // index must be below total_chunks.
    return request.size - index * request.chunk_size;
  }
  return request.chunk_size;
}

std::uint64_t bytes_of(const store::TransferRequest& request,
                       const std::set<std::uint64_t>& indices) {
  std::uint64_t total = 0;
  for (const auto index : indices) {
    total += expected_chunk_length(request, index);
  }
  return total;
}

std::string transfer_key(const std::string& phone_id, const std::string& transfer_id) {
  return phone_id + "/" + transfer_id;
}

}  // namespace ruskel::companion
