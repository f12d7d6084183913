/*
 * Defines the "ruskel" error category that names Errc codes and gives their messages.
 * ruskel_category returns one static instance, because error codes compare their categories by
 * identity.
 */
#include "core/result.h"

namespace ruskel {
namespace {

class RuskelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ruskel"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::invalid_data:
        return "invalid data";
      case Errc::unexpected_eof:
        return "unexpected end of file";
      case Errc::other:
        return "other error";
      case Errc::timed_out:
        return "timed out";
    }
    // Values outside Errc fall past the switch.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& ruskel_category() noexcept {
  static const RuskelCategory category;
  return category;
}

}  // namespace ruskel
