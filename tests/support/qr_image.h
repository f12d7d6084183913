#pragma once

// Reads a QR code the way a phone would: the SVG path of the pairing screen painted into an
// image and handed to zbarimg.

#include <cstdint>
#include <filesystem>
#include <string>

namespace ruskel::testing {

// The text that zbarimg reads from the code drawn by `path`, with a quiet zone around it;
// empty when it reads nothing. The image is written into `scratch_dir`.
std::string decode_qr_path(std::uint32_t size, const std::string& path,
                           const std::filesystem::path& scratch_dir);

}  // namespace ruskel::testing
